#pragma once
// PNGs written chunk by chunk with zlib alone, so that a decoder is checked against bytes it did
// not make, down to the header of a file cut before its pixels. Header-only, so that any
// executable already linking zlib can use it.
#include <cstdint>
#include <vector>

#include <zlib.h>

namespace util::testing {

inline void AppendBigEndian32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

// A chunk: length, type, data and the CRC of type and data.
inline void AppendPngChunk(std::vector<uint8_t>& out, const char* type,
                           const std::vector<uint8_t>& data) {
  AppendBigEndian32(out, static_cast<uint32_t>(data.size()));
  std::vector<uint8_t> typed(type, type + 4);
  typed.insert(typed.end(), data.begin(), data.end());
  out.insert(out.end(), typed.begin(), typed.end());
  AppendBigEndian32(out,
                    static_cast<uint32_t>(crc32(0, typed.data(), static_cast<uInt>(typed.size()))));
}

// The signature and an IHDR chunk.
inline std::vector<uint8_t> PngSignatureAndHeader(uint32_t width, uint32_t height,
                                                  uint8_t colorType, uint8_t depth,
                                                  bool interlace) {
  std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<uint8_t> ihdr;
  AppendBigEndian32(ihdr, width);
  AppendBigEndian32(ihdr, height);
  ihdr.insert(ihdr.end(), {depth, colorType, 0, 0, uint8_t(interlace ? 1 : 0)});
  AppendPngChunk(out, "IHDR", ihdr);
  return out;
}

// A whole PNG. rows hold the packed samples of each row, without the filter byte; with interlace
// set, they are the scanlines of the Adam7 passes in file order.
inline std::vector<uint8_t> HandMadePng(uint32_t width, uint32_t height, uint8_t colorType,
                                        uint8_t depth,
                                        const std::vector<std::vector<uint8_t>>& rows,
                                        const std::vector<uint8_t>& plte = {},
                                        const std::vector<uint8_t>& trns = {},
                                        bool interlace = false) {
  std::vector<uint8_t> out = PngSignatureAndHeader(width, height, colorType, depth, interlace);
  if (!plte.empty()) AppendPngChunk(out, "PLTE", plte);
  if (!trns.empty()) AppendPngChunk(out, "tRNS", trns);
  std::vector<uint8_t> raw;
  for (const std::vector<uint8_t>& row : rows) {
    raw.push_back(0);
    raw.insert(raw.end(), row.begin(), row.end());
  }
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::vector<uint8_t> idat(size);
  compress(idat.data(), &size, raw.data(), static_cast<uLong>(raw.size()));
  idat.resize(size);
  AppendPngChunk(out, "IDAT", idat);
  AppendPngChunk(out, "IEND", {});
  return out;
}

// Only the signature, an 8-bit RGB header and a cut deflate stream: what a decoder sees before
// any pixel.
inline std::vector<uint8_t> PngHeaderOnly(uint32_t width, uint32_t height, bool interlace = false) {
  std::vector<uint8_t> out = PngSignatureAndHeader(width, height, 2, 8, interlace);
  AppendPngChunk(out, "IDAT", {0x78, 0x9C, 0x03});
  return out;
}

}  // namespace util::testing
