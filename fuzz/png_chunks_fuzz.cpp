// The PNG chunk walk over untrusted bytes.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "app/img/png_meta.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> blob(data, size);
  (void)img::PNGExistColorProfile(blob);

  // Every view of a parsed chunk lies inside the bytes it was parsed from.
  auto [chunk, err] = img::ParsePNGChunk(blob);
  if (!err) {
    for (auto view : {chunk.dataLength, chunk.typ, chunk.data, chunk.crc}) {
      if (!view.empty() && (view.data() < data || view.data() + view.size() > data + size)) {
        std::abort();
      }
    }
    (void)chunk.TypeName();
  }
  return 0;
}
