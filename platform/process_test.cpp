#include "platform/process.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace platform {
namespace {

namespace fs = std::filesystem;

// A scratch directory holding the scripts a test runs; removed with the test.
class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "process_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Script(const std::string& name, const std::string& body) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }

  std::string dir_;
};

TEST_F(ProcessTest, CollectsMegabytesOnBothStreamsWithoutBlocking) {
  // Standard error fills first: a reader that waited on standard output alone would stall here.
  std::string tool = Script("chatty",
                            "head -c 10485760 /dev/zero | tr '\\0' e >&2\n"
                            "head -c 10485760 /dev/zero | tr '\\0' o\n"
                            "head -c 3 /dev/zero | tr '\\0' E >&2");
  ProcessResult run = RunProcess(tool, {}, "");
  ASSERT_FALSE(run.startError) << run.startError.Text();
  EXPECT_TRUE(run.exited);
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(run.out, std::string(10485760, 'o'));
  EXPECT_EQ(run.err, std::string(10485760, 'e') + "EEE");
}

TEST_F(ProcessTest, ReportsHowTheChildEnded) {
  struct Case {
    const char* name;
    const char* body;
    bool exited;
    std::string text;
  };
  const Case cases[] = {
      {"clean exit", "exit 0", true, ""},
      {"exit status", "echo partial; exit 3", true, "exit status 3"},
      {"exit 99", "exit 99", true, "exit status 99"},
      {"killed", "kill -KILL $$", false, "signal: killed"},
      {"terminated", "kill -TERM $$", false, "signal: terminated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessResult run = RunProcess(Script("tool", c.body), {}, "");
    ASSERT_FALSE(run.startError) << run.startError.Text();
    EXPECT_EQ(run.exited, c.exited);
    EXPECT_EQ(ExitText(run), c.text);
  }
}

TEST_F(ProcessTest, StartFailuresComeBackAsStartErrors) {
  std::string notExecutable = dir_ + "/plain";
  std::ofstream(notExecutable) << "#!/bin/sh\n";
  fs::permissions(notExecutable, fs::perms::owner_read | fs::perms::owner_write);

  struct Case {
    const char* name;
    std::string path;
    std::string wantInText;
  };
  const Case cases[] = {
      {"missing file", dir_ + "/missing", dir_ + "/missing: No such file or directory"},
      {"not executable", notExecutable, "Permission denied"},
      {"not in PATH", "no-such-tool-anywhere", "\"no-such-tool-anywhere\""},
      {"empty path", "", "empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessResult run = RunProcess(c.path, {}, "");
    ASSERT_TRUE(run.startError);
    EXPECT_NE(run.startError.Text().find(c.wantInText), std::string::npos) << run.startError.Text();
  }
}

TEST_F(ProcessTest, ChildGetsArgumentsVerbatimEmptyInputAndTheWorkingDirectory) {
  std::string tool =
      Script("echoer", "pwd; for a in \"$@\"; do echo \"[$a]\"; done; cat; echo done");
  fs::create_directory(dir_ + "/work");
  ProcessResult run = RunProcess(tool, {"-x", "two words", "", "$HOME", "*"}, dir_ + "/work");
  ASSERT_FALSE(run.startError) << run.startError.Text();
  EXPECT_EQ(run.out, dir_ + "/work\n[-x]\n[two words]\n[]\n[$HOME]\n[*]\ndone\n");
  EXPECT_EQ(run.err, "");
}

TEST_F(ProcessTest, BareNamesComeFromPathAndRelativePathsFromTheCallersDirectory) {
  ProcessResult fromPath = RunProcess("sh", {"-c", "echo found"}, "");
  ASSERT_FALSE(fromPath.startError) << fromPath.startError.Text();
  EXPECT_EQ(fromPath.out, "found\n");

  fs::create_directory(dir_ + "/tools");
  Script("tools/here", "echo ran in $PWD");
  fs::path before = fs::current_path();
  fs::current_path(dir_);
  // The child runs in /, yet tools/here means the caller's dir_/tools/here.
  ProcessResult relative = RunProcess("tools/here", {}, "/");
  fs::current_path(before);
  ASSERT_FALSE(relative.startError) << relative.startError.Text();
  EXPECT_EQ(relative.out, "ran in /\n");
}

TEST_F(ProcessTest, ChildInheritsNoDescriptorAndNoIgnoredSignal) {
  // A descriptor opened without close-on-exec, as a careless library might.
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  ASSERT_EQ(::dup2(leaked, 100), 100);
  ::close(leaked);
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);

  // With SIGPIPE still ignored, `yes` would complain of a broken pipe on standard error.
  ProcessResult run =
      RunProcess("sh", {"-c", "test -e /proc/self/fd/100 && echo leaked; yes | head -n 1"}, "");
  ::sigaction(SIGPIPE, &previous, nullptr);
  ::close(100);
  ASSERT_FALSE(run.startError) << run.startError.Text();
  EXPECT_EQ(run.out, "y\n");
  EXPECT_EQ(run.err, "");
}

TEST_F(ProcessTest, ConcurrentRunsKeepTheirOwnOutput) {
  std::string tool = Script("token", "echo \"$1\"; echo \"$1\" >&2; exit $2");
  std::vector<std::string> failures[8];
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 5; ++i) {
          std::string token = std::to_string(t) + "-" + std::to_string(i);
          ProcessResult run = RunProcess(tool, {token, std::to_string(t)}, "");
          if (run.out != token + "\n" || run.err != token + "\n" || run.exitStatus != t) {
            failures[t].push_back(token + ": out=" + run.out + " err=" + run.err);
          }
        }
      });
    }
  }
  for (const auto& f : failures) EXPECT_THAT(f, ::testing::IsEmpty());
}

}  // namespace
}  // namespace platform
