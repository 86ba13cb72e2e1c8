/*
 * Resizes a JPEG file through the epeg binding, then copies the input's first EXIF APP1 segment
 * into the resized stream. It does this by parsing both headers into chunk lists and reassembling
 * the target. The result can also be written to a file.
 */
#include "app/img/jpeg_resize.h"

#include <memory>

#include "app/epeg/epeg_binding.h"
#include "app/img/byte_source.h"
#include "app/img/jpg_meta.h"
#include "app/util/file.h"

namespace img {

std::pair<std::vector<uint8_t>, Error> ResizeJPEGKeepingExif(const std::string& input,
                                                             const std::string& output, int64_t w,
                                                             int64_t h) {
  auto [reader, openErr] = FileReader::Open(input);
  if (openErr) return {{}, openErr};
  auto [resized, resizeErr] = epeg::Resize(input, "", w, h);
  if (resizeErr) return {std::move(resized), resizeErr};

  auto [source, parseErr] = ParseJPGChunksFromReader(reader);
  // If the input's header fails to parse, the resized image still comes back, only without the
  // EXIF segment.
  if (parseErr) return {std::move(resized), parseErr};
  std::vector<uint8_t> out = std::move(resized);
  if (std::shared_ptr<JPGChunk> exif = source.GetExif()) {
    auto [target, targetErr] = ParseJPGChunks(std::move(out));
    // By this point out has been moved into the parse, so no bytes remain to hand back with the
    // error.
    if (targetErr) return {{}, targetErr};
    target.SetFirstApp1(*exif->App1());  // GetExif only finds segments with an APP1 key
    auto [bytes, bytesErr] = target.Bytes();
    if (bytesErr) return {std::move(bytes), bytesErr};
    out = std::move(bytes);
  }
  if (!output.empty()) {
    // If the write fails, the caller still receives the finished bytes together with the error.
    if (Error err = util::WriteFile(output, out)) return {std::move(out), err};
  }
  return {std::move(out), {}};
}

}  // namespace img
