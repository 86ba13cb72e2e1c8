/*
 * Checks ToolFolder inside a scratch folder. A fake records its call and then runs its body with
 * $REAL pointing at a script in real_. Links and fakes replace each other at one name. Sixteen
 * scripts run at once each leave one whole record. The fixture is made anew for each test, so the
 * call log starts empty.
 */
#include "app/img/testing/tool_folder.h"

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/process.h"
#include "platform/testing/files.h"
#include "platform/testing/scratch_dir.h"

namespace util::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A folder of "real" encoders: scripts that say which ran, so no encoder needs to be installed.
class ToolFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each of these scripts echoes "real", its name and its arguments, so the output shows whether
    // the link or the fake ran.
    for (const char* tool : {"cjpeg-mod", "gifsicle"})
      platform::testing::WriteScript(real_, tool, std::string("echo real ") + tool + " \"$@\"");
  }

  // The members are initialised in declaration order, and real_ and tools_ take their paths from
  // scratch_, so scratch_ must stay first.
  const platform::testing::ScratchDir scratch_{"tool_folder_test"};
  const fs::path real_ = scratch_.path() / "real";
  ToolFolder tools_{scratch_.path() / "tools", real_};
};

TEST_F(ToolFolderTest, AFakeRecordsItsCallThenRunsItsBodyWithTheRealToolAtHand) {
  const std::string script = tools_.Fake("cjpeg-mod", "printf '%s|' \"$@\"; \"$REAL\" last");
  // A space inside an argument, an empty argument and a line break each test that the log keeps
  // every argument whole. Calls rejoins the line after a break to the argument before it.
  const std::vector<std::string> args = {"-quality", "two words", "", "line\nbreak", "arg x"};
  platform::ProcessResult run = platform::RunProcess(script, args, real_.string());
  ASSERT_FALSE(run.startError) << run.startError.Text();
  EXPECT_EQ(run.out, "-quality|two words||line\nbreak|arg x|real cjpeg-mod last\n");
  EXPECT_THAT(tools_.Calls(), ElementsAre(ToolCall{"cjpeg-mod", real_.string(), args}));
  // Line joins with single spaces, so the empty argument shows as two spaces in a row.
  EXPECT_EQ(tools_.Calls()[0].Line(), "cjpeg-mod -quality two words  line\nbreak arg x");

  tools_.ClearCalls();
  EXPECT_THAT(tools_.Calls(), IsEmpty());
  // A tool with no real one beside it: $REAL is empty.
  run = platform::RunProcess(tools_.Fake("where", "echo \"[$REAL]\""), {}, "");
  EXPECT_EQ(run.out, "[]\n");
  // With an empty working folder, the script ran in the test's own current folder and recorded
  // that folder.
  EXPECT_THAT(tools_.Calls(), ElementsAre(ToolCall{"where", fs::current_path().string(), {}}));
}

TEST_F(ToolFolderTest, LinksAndFakesReplaceEachOtherWithoutWritingThroughALink) {
  EXPECT_EQ(tools_.LinkReal({"cjpeg-mod", "gifsicle"}), "");
  const std::string tool = tools_.Dir() + "/cjpeg-mod";
  EXPECT_TRUE(fs::is_symlink(tool));
  EXPECT_EQ(platform::RunProcess(tool, {"x"}, "").out, "real cjpeg-mod x\n");

  tools_.Fake("cjpeg-mod", "echo fake");
  // Fake put a file in place of the link. The next check proves the real script behind the link is
  // unchanged.
  EXPECT_FALSE(fs::is_symlink(tool));
  EXPECT_EQ(platform::RunProcess(tool, {}, "").out, "fake\n");
  EXPECT_EQ(platform::RunProcess((real_ / "cjpeg-mod").string(), {"y"}, "").out,
            "real cjpeg-mod y\n");

  EXPECT_EQ(tools_.LinkReal({"cjpeg-mod"}), "");
  EXPECT_EQ(platform::RunProcess(tool, {"z"}, "").out, "real cjpeg-mod z\n");
  // Only the fake's run is logged. A linked real tool records nothing.
  EXPECT_THAT(tools_.Calls(), ElementsAre(ToolCall{"cjpeg-mod", fs::current_path().string(), {}}));

  const std::string missing = tools_.LinkReal({"cwebp", "gifsicle", "avifenc"});
  // Only the tools that are missing are listed, comma-separated and in the order asked. Gifsicle
  // exists, so it is left out.
  EXPECT_THAT(missing, ::testing::StartsWith("cwebp, avifenc missing in " + real_.string()));
}

// Scripts that run at once, as the workers of a service run encoders, each leave their whole
// record.
TEST_F(ToolFolderTest, CallsOfScriptsRunningAtOnceNeverMix) {
  const std::string script = tools_.Fake("gifsicle");
  // Each record is about 1.4 KB: 40 lines of "arg" plus 30 characters. This is large enough that
  // interleaved writes would break a record apart.
  const std::vector<std::string> args(40, std::string(30, 'a'));
  std::vector<std::thread> runs;
  for (int i = 0; i < 16; ++i)
    runs.emplace_back([&] { (void)platform::RunProcess(script, args, ""); });
  for (std::thread& run : runs) run.join();
  const std::vector<ToolCall> calls = tools_.Calls();
  // Exactly 16 records means no record was lost or split into extra calls.
  ASSERT_EQ(calls.size(), 16u);
  for (const ToolCall& call : calls)
    EXPECT_EQ(call, (ToolCall{"gifsicle", fs::current_path().string(), args}));
}

}  // namespace
}  // namespace util::testing
