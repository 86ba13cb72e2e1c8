// The synthetic photo as a non-interlaced RGB PNG, for the benchmarks that make thumbnails of
// pictures of hundreds of megapixels. Header-only because every .cpp in bench/ becomes an
// executable.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <zlib.h>

#include "app/img/testing/photo.h"

namespace measure {
namespace detail {

inline void put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

inline bool writeChunk(std::FILE* f, const char* type, const uint8_t* data, size_t size) {
  std::vector<uint8_t> head;
  put32(head, static_cast<uint32_t>(size));
  head.insert(head.end(), type, type + 4);
  uLong crc = crc32(0, head.data() + 4, 4);
  if (size > 0) crc = crc32(crc, data, static_cast<uInt>(size));  // a null data restarts the CRC
  std::vector<uint8_t> tail;
  put32(tail, static_cast<uint32_t>(crc));
  return std::fwrite(head.data(), 1, head.size(), f) == head.size() &&
         std::fwrite(data, 1, size, f) == size && std::fwrite(tail.data(), 1, 4, f) == 4;
}

}  // namespace detail

// The synthetic photo with light grain, so the file compresses and decodes like a photo saved as
// PNG. Written a row at a time (the Sub filter, zlib level 1), so
// even the largest never needs its pixels in memory.
inline bool WritePhotoPng(const std::string& path, int width, int height) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "wb"), std::fclose);
  if (!f) return false;
  static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<uint8_t> ihdr;
  detail::put32(ihdr, static_cast<uint32_t>(width));
  detail::put32(ihdr, static_cast<uint32_t>(height));
  ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
  if (std::fwrite(kSignature, 1, 8, f.get()) != 8 ||
      !detail::writeChunk(f.get(), "IHDR", ihdr.data(), ihdr.size())) {
    return false;
  }

  const util::testing::PhotoPainter painter(width, height, 0, /*grain=*/5);
  const size_t stride = size_t(width) * 3;
  std::vector<uint8_t> row(stride), filtered(stride + 1), idat(1 << 20);
  z_stream z{};
  if (deflateInit(&z, 1) != Z_OK) return false;
  z.next_out = idat.data();
  z.avail_out = static_cast<uInt>(idat.size());
  bool ok = true;
  auto deflateSome = [&](int flush) {
    int status = Z_OK;
    do {
      status = deflate(&z, flush);
      if (z.avail_out == 0 || status == Z_STREAM_END) {
        ok = ok && detail::writeChunk(f.get(), "IDAT", idat.data(), idat.size() - z.avail_out);
        z.next_out = idat.data();
        z.avail_out = static_cast<uInt>(idat.size());
      }
    } while (z.avail_in > 0 || (flush == Z_FINISH && status != Z_STREAM_END));
  };
  for (int y = 0; y < height && ok; ++y) {
    painter.Row(y, row.data());
    filtered[0] = 1;  // Sub: each sample less the one a pixel to its left
    for (size_t i = 0; i < stride; ++i) {
      filtered[i + 1] = static_cast<uint8_t>(row[i] - (i >= 3 ? row[i - 3] : 0));
    }
    z.next_in = filtered.data();
    z.avail_in = static_cast<uInt>(filtered.size());
    deflateSome(Z_NO_FLUSH);
  }
  z.avail_in = 0;
  deflateSome(Z_FINISH);
  deflateEnd(&z);
  return ok && detail::writeChunk(f.get(), "IEND", nullptr, 0) && std::fclose(f.release()) == 0;
}

}  // namespace measure
