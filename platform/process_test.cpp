/*
 * Exercises RunProcess, ChildProcess, TerminateChildren and ExitText by running small shell
 * scripts written into a per-test scratch directory, then checking output, exit status and kills
 * through waitpid and /proc. The ProcessTest fixture supplies script writing and 10-second
 * polling. It also provides a pid handshake, in which a SleeperArgs shell writes a file that
 * AwaitPid reads. Scenarios that change the whole process for good run in a separate death-test
 * process. The checks that end in waitpid(-1, WNOHANG) failing with ECHILD hold only while the
 * test process has no other child at all.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/files.h"
#include "platform/testing/scoped_env.h"
#include "platform/testing/scratch_dir.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// A scratch directory holding the scripts a test runs; removed with the test.
class ProcessTest : public ::testing::Test {
 protected:
  // The tests pass the returned path straight to RunProcess or Start as the program; a name with a
  // slash, such as tools/here, needs its directory to exist already.
  std::string Script(const std::string& name, const std::string& body) {
    return testing::WriteScript(dir_, name, body);
  }

  // A shell that writes its pid to `pidFile` and then becomes `sleep 30` under that same pid.
  static std::vector<std::string> SleeperArgs(const std::string& pidFile) {
    // Writing to pidFile.new and renaming it makes the file appear complete, so AwaitPid never
    // parses a half-written number; exec keeps the shell's pid, so the pid written is the sleeping
    // process itself.
    return {"-c", "echo $$ > " + pidFile + ".new && mv " + pidFile + ".new " + pidFile +
                      " && exec sleep 30"};
  }

  // The pid a SleeperArgs shell wrote, or -1 when none came within a generous bound.
  static pid_t AwaitPid(const std::string& pidFile) {
    pid_t pid = -1;
    // While the file is missing the stream fails, pid is left untouched and polling goes on; after
    // the bound it is still -1.
    WaitUntil([&] { return bool(std::ifstream(pidFile) >> pid); });
    return pid;
  }

  // Polls `done` for up to 10 seconds; whether it came true.
  static bool WaitUntil(const std::function<bool()>& done) {
    // 1000 polls 10 ms apart give roughly 10 seconds; the call after the loop is one last check
    // following the final sleep.
    for (int i = 0; i < 1000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
  }

  // Runs `scenario` in a fresh process, for behaviour that changes the whole process for good;
  // the scenario returns what went wrong, empty when everything held.
  void ExpectInOwnProcess(const std::function<std::string()>& scenario) {
    // With the threadsafe style the death test runs in a freshly executed copy of the test binary,
    // so threads started by earlier tests do not carry over into it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // _Exit skips destructors, so scratch_ would never delete the directory; it is removed by hand
    // first. Any failure text goes to standard error for EXPECT_EXIT to show, and only exit code 0
    // passes, since the empty pattern matches any output.
    EXPECT_EXIT(
        {
          std::string failure = scenario();
          fs::remove_all(dir_);
          std::fputs(failure.c_str(), stderr);
          std::_Exit(failure.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }

  // Must stay declared before dir_, which is initialized from it.
  const testing::ScratchDir scratch_{"process_test"};
  const std::string dir_ = scratch_.path().string();
};

// Each stream gets 10 MiB, far beyond a pipe buffer; the trailing EEE on standard error, written
// after all of standard output, checks that nothing was lost or reordered at the end.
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
  // Output written before exiting ("partial") does not change the exit text; ExitText is empty
  // only for exit 0.
  const Case cases[] = {
      {"clean exit", "exit 0", true, ""},
      {"exit status", "echo partial; exit 3", true, "exit status 3"},
      {"exit 99", "exit 99", true, "exit status 99"},
      {"killed", "kill -KILL $$", false, "signal: killed"},
      {"terminated", "kill -TERM $$", false, "signal: terminated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case overwrites the same script name, so each run executes that case's body.
    ProcessResult run = RunProcess(Script("tool", c.body), {}, "");
    ASSERT_FALSE(run.startError) << run.startError.Text();
    EXPECT_EQ(run.exited, c.exited);
    EXPECT_EQ(ExitText(run), c.text);
  }
}

// The time limit ends the child's whole group, also when the child keeps its output open through
// one of its own children or closes its output and runs on; a child done in time is left alone.
TEST_F(ProcessTest, TimeLimitKillsTheChildWithEverythingItStarted) {
  struct Case {
    const char* name;
    std::string body;
    bool timedOut;
  };
  const std::string grandchild = dir_ + "/grandchild";
  const Case cases[] = {
      {"done in time", "echo done", false},
      {"sleeps", "sleep 30", true},
      {"closed its output", "exec >&- 2>&-; sleep 30", true},
      {"a child holds the output", "sleep 30 & echo $! > " + grandchild + "; wait", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removed before each case so that a pid left over from an earlier case is never checked.
    fs::remove(grandchild);
    // 300 ms is far shorter than sleep 30, so only "done in time" can finish before the limit.
    ProcessResult run = RunProcess(Script("tool", c.body), {}, "",
                                   ProcessLimits{.time = std::chrono::milliseconds(300)});
    ASSERT_FALSE(run.startError) << run.startError.Text();
    EXPECT_EQ(run.timedOut, c.timedOut);
    EXPECT_EQ(ExitText(run), c.timedOut ? "signal: killed" : "");
    pid_t started = -1;
    // Only the case that backgrounds a sleep writes this file; that sleep shares the script's
    // process group and must die at the limit.
    if (std::ifstream(grandchild) >> started) {
      // Gone, or a zombie its new parent has yet to reap.
      EXPECT_TRUE(WaitUntil([&] {
        std::ifstream stat("/proc/" + std::to_string(started) + "/stat");
        std::string pid, name, state;
        // /proc/<pid>/stat begins with the pid, the command name in parentheses and the state
        // letter; an unreadable file means the process is gone.
        return !(stat >> pid >> name >> state) || state == "Z";
      }));
    }
  }
}

// The memory limit bounds the child's address space: the same allocation that succeeds without it
// fails under it.
TEST_F(ProcessTest, MemoryLimitFailsAnAllocationBeyondIt) {
  // Builds and touches a 200 MB string, then prints its length.
  std::string tool = Script("grab", "exec perl -e '$x = \"x\" x (200 << 20); print length $x'");
  // 200 << 20 is 209715200, the length perl prints when the allocation succeeds.
  ProcessResult free = RunProcess(tool, {}, "");
  ASSERT_FALSE(free.startError) << free.startError.Text();
  EXPECT_EQ(free.out, std::to_string(200 << 20));

  // 96 << 20 is 100663296 bytes, below the 200 MiB string, so perl fails before printing; a
  // non-empty ExitText shows it did not end with exit 0, and timedOut stays false because no time
  // limit was set.
  ProcessResult bounded = RunProcess(tool, {}, "", ProcessLimits{.memoryBytes = int64_t{96} << 20});
  ASSERT_FALSE(bounded.startError) << bounded.startError.Text();
  EXPECT_NE(ExitText(bounded), "");
  EXPECT_EQ(bounded.out, "");
  EXPECT_FALSE(bounded.timedOut);
}

TEST_F(ProcessTest, StartFailuresComeBackAsStartErrors) {
  std::string notExecutable = dir_ + "/plain";
  // A script with read and write permission but no execute bit, so exec fails with EACCES.
  std::ofstream(notExecutable) << "#!/bin/sh\n";
  fs::permissions(notExecutable, fs::perms::owner_read | fs::perms::owner_write);
  std::string noFormat = dir_ + "/garbage";
  // The file has every owner bit, but its content is neither an executable nor a #! script, which
  // gives the exec format error.
  std::ofstream(noFormat) << "\x7f\x01 neither a program nor a script";
  fs::permissions(noFormat, fs::perms::owner_all);

  struct Case {
    const char* name;
    std::string path;
    std::string workDir;
    std::string wantInText;
  };
  // Each expectation is a substring: the errno text after the path, "chdir " before the missing
  // work directory, or just the quoted name for a failed PATH lookup.
  const Case cases[] = {
      {"missing file", dir_ + "/missing", "", dir_ + "/missing: No such file or directory"},
      {"not executable", notExecutable, "", notExecutable + ": Permission denied"},
      {"a directory", dir_, "", dir_ + ": Permission denied"},
      {"unknown format", noFormat, "", noFormat + ": Exec format error"},
      {"missing work dir", "/bin/sh", dir_ + "/gone",
       "chdir " + dir_ + "/gone: No such file or directory"},
      {"not in PATH", "no-such-tool-anywhere", "", "\"no-such-tool-anywhere\""},
      {"empty path", "", "", "empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessResult run = RunProcess(c.path, {}, c.workDir);
    ASSERT_TRUE(run.startError);
    EXPECT_NE(run.startError.Text().find(c.wantInText), std::string::npos) << run.startError.Text();
  }
  // A child whose exec failed was reaped all the same.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(ProcessTest, ChildGetsArgumentsVerbatimEmptyInputAndTheWorkingDirectory) {
  std::string tool =
      Script("echoer", "pwd; for a in \"$@\"; do echo \"[$a]\"; done; cat; echo done");
  fs::create_directory(dir_ + "/work");
  // No shell sees these arguments, so the empty one, $HOME and * reach the script unexpanded; cat
  // reads /dev/null and ends at once instead of waiting.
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
  ProcessResult relative;
  {
    // Changes this process's working directory until the end of the block, so the relative run
    // must happen inside it; the bool tells whether the change took effect.
    const testing::ScopedWorkingDir inDir(dir_);
    ASSERT_TRUE(inDir);
    // The child runs in /, yet tools/here means the caller's dir_/tools/here.
    relative = RunProcess("tools/here", {}, "/");
  }
  ASSERT_FALSE(relative.startError) << relative.startError.Text();
  EXPECT_EQ(relative.out, "ran in /\n");
}

TEST_F(ProcessTest, ChildInheritsNoDescriptorAndNoSignalState) {
  // A descriptor opened without close-on-exec, as a careless library might.
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  // Moved to 100 so the probe can check a known number; dup2 leaves the new descriptor without
  // close-on-exec.
  ASSERT_EQ(::dup2(leaked, 100), 100);
  ::close(leaked);
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  // An ignored disposition and a blocked mask both survive exec, so the child sees them unless the
  // start resets them.
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
  sigset_t blocked, previousMask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &previousMask), 0);

  // With SIGPIPE still ignored, `yes` would complain of a broken pipe on standard error.
  ProcessResult run = RunProcess("sh",
                                 {"-c",
                                  "test -e /proc/self/fd/100 && echo leaked; yes | head -n 1; "
                                  "sed -n 's/^SigBlk:[[:space:]]*//p' /proc/self/status"},
                                 "");
  ::pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
  ::sigaction(SIGPIPE, &previous, nullptr);
  ::close(100);
  ASSERT_FALSE(run.startError) << run.startError.Text();
  // With SIGPIPE at its default, yes dies silently once head exits; sixteen zero hex digits in
  // SigBlk mean an empty blocked mask.
  EXPECT_EQ(run.out, "y\n0000000000000000\n");
  EXPECT_EQ(run.err, "");
}

TEST_F(ProcessTest, ConcurrentRunsKeepTheirOwnOutput) {
  std::string tool = Script("token", "echo \"$1\"; echo \"$1\" >&2; exit $2");
  // One vector per thread needs no lock; the jthreads join when the block ends, before the vectors
  // are checked.
  std::vector<std::string> failures[8];
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 5; ++i) {
          std::string token = std::to_string(t) + "-" + std::to_string(i);
          // The token differs in every run and the exit status differs per thread, so output or a
          // status that crossed between runs shows up as a mismatch.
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

TEST_F(ProcessTest, ChildrenDieWithTheProcessThatStartedThem) {
  ExpectInOwnProcess([this]() -> std::string {
    // The sleeper, orphaned, is handed to us, so we can see how it ended.
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return "cannot become a subreaper";
    std::string pidFile = dir_ + "/sleeper";
    // The forked process blocks in RunProcess until the sleeper ends; killing it with SIGKILL ends
    // the thread that started the sleeper.
    pid_t service = ::fork();
    if (service == 0) {
      (void)RunProcess("/bin/sh", SleeperArgs(pidFile), "");
      std::_Exit(0);
    }
    if (service < 0) return "fork failed";
    // Awaited before the kill, so the sleeper surely runs before its starter dies.
    pid_t sleeper = AwaitPid(pidFile);
    ::kill(service, SIGKILL);
    ::waitpid(service, nullptr, 0);
    if (sleeper < 0) return "the sleeper never started";
    int status = 0;
    // If the sleeper survives the polling bound, it is killed here so that it does not linger
    // after the scenario.
    if (!WaitUntil([&] { return ::waitpid(sleeper, &status, WNOHANG) == sleeper; })) {
      ::kill(sleeper, SIGKILL);
      return "the sleeper outlived the process that started it";
    }
    if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL) return "the sleeper was not killed";
    return "";
  });
}

TEST_F(ProcessTest, TerminateChildrenEndsRunningChildrenAndRefusesNewOnes) {
  ExpectInOwnProcess([this]() -> std::string {
    std::string pidFile = dir_ + "/sleeper";
    ProcessResult running;
    // The runner blocks in RunProcess while this thread calls TerminateChildren; after join,
    // running holds the killed sleeper's result.
    std::thread runner([&] { running = RunProcess("/bin/sh", SleeperArgs(pidFile), ""); });
    bool started = AwaitPid(pidFile) > 0;
    TerminateChildren();
    runner.join();
    if (!started) return "the sleeper never started";
    if (running.startError) return "start error: " + running.startError.Text();
    if (ExitText(running) != "signal: killed") return "sleeper ended with " + ExitText(running);

    TerminateChildren();  // a second call changes nothing
    // The name missing from PATH still gets the stop error, so the refusal comes before any
    // lookup.
    for (const char* program : {"/bin/true", "no-such-tool-anywhere"}) {
      ProcessResult later = RunProcess(program, {}, "");
      if (later.startError.Text() != "stopping: no new processes") {
        return std::string(program) + " after the stop: " + later.startError.Text();
      }
    }
    return "";
  });
}

// Each mode of standard output, as the child itself sees its descriptor 1: what it points at,
// whether a write there succeeds (141: killed by SIGPIPE), and where the bytes go.
TEST_F(ProcessTest, StandardOutputModesBehaveAsNamed) {
  // The probe reports its descriptor 1 on standard error. The inner sh's own messages go to
  // /dev/null so that they stay out of errText, and $? shows whether the write succeeded.
  const std::string tool =
      Script("probe",
             "echo \"fd1=$(readlink /proc/$$/fd/1)\" >&2; sh -c 'echo written' 2>/dev/null;"
             " echo \"status=$?\" >&2");
  const std::string file = dir_ + "/given";
  // Opened close-on-exec, yet the kDescriptor case must still hand it to the child as descriptor
  // 1; outFd is passed in every case, though only kDescriptor uses it.
  UniqueFd given(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  ASSERT_TRUE(given);
  struct Case {
    const char* name;
    Stdio out;
    std::string fd1;  // the start of its link
    bool writes;
    std::string read;  // what Read collected from standard output
  };
  // For kClosed, readlink finds no descriptor 1 and prints nothing after "fd1=".
  const Case cases[] = {
      {"pipe", Stdio::kPipe, "pipe:", true, "written\n"},
      {"pipe never read", Stdio::kPipeNeverRead, "pipe:", true, ""},
      {"pipe reader closed", Stdio::kPipeReaderClosed, "pipe:", false, ""},
      {"null", Stdio::kNull, "/dev/null", true, ""},
      {"closed", Stdio::kClosed, "", false, ""},
      {"descriptor", Stdio::kDescriptor, file, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [child, err] = ChildProcess::Start({.program = tool, .out = c.out, .outFd = given.Get()});
    ASSERT_FALSE(err) << err.Text();
    std::string out, errText;
    // Reads until every kPipe pipe reaches its end; when out is not kPipe, only standard error is
    // read.
    while (child.Reading())
      ASSERT_FALSE(child.Read(std::chrono::milliseconds(-1), out, errText).second);
    auto [status, waitErr] = child.WaitFor(std::chrono::milliseconds(-1));
    ASSERT_FALSE(waitErr) << waitErr.Text();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_THAT(errText, ::testing::StartsWith("fd1=" + c.fd1));
    ASSERT_THAT(errText, ::testing::HasSubstr("status="));
    EXPECT_EQ(errText.find("status=0\n") != std::string::npos, c.writes) << errText;
    EXPECT_EQ(out, c.read);
  }
  // Only the kDescriptor case writes into the given file, so it holds exactly one "written\n".
  std::ifstream written(file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), "written\n");
}

TEST_F(ProcessTest, ChildProcessStartFailuresAreErrors) {
  struct Case {
    const char* name;
    ChildOptions options;
    std::string wantInText;
  };
  // Standard input cannot be a pipe, and kDescriptor with errFd left at -1 names no descriptor;
  // both fail before any child exists.
  const Case cases[] = {
      {"missing program", {.program = dir_ + "/missing"}, "No such file or directory"},
      {"input from a pipe", {.program = "/bin/true", .in = Stdio::kPipe}, "standard input"},
      {"no descriptor given", {.program = "/bin/true", .err = Stdio::kDescriptor}, "descriptor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [child, err] = ChildProcess::Start(c.options);
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Text(), ::testing::HasSubstr(c.wantInText));
    // After a failed start the returned object is empty, like a default-constructed ChildProcess.
    EXPECT_EQ(child.Pid(), -1);
  }
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "a failed start left a child behind";
}

TEST_F(ProcessTest, ChildProcessGetsTheEnvironmentGiven) {
  auto [child, err] = ChildProcess::Start(
      {.program = "/bin/sh", .args = {"-c", "echo \"$ONLY|${HOME-unset}\""}, .env = {{"ONLY=1"}}});
  ASSERT_FALSE(err) << err.Text();
  std::string out, errText;
  while (child.Reading())
    ASSERT_FALSE(child.Read(std::chrono::milliseconds(-1), out, errText).second);
  EXPECT_EQ(out, "1|unset\n");
}

// A child that leads its group takes everything it started along when it is killed, whether by
// Kill or by its ChildProcess going away; either way it is reaped.
TEST_F(ProcessTest, ChildProcessKillEndsTheWholeGroup) {
  const std::string pidFile = dir_ + "/sleeper";
  const std::string grandchild = dir_ + "/grandchild";
  auto gone = [](pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string number, name, state;
    return !(stat >> number >> name >> state) || state == "Z";
  };
  for (bool byDestructor : {false, true}) {
    SCOPED_TRACE(byDestructor ? "object gone" : "Kill");
    fs::remove(pidFile);
    fs::remove(grandchild);
    pid_t started = -1, child = -1;
    {
      std::vector<std::string> args = SleeperArgs(pidFile);
      // args[1] is the -c script; the prepended part starts a background sleep in the same process
      // group and records its pid before the shell execs into sleep 30.
      args[1] = "sleep 30 & echo $! > " + grandchild + "; " + args[1];
      auto [process, err] =
          ChildProcess::Start({.program = "/bin/sh", .args = args, .out = Stdio::kNull});
      ASSERT_FALSE(err) << err.Text();
      child = AwaitPid(pidFile);
      ASSERT_EQ(child, process.Pid());
      ASSERT_TRUE(std::ifstream(grandchild) >> started);
      auto [running, tryErr] = process.TryWait();
      EXPECT_FALSE(tryErr);
      EXPECT_FALSE(running.has_value());
      if (!byDestructor) {
        // SIGTERM goes to the whole group, and the child's status shows that signal.
        process.Kill(SIGTERM);
        auto [status, waitErr] = process.WaitFor(std::chrono::milliseconds(-1));
        ASSERT_FALSE(waitErr) << waitErr.Text();
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM);
      }
    }
    // -1 means the child was already reaped, by WaitFor or by the destructor.
    EXPECT_EQ(::waitpid(child, nullptr, WNOHANG), -1) << "the child was not reaped";
    // The background sleep was reparented when the shell died; it must be gone or a zombie
    // awaiting its new parent.
    EXPECT_TRUE(WaitUntil([&] { return gone(started); })) << "what it started runs on";
  }
}

}  // namespace
}  // namespace platform
