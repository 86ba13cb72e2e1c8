#pragma once
// PNG chunk reading, without decoding.
//
//   file:  signature (8) | chunk | chunk | ...
//   chunk: data length n (4, BE) | type (4) | data (n) | CRC (4)
#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "platform/errors.h"

namespace img {

// "LEN ERROR": a chunk's declared length exceeds the bytes left, or its header is cut off.
extern const Error& ErrPNGChunkLength;

// One chunk, as views into the bytes it was parsed from (which must outlive it).
struct PNGChunk {
  std::span<const uint8_t> dataLength;  // the length field as stored
  std::span<const uint8_t> data;        // cut at the end of the input when it ends early
  std::span<const uint8_t> crc;         // as stored, never verified; cut like data
  std::span<const uint8_t> typ;         // e.g. "IHDR"
  bool dirty = false;

  uint32_t Length() const { return static_cast<uint32_t>(data.size()); }
  std::string TypeName() const { return std::string(typ.begin(), typ.end()); }
};

// Parses the chunk at the start of raw (which runs to the end of the file). The declared length is
// checked against all of raw only, so a chunk whose data or CRC is cut off is still returned.
std::pair<PNGChunk, Error> ParsePNGChunk(std::span<const uint8_t> raw);

// True when the chunk walk from just after the signature meets an "sRGB", "gAMA" or "iCCP" chunk
// before the end of the file or the first chunk it cannot parse.
bool PNGExistColorProfile(std::span<const uint8_t> blob);

}  // namespace img
