#pragma once
// Where tests and benchmarks find the real encoders (scripts/tools.sh provisions them).
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace util::testing {

// Every encoder the service runs.
inline constexpr std::string_view kEncoderNames[] = {
    "pngquant-mod", "advdef", "advpng", "cjpeg-mod", "gifsicle", "cwebp", "gif2webp", "avifenc"};

// $PELVO_BIN_DIR when set and not empty, else build/bin of the source tree.
std::string EncoderDir();

// "" when every named encoder is in EncoderDir(); else which are missing and how to provide
// them, for a test to fail or skip with.
std::string MissingEncoders(const std::vector<std::string_view>& names = {std::begin(kEncoderNames),
                                                                          std::end(kEncoderNames)});

}  // namespace util::testing
