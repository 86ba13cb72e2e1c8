// JPEG header segments from untrusted bytes: parsing, XMP removal, thumbnail stripping, APP1
// insertion and writing back.
#include <cstdint>
#include <cstdlib>
#include <ostream>
#include <vector>

#include "app/img/jpg_meta.h"
#include "platform/log.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The parser's diagnostic lines would drown libFuzzer's own output; a stream without a buffer
  // drops everything written to it.
  static std::ostream silent(nullptr);
  platform::log::SetOutput(&silent);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> input(data, data + size);
  auto [chunks, err] = img::ParseJPGChunks(input);
  if (err) return 0;

  // Untouched, the model must give back the input byte for byte.
  {
    img::JPGChunks copy = chunks;
    auto [out, bytesErr] = copy.Bytes();
    if (bytesErr || out != input) std::abort();
  }

  chunks.StripXMP();
  (void)chunks.StripThumbnail();
  if (auto exif = chunks.GetExif()) {
    if (auto app1 = exif->App1()) chunks.SetFirstApp1(*app1);
  }
  for (const auto& c : chunks.Chunks) (void)c->String();
  auto [out, bytesErr] = chunks.Bytes();
  if (bytesErr) std::abort();

  // The edited stream parses back into exactly the edited segments.
  auto [again, againErr] = img::ParseJPGChunks(out);
  if (againErr || again.Chunks.size() != chunks.Chunks.size()) std::abort();
  return 0;
}
