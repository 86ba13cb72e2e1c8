// The real `core` and its cache folder: one service per folder, and the folder its alone.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/task/file_plan.h"
#include "cmd/core/testing/core_child.h"
#include "cmd/core/testing/serving.h"
#include "platform/testing/files.h"
#include "platform/testing/scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::testing::Child;
using core::testing::ServeOnFreePort;
using core::testing::Serving;
using core::testing::WaitServing;
using platform::testing::ReadFile;
using platform::testing::ScratchDir;
using platform::testing::WriteFile;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kPlanId = "0f0e0d0c-0b0a-4908-8706-050403020100";

std::vector<std::string> linesWith(const std::string& text, const std::string& word) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.find(word) != std::string::npos) lines.push_back(line);
  }
  return lines;
}

mode_t modeOf(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

// A second service on a cache folder in use would settle the first one's live plans as if they
// had been killed: it must leave at once, having touched nothing.
TEST(CacheLock, OneServicePerCacheFolderUntilItsHolderDies) {
  ScratchDir scratch("cache_lock_test");
  const std::string cache = scratch / "cache", images = scratch / "images";
  auto first = std::make_unique<Serving>(ServeOnFreePort({.args = {"-cacheDir", cache}}));
  ASSERT_TRUE(WaitServing(first->core, first->port)) << first->core.out << first->core.err;

  // A compression of the first service under way: its record and a scratch file it made.
  const task::FilePlanRecord record{
      task::PlanKind::kCompress, images + "/photo.jpg", "", "", false, {images}};
  const std::string plan = cache + "/plans/" + kPlanId + ".plan";
  const std::string scratchFile = images + "/" + kPlanId + ".jpg.out";
  WriteFile(plan, task::EncodePlan(record, kPlanId));
  WriteFile(scratchFile, "being written");

  Serving second = ServeOnFreePort({.args = {"-cacheDir", cache}});
  std::optional<int> status = second.core.WaitExit(20s);
  ASSERT_TRUE(status.has_value()) << "a second service runs on the same cache folder";
  EXPECT_EQ(*status, 1);
  const std::vector<std::string> fatal = linesWith(second.core.out, "FATAL");
  ASSERT_EQ(fatal.size(), 1u) << second.core.out;
  EXPECT_THAT(fatal[0], HasSubstr("folder=" + cache));
  EXPECT_THAT(fatal[0], HasSubstr("pid=" + std::to_string(first->core.Pid())));
  EXPECT_THAT(second.core.out, Not(HasSubstr("recovery")));
  EXPECT_THAT(second.core.out, Not(HasSubstr("Server Starting")));
  EXPECT_EQ(ReadFile(plan), task::EncodePlan(record, kPlanId));
  EXPECT_EQ(ReadFile(scratchFile), "being written");
  EXPECT_EQ(ReadFile(cache + "/lock"), std::to_string(first->core.Pid()) + "\n");
  EXPECT_TRUE(WaitServing(first->core, first->port)) << "the first service stopped serving";

  first.reset();  // killed: the kernel drops its lock
  Serving third = ServeOnFreePort({.args = {"-cacheDir", cache}});
  ASSERT_TRUE(WaitServing(third.core, third.port)) << third.core.out << third.core.err;
  EXPECT_EQ(ReadFile(cache + "/lock"), std::to_string(third.core.Pid()) + "\n");
  // Its recovery settled what the killed one left.
  EXPECT_FALSE(fs::exists(plan));
  EXPECT_FALSE(fs::exists(scratchFile));
}

// Backups and thumbnails show what the user has on disk: the cache folder and every folder in it
// are the user's alone, whatever the umask, and folders an earlier run left open are closed.
TEST(CacheFolder, IsTheOwnersAloneFreshOrLeftOpenBefore) {
  const std::vector<std::string> subFolders = {"backup", "thumbnail", "plans"};
  const struct {
    const char* name;
    std::string cacheUnderScratch;  // "" : no -cacheDir, the working folder serves
    mode_t leftBefore;              // 0 : nothing there before
  } cases[] = {
      {"fresh, under a missing parent", "parent/cache", 0},
      {"left open by an earlier run", "cache", 0755},
      {"the working folder, left open", "", 0755},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir scratch("cache_lock_test");
    const fs::path cache = scratch.path() / c.cacheUnderScratch;
    if (c.leftBefore != 0) {
      for (const std::string& sub : subFolders) fs::create_directories(cache / sub);
      for (const std::string& sub : subFolders) ::chmod((cache / sub).c_str(), c.leftBefore);
      ::chmod(cache.c_str(), c.leftBefore);
    }
    core::testing::Options options;
    if (c.cacheUnderScratch.empty()) {
      options.wrapper = {"/usr/bin/env", "--chdir=" + cache.string()};
    } else {
      options.args = {"-cacheDir", cache.string()};
    }
    const mode_t previous = ::umask(022);
    Serving serving = ServeOnFreePort(options);
    ::umask(previous);
    ASSERT_TRUE(WaitServing(serving.core, serving.port)) << serving.core.out << serving.core.err;

    if (c.cacheUnderScratch.empty()) {
      EXPECT_EQ(modeOf(cache), c.leftBefore) << "the working folder is the user's own";
    } else {
      EXPECT_EQ(modeOf(cache), 0700u);
    }
    if (c.leftBefore == 0) {
      EXPECT_EQ(modeOf(cache.parent_path()), 0700u);
    }
    for (const std::string& sub : subFolders) {
      SCOPED_TRACE(sub);
      EXPECT_EQ(modeOf(cache / sub), 0700u);
    }
    EXPECT_EQ(modeOf(cache / "lock"), 0600u);
    EXPECT_EQ(ReadFile(cache / "lock"), std::to_string(serving.core.Pid()) + "\n");
  }
}

}  // namespace
