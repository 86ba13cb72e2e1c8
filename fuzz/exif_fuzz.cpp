// EXIF decoding of untrusted bytes: the stream classification, the APP1 search, the TIFF
// directory chain, the sub-directories, every value conversion and the thumbnail range.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "app/exif/exif.h"

namespace {
// Converts the first and last value of a tag in every form, so that each conversion meets
// hostile counts and offsets.
void touch(const tiff::Tag& tag) {
  for (uint32_t i : {uint32_t(0), tag.Count - 1, tag.Count}) {
    (void)tag.Int(i);
    (void)tag.Int64(i);
    (void)tag.Rat(i);
    (void)tag.Float(i);
  }
  (void)tag.StringVal();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  auto [x, err] = exif::Decode(in);
  if (!x) return 0;
  for (const tiff::Dir& dir : x->Tiff.Dirs) {
    for (const tiff::Tag& tag : dir.Tags) touch(tag);
  }
  auto [thumb, thumbErr] = x->JpegThumbnail();
  if (!thumbErr && !thumb.empty()) {
    // Every byte must lie inside the decoded data; the sanitizer checks the reads.
    volatile uint8_t sum = 0;
    for (uint8_t b : thumb) sum = sum + b;
  }
  return 0;
}
