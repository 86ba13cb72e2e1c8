#include "app/img/png_meta.h"

#include <string>
#include <vector>

#include <boost/endian/conversion.hpp>

#include "app/util/util.h"

namespace img {

const Error& ErrPNGChunkLength = Error::Constant("LEN ERROR");

namespace {

constexpr size_t kSignatureSize = 8;
constexpr size_t kChunkOverhead = 12;  // length, type, CRC

}  // namespace

std::pair<PNGChunk, Error> ParsePNGChunk(std::span<const uint8_t> raw) {
  if (raw.size() < 8) return {PNGChunk{}, ErrPNGChunkLength};
  const uint32_t declared = boost::endian::load_big_u32(raw.data());
  // Checked against everything left, header and CRC included, so a file cut inside its last
  // chunk still yields that chunk.
  if (declared > raw.size()) return {PNGChunk{}, ErrPNGChunkLength};

  PNGChunk chunk;
  chunk.dataLength = raw.first(4);
  chunk.typ = raw.subspan(4, 4);
  std::span<const uint8_t> rest = raw.subspan(8);
  chunk.data = rest.first(std::min<size_t>(declared, rest.size()));
  rest = rest.subspan(chunk.data.size());
  chunk.crc = rest.first(std::min<size_t>(4, rest.size()));
  return {chunk, Error()};
}

bool PNGExistColorProfile(std::span<const uint8_t> blob) {
  static const std::vector<std::string> kColorChunks = {"sRGB", "gAMA", "iCCP"};
  // 64 bits: the position can never wrap around and revisit a chunk.
  uint64_t pos = kSignatureSize;
  while (pos + 1 < blob.size()) {
    auto [chunk, err] = ParsePNGChunk(blob.subspan(pos));
    if (err) return false;
    pos += uint64_t{chunk.Length()} + kChunkOverhead;
    if (util::StringInSlice(chunk.TypeName(), kColorChunks)) return true;
  }
  return false;
}

}  // namespace img
