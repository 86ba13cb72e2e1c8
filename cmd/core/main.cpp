#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "app/global.h"
#include "app/task/clean_stop.h"
#include "app/task/file_plan.h"
#include "app/task/task_manager.h"
#include "app/util/file.h"
#include "app/util/util.h"
#include "cmd/core/core.h"
#include "platform/dir_lock.h"
#include "platform/flag.h"
#include "platform/http/router.h"
#include "platform/log.h"

namespace plog = platform::log;

namespace {

// A parent may start us with standard input, output or error closed. Left closed, the next
// socket would take that number and log lines would go to a client: /dev/null holds the place.
void holdStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1) continue;
    int null = open("/dev/null", O_RDWR);
    if (null >= 0 && null != fd) {
      dup2(null, fd);
      close(null);
    }
  }
}

// How far malloc grows a heap beyond the request at hand, and the size from which a block gets a
// mapping of its own (see main).
constexpr int kHeapPad = 64 << 20;
constexpr int kOwnMappingFrom = 32 << 20;

// The cache folder's own sub-folders; the task unit makes them again when they go missing.
constexpr const char* kCacheFolders[] = {"backup", "thumbnail", "plans"};

// The cache folder holds copies of the user's pictures: nobody else may list or read it. Folders
// an earlier version made with wider modes are narrowed. The working folder, when it serves as
// the cache folder, is the user's own and keeps its mode.
void makeCachePrivate(const std::string& cacheDir) {
  std::vector<std::string> folders;
  if (!cacheDir.empty()) folders.push_back(cacheDir);
  for (const char* name : kCacheFolders) {
    const std::string folder = util::JoinPath(cacheDir, name);
    if (Error err = util::MkdirAllPrivate(folder)) {
      plog::Fatal("cannot make a cache folder", {{"folder", folder}, {"err", err.Text()}});
    }
    folders.push_back(folder);
  }
  for (const std::string& folder : folders) {
    // A file system without modes (exFAT) refuses: the service still works there.
    if (::chmod(folder.c_str(), 0700) != 0) {
      const Error err = Error::FromErrno(errno, "chmod", folder);
      plog::Warn("cannot make a cache folder private", {{"folder", folder}, {"err", err.Text()}});
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  holdStandardDescriptors();
  // A reader that closes our standard output must cost us its lines, not the process: writes
  // then fail with EPIPE instead of raising the signal (sockets already send with MSG_NOSIGNAL).
  signal(SIGPIPE, SIG_IGN);
  // Each connection thread allocates from a heap of its own, which glibc otherwise grows a page
  // or so at a time, one mprotect call each: registering 100,000 files made tens of thousands,
  // over a quarter of the Include's time. With this pad a heap is made writable whole when it is
  // made (64 MiB, its reserved size); pages nobody touches still cost no memory.
  mallopt(M_TOP_PAD, kHeapPad);
  // The pad turns off glibc's own raising of this threshold, which keeps buffers that come and go
  // (a batch of found files, an answer) in the heap for reuse rather than fresh pages each time.
  mallopt(M_MMAP_THRESHOLD, kOwnMappingFrom);

  // Logging first: everything after may log. The logger writes to standard output already.
  const char* debugEnv = std::getenv("vek_debug");
  if (debugEnv != nullptr && debugEnv[0] != '\0') global::Debug = true;
  if (global::Debug) {
    plog::SetLevel(plog::Level::kDebug);
  } else {
    plog::SetLevel(plog::Level::kInfo);
    platform::http::SetReleaseMode(true);
  }

  platform::flag::FlagSet flags(argc > 0 ? argv[0] : "core");
  int64_t* port = flags.Int("port", 8080, "server port");
  std::string* binDir = flags.String("binDir", "", "dir for image processing executables");
  std::string* cacheDir = flags.String("cacheDir", "", "dir for image backup and thumbnails");
  platform::flag::ParseOrExit(flags, argc, argv);
  const task::Dirs dirs{*binDir, *cacheDir};

  // One service per cache folder, before anything in it is read or changed: recovery deletes
  // files that a live service's compressions still use. Held until the process ends.
  const std::string cacheFolder = dirs.CacheDir.empty() ? "." : dirs.CacheDir;
  if (Error err = util::MkdirAllPrivate(cacheFolder)) {
    plog::Fatal("cannot make the cache folder", {{"folder", cacheFolder}, {"err", err.Text()}});
  }
  auto [cacheLock, holderPid, lockErr] = platform::LockDir(cacheFolder);
  if (lockErr == platform::ErrDirLocked) {
    plog::Fatal("cache folder in use by another service",
                {{"folder", cacheFolder}, {"pid", holderPid.empty() ? "unknown" : holderPid}});
  }
  if (lockErr) {
    plog::Fatal("cannot lock the cache folder", {{"folder", cacheFolder}, {"err", lockErr.Text()}});
  }
  makeCachePrivate(dirs.CacheDir);

  // Before serving: what a killed run left half done is put in order first.
  task::RecoverFilePlans(dirs.CacheDir);
  // Never destroyed: its loop and workers run for the life of the process.
  task::taskManager& manager =
      *new task::taskManager(dirs, task::parallelism(std::thread::hardware_concurrency()));
  task::StopCleanlyOnSignals(manager);

  // Beside the server start, as the front end only reads these lines for diagnosis. Ends after
  // five lines; detached because the process never joins anything before it exits.
  std::thread([portValue = *port, dirs] {
    plog::Info(std::string("Debug: ") + (global::Debug ? "true" : "false"));
    plog::Info("CacheDir: " + dirs.CacheDir);
    plog::Info("BinDir: " + dirs.BinDir);
    plog::Info("Server Starting...");
    plog::Info("port=" + std::to_string(portValue));
  }).detach();

  Error err = core::startServer("127.0.0.1:" + std::to_string(*port), manager, dirs);
  plog::Fatal(err.Text());
}
