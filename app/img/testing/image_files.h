#pragma once
// What the image unit tests share around decoded pictures: a scratch folder to write their
// fixtures to, and sample access at any depth. Header-only; for tests that link img.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/img/img.h"
#include "app/util/file.h"
#include "platform/testing/scratch_dir.h"

namespace util::testing {

class ImageFilesTest : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::vector<uint8_t>& bytes) {
    return scratch_.write(name, bytes);
  }
  std::string path(const std::string& name) const { return scratch_ / name; }

  const platform::testing::ScratchDir scratch_{"img_test"};
  const std::filesystem::path& dir_ = scratch_.path();
};

// The file's bytes; empty when missing, which the checks then report.
inline std::vector<uint8_t> ReadFileBytes(const std::string& path) {
  return util::ReadFile(path).first;
}

inline std::vector<uint8_t> PixelBytes(const img::Image& image) {
  return std::vector<uint8_t>(image.Bytes().begin(), image.Bytes().end());
}

// 16-bit samples as an Image row holds them: in host order.
inline std::vector<uint8_t> HostOrder16(std::initializer_list<uint16_t> samples) {
  std::vector<uint8_t> out;
  for (uint16_t s : samples) {
    out.resize(out.size() + 2);
    std::memcpy(out.data() + out.size() - 2, &s, 2);
  }
  return out;
}

// Sample `channel` of pixel x, y, whatever the depth.
inline unsigned SampleAt(const img::Image& image, int x, int y, int channel) {
  const size_t index = static_cast<size_t>(x) * image.Channels() + channel;
  if (image.Depth() == 8) return image.Row(y)[index];
  uint16_t v;
  std::memcpy(&v, image.Row(y) + 2 * index, 2);
  return v;
}
inline unsigned Sample16(const img::Image& image, int x, int y, int channel) {
  EXPECT_EQ(image.Depth(), 16);
  return SampleAt(image, x, y, channel);
}

}  // namespace util::testing
