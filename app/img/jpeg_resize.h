#pragma once
// Resizing a JPEG without losing its camera metadata.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/errors.h"

namespace img {

// Resizes the JPEG at input to w x h and puts the input's EXIF segment back in front of the
// result's APP1 segments; written to output too unless output is empty.
std::pair<std::vector<uint8_t>, Error> ResizeJPEGKeepingExif(const std::string& input,
                                                             const std::string& output, int64_t w,
                                                             int64_t h);

}  // namespace img
