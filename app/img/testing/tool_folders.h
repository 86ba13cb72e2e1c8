#pragma once
// A GoogleTest fixture for tests that run tools, real or fake, on files. Header-only, so that any
// test executable can use it.
#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "app/img/testing/tool_folder.h"
#include "platform/log.h"
#include "platform/testing/files.h"
#include "platform/testing/scratch_dir.h"

namespace util::testing {

// A scratch folder holding bin_, the tools_ folder, and work_, for the tools' inputs and outputs;
// while a test runs, the logger writes into log_.
class ToolFoldersTest : public ::testing::Test {
 protected:
  explicit ToolFoldersTest(std::string_view scratchPrefix) : scratch_(scratchPrefix) {}

  void SetUp() override {
    std::filesystem::create_directories(work_);
    platform::log::SetOutput(&log_);
  }
  void TearDown() override { platform::log::SetOutput(nullptr); }

  // Writes name in work_ and returns its path.
  std::string file(const std::string& name, const std::vector<uint8_t>& bytes) {
    const std::string path = work_ + "/" + name;
    EXPECT_TRUE(platform::testing::WriteFile(path, bytes));
    return path;
  }

  const platform::testing::ScratchDir scratch_;
  const std::string root_ = scratch_.path().string();
  const std::string bin_ = root_ + "/bin", work_ = root_ + "/files";
  ToolFolder tools_{bin_};
  std::ostringstream log_;
};

}  // namespace util::testing
