// The real `core` binary, started as the desktop front end starts it.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/core/testing/core_child.h"
#include "platform/errors.h"
#include "platform/fd.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::testing::Child;
using ::testing::HasSubstr;

// Splits on '\n' and counts the lines holding `needle`, so a needle seen twice on one line counts
// once; a last line without '\n' is still checked, and nothing follows a final '\n'. Example: "a
// FATAL\nb\nFATAL x" gives 2.
int countLines(const std::string& text, const std::string& needle) {
  int count = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (text.substr(start, end - start).find(needle) != std::string::npos) ++count;
    start = end + 1;
  }
  return count;
}

// The usage block is compared byte for byte. It follows the "Usage of <binary>:" header on
// standard error.
const char* const kUsage =
    "  -binDir string\n"
    "    \tdir for image processing executables\n"
    "  -cacheDir string\n"
    "    \tdir for image backup and thumbnails\n"
    "  -port int\n"
    "    \tserver port (default 8080)\n";

// Each option set must make core exit before serving. Standard error must hold exactly the case's
// message, then the usage, and standard output must stay empty.
TEST(CoreCommandLine, HelpAndBadOptions) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* message;  // first line on standard error, before the usage
  };
  const Case cases[] = {
      {{"-h"}, 0, ""},
      {{"-help"}, 0, ""},
      {{"-bogus"}, 2, "flag provided but not defined: -bogus\n"},
      {{"-port", "abc"}, 2, "invalid value \"abc\" for flag -port: parse error\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    // No extra environment beyond the minimal PATH that Child always sets; WaitExit keeps reading
    // both pipes until core exits.
    Child core(c.args, {});
    auto status = core.WaitExit(20s);
    ASSERT_TRUE(status.has_value()) << "core kept running";
    EXPECT_EQ(*status, c.status);
    // PELVO_CORE_BINARY is the path the child was started with, so the header names that exact
    // path.
    EXPECT_EQ(core.err, std::string(c.message) + "Usage of " + PELVO_CORE_BINARY + ":\n" + kUsage);
    EXPECT_EQ(core.out, "") << "nothing may start before the options are read";
  }
}

// A loopback socket is kept listening on a port the kernel picked, so core is refused that port;
// 70000 is above the 16-bit port range.
TEST(CoreServer, ListenFailureEndsWithOneFatalLine) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is left 0, so the kernel picks the port; getsockname below reads it back.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string takenPort = std::to_string(ntohs(addr.sin_port));

  struct Case {
    std::string port;
    const char* reason;
  };
  const Case cases[] = {
      {takenPort, "address already in use"},
      {"70000", "invalid port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    Child core({"-port", c.port}, {});
    auto status = core.WaitExit(20s);
    ASSERT_TRUE(status.has_value()) << "core kept running";
    EXPECT_EQ(*status, 1);
    // The failure is expected on standard output, as exactly one line holding FATAL, with status
    // 1.
    EXPECT_EQ(countLines(core.out, "FATAL"), 1) << core.out;
    EXPECT_THAT(core.out, HasSubstr("127.0.0.1:" + c.port));
    EXPECT_THAT(core.out, HasSubstr(c.reason));
  }
  close(fd);
}

// Only an unset or empty vek_debug leaves debug off; any other value, even "0" or "false", turns
// it on.
TEST(CoreServer, StartUpLinesAndDebugSwitch) {
  struct Case {
    std::vector<std::string> env;
    const char* debugLine;
  };
  const Case cases[] = {
      {{}, "Debug: false"},
      {{"vek_debug="}, "Debug: false"},
      {{"vek_debug=0"}, "Debug: true"},
      {{"vek_debug=false"}, "Debug: true"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.debugLine + (c.env.empty() ? std::string(" (unset)") : " " + c.env[0]));
    Child core({"-port", "0", "-binDir", "bin dir", "-cacheDir=cache"}, c.env);
    // "port=0" is the last of the start-up lines, so once it shows the other lines have been
    // written.
    ASSERT_TRUE(core.WaitOutput("port=0", 20s)) << core.out << core.err;
    EXPECT_THAT(core.out, HasSubstr(c.debugLine));
    // The five lines in their order.
    size_t at = 0;
    for (const char* line :
         {c.debugLine, "CacheDir: cache", "BinDir: bin dir", "Server Starting...", "port=0"}) {
      // Each search starts where the previous line was found, so a line printed before its
      // predecessor fails the test.
      size_t found = core.out.find(line, at);
      ASSERT_NE(found, std::string::npos) << line << " missing or out of order in\n" << core.out;
      at = found;
    }
    // Still running after 200 ms means the server did not stop right after its start-up lines.
    EXPECT_FALSE(core.WaitExit(200ms).has_value()) << "core stopped serving:\n" << core.out;
  }
}

// A socket listening on a port the kernel picked, held until the object goes.
class HeldPort {
 public:
  // SOCK_CLOEXEC keeps the socket out of the core children started while it is held.
  HeldPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The steps run in order and stop at the first failure, leaving port_ at 0 for the test to
    // reject.
    if (fd_.Get() < 0 || bind(fd_.Get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        listen(fd_.Get(), 1) != 0 ||
        getsockname(fd_.Get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
  }
  int Port() const { return port_; }  // 0 when the socket could not be set up

 private:
  // Stays open and listening as long as the object lives, so nothing else can bind the port.
  platform::UniqueFd fd_;
  int port_ = 0;
};

// FreePort closes its socket before returning, so a fresh bind on that port must succeed.
TEST(CoreOnFreePort, TheKernelsPortCanBeBound) {
  auto [port, err] = core::testing::FreePort();
  ASSERT_FALSE(err) << err.Text();
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << port;
  close(fd);
}

// Only a port taken between its picking and core's bind earns another try; any other failure
// comes back at once, for the test to report.
TEST(CoreOnFreePort, StartsAgainOnlyWhenThePortWasTaken) {
  // The held port stays busy for every case, so a core handed it always fails to bind.
  HeldPort taken;
  ASSERT_NE(taken.Port(), 0);
  struct Case {
    const char* name;
    std::vector<int> ports;  // what the picker hands out, in turn
    // With kDiscarded the retry cannot look for "address already in use" and goes by exit status 1
    // alone.
    core::testing::Stdout out;
    int picks;
    bool serving;
  };
  // Taken port: core exits 1 and ServeOnFreePort picks again, so 2 picks. 70000: exit 1 without
  // "address already in use" on captured output is not retried, so 1 pick.
  const Case cases[] = {
      {"taken, then free", {taken.Port(), 0}, core::testing::Stdout::kCaptured, 2, true},
      {"taken, output unseen", {taken.Port(), 0}, core::testing::Stdout::kDiscarded, 2, true},
      {"invalid port", {70000, 0}, core::testing::Stdout::kCaptured, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int picks = 0;
    auto picker = [&]() -> std::pair<int, platform::Error> {
      // picks++ yields the index before counting the call, and min holds it at the last entry.
      // With {held, 0}: call 1 gives held, call 2 gives 0, and so does any later call.
      const int port = c.ports[std::min<size_t>(picks++, c.ports.size() - 1)];
      // A 0 entry hands the pick to the kernel through FreePort.
      return port != 0 ? std::pair{port, platform::Error()} : core::testing::FreePort();
    };
    auto [core, port] = core::testing::ServeOnFreePort({.out = c.out}, picker);
    EXPECT_EQ(picks, c.picks);
    EXPECT_EQ(core.Running(), c.serving) << core.out << core.err;
    EXPECT_EQ(core::testing::ListensOn(core.Pid(), port), c.serving);
    // The returned port is the last one tried, so it is never the held one, even when core is not
    // serving.
    EXPECT_NE(port, taken.Port());
  }
}

// A core's cache folder, the working folder unless -cacheDir names an absolute one, lands in a
// folder of the child's own and goes with it: nothing is left where the tests run.
TEST(CoreChild, LeavesTheCacheFolderInAWorkingFolderOfItsOwn) {
  // Names core may create in its cache or working folder; `here` records those already present, so
  // only new ones count as left behind.
  const std::vector<std::string> made = {"lock", "backup", "thumbnail", "plans", "cache"};
  std::vector<std::string> here;  // what the caller's working folder holds already
  for (const std::string& name : made) {
    if (fs::exists(name)) here.push_back(name);
  }
  const struct {
    const char* name;
    std::vector<std::string> args;
    // Where the lock is expected, relative to the child's working folder.
    fs::path cacheInWorkDir;
  } cases[] = {
      {"no -cacheDir", {}, "."},
      {"a relative -cacheDir", {"-cacheDir=cache"}, "cache"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path workDir;
    {
      auto [core, port] = core::testing::ServeOnFreePort({.args = c.args});
      ASSERT_TRUE(core::testing::ListensOn(core.Pid(), port)) << core.out << core.err;
      // Copied out while the child lives, since WorkDir() reads from the folder object that goes
      // with it.
      workDir = core.WorkDir();
      EXPECT_TRUE(fs::exists(workDir / c.cacheInWorkDir / "lock")) << workDir;
    }
    EXPECT_FALSE(fs::exists(workDir)) << "the child's folder outlived it";
    for (const std::string& name : made) {
      if (std::find(here.begin(), here.end(), name) == here.end()) {
        EXPECT_FALSE(fs::exists(name)) << name << " left in " << fs::current_path();
      }
    }
  }
}

}  // namespace
