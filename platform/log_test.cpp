#include "platform/log.h"

#include <atomic>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/testing/log_capture.h"

namespace {

namespace log = platform::log;

TEST(LogFormat, LineLayout) {
  struct Case {
    const char* name;
    log::Level level;
    int64_t seconds;
    const char* msg;
    log::Fields fields;
    const char* want;
  };
  const Case cases[] = {
      {"info, short message padded to 25",
       log::Level::kInfo,
       3,
       "Server Starting...",
       {},
       "\x1b[36m  INFO\x1b[0m [0003] Server Starting...       "},
      {"fields sorted by name",
       log::Level::kWarn,
       12,
       "moved",
       {{"to", "b"}, {"from", "a"}},
       "\x1b[33m  WARN\x1b[0m [0012] moved                     from=a to=b"},
      {"message longer than 25 is not cut",
       log::Level::kError,
       0,
       "a message of more than twenty-five",
       {{"id", "7"}},
       "\x1b[31m ERROR\x1b[0m [0000] a message of more than twenty-five id=7"},
      {"five-letter levels fill six columns",
       log::Level::kDebug,
       9999,
       "d",
       {},
       "\x1b[37m DEBUG\x1b[0m [9999] d                        "},
      {"more than four digits of seconds",
       log::Level::kFatal,
       12345,
       "x",
       {},
       "\x1b[31m FATAL\x1b[0m [12345] x                        "},
      {"values with spaces, quotes or nothing are quoted",
       log::Level::kInfo,
       1,
       "q",
       {{"b", "two words"}, {"a", ""}, {"c", "say \"hi\""}},
       "\x1b[36m  INFO\x1b[0m [0001] q                         a=\"\" b=\"two words\" "
       "c=\"say \\\"hi\\\"\""},
      {"controls in the message are escaped so the entry stays one line",
       log::Level::kError,
       2,
       "[cmd] advpng: exit status 1|bad crc\n\tat \x1b[1m",
       {},
       "\x1b[31m ERROR\x1b[0m [0002] [cmd] advpng: exit status 1|bad crc\\n\\tat \\x1b[1m"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(log::FormatLine(c.level, c.seconds, c.msg, c.fields), c.want);
  }
}

// Restores standard output and the threshold whatever the test did.
class LogOutput : public ::testing::Test {
 protected:
  void SetUp() override { log::SetOutput(&out_); }
  void TearDown() override {
    log::SetOutput(nullptr);
    log::SetLevel(log::Level::kInfo);
  }
  std::vector<std::string> lines() {
    std::vector<std::string> result;
    std::istringstream in(out_.str());
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
  }
  std::ostringstream out_;
};

TEST_F(LogOutput, ThresholdDropsLowerLevels) {
  log::SetLevel(log::Level::kInfo);
  log::Debug("hidden");
  log::Info("shown", {{"port", "8080"}});
  log::SetLevel(log::Level::kDebug);
  log::Debug("now shown");
  auto got = lines();
  ASSERT_EQ(got.size(), 2u);
  // The seconds depend on when the test runs; everything else is fixed.
  EXPECT_EQ(got[0].substr(0, 17), "\x1b[36m  INFO\x1b[0m [");
  EXPECT_EQ(got[0].substr(21), "] shown                     port=8080");
  EXPECT_NE(got[1].find(" DEBUG"), std::string::npos);
  EXPECT_NE(got[1].find("now shown"), std::string::npos);
}

TEST_F(LogOutput, PrintedLinesPassUnformattedWhateverTheThreshold) {
  log::SetLevel(log::Level::kFatal);
  log::PrintLine("get exif 1234");
  log::PrintLine("");
  EXPECT_EQ(out_.str(), "get exif 1234\n\n");
}

TEST_F(LogOutput, ConcurrentWritersNeverInterleaveWithinALine) {
  constexpr int kThreads = 8, kPerThread = 200;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < kPerThread; ++i) {
        if (t % 2 == 0) {
          log::Info("entry", {{"t", std::to_string(t)}});
        } else {
          log::PrintLine("printed by " + std::to_string(t));
        }
      }
    });
  }
  for (auto& w : writers) w.join();
  auto got = lines();
  ASSERT_EQ(got.size(), static_cast<size_t>(kThreads * kPerThread));
  for (const std::string& line : got) {
    const bool entry = line.find("] entry                     t=") != std::string::npos;
    const bool printed = line.rfind("printed by ", 0) == 0 && line.size() == 12;
    ASSERT_TRUE(entry || printed) << line;
  }
}

// A server's threads keep logging while a test reads its capture and ends it: the capture shows
// the lines written so far, and ending it while a line is being written loses the line only.
TEST(LogCapture, ReadAndEndedWhileOtherThreadsLog) {
  // Writers write only while a capture is up, but may be in the middle of a line when it ends (a
  // stray line may then reach standard output).
  std::atomic<bool> capturing{false}, stop{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 2; ++t) {
    writers.emplace_back([&] {
      while (!stop.load()) {
        if (capturing.load()) log::PrintLine("background line");
      }
    });
  }
  for (int round = 0; round < 20; ++round) {
    platform::testing::LogCapture capture;
    capturing = true;
    log::PrintLine("round " + std::to_string(round));
    std::string text;
    do {
      text = capture.Text();  // read while the writers are at it, until one of theirs shows
    } while (text.find("background line\n") == std::string::npos);
    EXPECT_THAT(text, ::testing::HasSubstr("round " + std::to_string(round) + "\n"));
    capture.Clear();
    capturing = false;
  }
  stop = true;
  for (auto& w : writers) w.join();
}

// The line itself is checked through the real binary, whose stdout a test can read.
TEST(LogFatal, ExitsWithOne) {
  EXPECT_EXIT(log::Fatal("listen tcp 127.0.0.1:1: bind: permission denied"),
              ::testing::ExitedWithCode(1), "");
}

}  // namespace
