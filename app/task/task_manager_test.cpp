#include "app/task/task_manager.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/img/testing/encoders.h"
#include "app/img/testing/jpeg.h"
#include "app/img/testing/tool_folder.h"
#include "platform/testing/files.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/scratch_dir.h"

namespace task {
namespace {

namespace fs = std::filesystem;
using platform::testing::ReadBytes;
using platform::testing::ScratchDir;
using util::testing::EncoderDir;
using namespace std::chrono_literals;

// A JPEG the encoder makes smaller: flat quadrants stored at quality 100.
std::vector<uint8_t> bigJpeg() {
  return util::testing::EncodeJpeg(util::testing::Quadrants(64, 48), {.quality = 100});
}

Options optionsFor(std::string outputDir = "") {
  auto options = std::make_shared<CompressOptions>();
  options->set_output_dir(std::move(outputDir));
  return options;
}

// Every callback of a manager, in the order they arrived, as "start a.jpg", "ok a.jpg" or
// "fail a.jpg TEXT"; a test waits for the compressions it expects to end. Declared before the
// manager, which may call it until it is destroyed, and attached before the first Compress.
class Events {
 public:
  // hold, if given, runs in every start callback after the event is recorded: it can keep a
  // worker, and with it a slot, busy.
  void attach(
      taskManager& manager, std::function<void(const TaskImage&)> hold = [](const TaskImage&) {}) {
    manager.OnCompressStart = [this, hold](const taskManager::Image& image) {
      add("start", *image, "");
      hold(*image);
    };
    manager.OnCompressSuccess = [this](const taskManager::Image& image) { add("ok", *image, ""); };
    manager.OnCompressFailed = [this](const taskManager::Image& image, const Error& err) {
      add("fail", *image, " " + err.Text());
    };
  }

  // The events once `count` compressions have ended (a minute at most).
  std::vector<std::string> waitEnded(size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 60s, [&] { return ended_ >= count; });
    EXPECT_GE(ended_, count) << "compressions still running";
    return log_;
  }

  // The events once `count` compressions have succeeded (a minute at most).
  std::vector<std::string> waitSucceeded(size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 60s, [&] { return succeeded_ >= count; });
    EXPECT_GE(succeeded_, count) << "compressions still running";
    return log_;
  }

 private:
  void add(const char* what, const TaskImage& image, const std::string& detail) {
    std::scoped_lock lock(mutex_);
    log_.push_back(std::string(what) + " " + fs::path(image.Path).filename().string() + detail);
    if (std::string(what) != "start") ++ended_;
    if (std::string(what) == "ok") ++succeeded_;
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> log_;
  size_t ended_ = 0;
  size_t succeeded_ = 0;
};

// Holds back whoever waits on opened() until the test opens it, at the latest when the gate goes,
// so that a failed test cannot leave a worker waiting forever.
class Gate {
 public:
  ~Gate() {
    if (!isOpen_) open();
  }
  std::shared_future<void> opened() const { return opened_; }
  void open() {
    isOpen_ = true;
    promise_.set_value();
  }

 private:
  bool isOpen_ = false;
  std::promise<void> promise_;
  std::shared_future<void> opened_ = promise_.get_future().share();
};

// A tool directory whose JPEG encoder, once started, waits until the test opens it and then runs
// the real one: a compression can be caught while it holds its record. The other tools are the
// real ones. Declared after the manager, so that it opens before the manager waits for its
// workers.
class GatedTools {
 public:
  ~GatedTools() { open(); }
  explicit GatedTools(const fs::path& dir) : dir_(dir), tools_(dir) {
    EXPECT_EQ(tools_.LinkReal(), "");
    tools_.Fake("cjpeg-mod", ": > '" + (dir_ / "started").string() + "'\n" + "while [ ! -e '" +
                                 (dir_ / "open").string() +
                                 "' ]; do sleep 0.01; done\nexec \"$REAL\" \"$@\"");
  }
  std::string dir() const { return dir_.string(); }
  // Waits (a minute at most) until an encoder has started.
  bool waitStarted() const {
    for (int i = 0; i < 6000 && !fs::exists(dir_ / "started"); ++i)
      std::this_thread::sleep_for(10ms);
    return fs::exists(dir_ / "started");
  }
  void open() const { std::ofstream(dir_ / "open").close(); }
  // Holds the next encoder again.
  void close() const {
    fs::remove(dir_ / "open");
    fs::remove(dir_ / "started");
  }

 private:
  fs::path dir_;
  util::testing::ToolFolder tools_;
};

// Takes every name Include sends until the channel is closed.
class NameCollector {
 public:
  NameCollector()
      : thread_([this] {
          while (auto name = channel.Receive()) names_.push_back(*name);
        }) {}
  std::vector<std::string> finish() {
    channel.Close();
    thread_.join();
    return names_;
  }
  platform::Chan<std::string> channel;

 private:
  std::vector<std::string> names_;
  std::thread thread_;
};

std::vector<std::string> pathsOf(const std::vector<taskManager::Image>& images) {
  std::vector<std::string> paths;
  for (const auto& image : images) paths.push_back(image->Path);
  return paths;
}

// A scratch folder for images, with the cache directory inside it.
class Folder {
 public:
  std::string put(const std::string& name, const std::vector<uint8_t>& bytes) {
    return scratch_.write(name, bytes);
  }
  std::string root() const { return scratch_.path().string(); }
  Dirs dirs(std::string binDir = EncoderDir()) const {
    return Dirs{std::move(binDir), (scratch_.path() / "cache").string()};
  }
  size_t filesIn(const std::string& cacheFolder) const {
    fs::path folder = scratch_.path() / "cache" / cacheFolder;
    if (!fs::exists(folder)) return 0;
    return std::distance(fs::directory_iterator(folder), fs::directory_iterator());
  }

 private:
  ScratchDir scratch_{"task_manager_test"};
};

// One record whose compression is under way, held inside its encoder until tools.open(). The
// members go in reverse order: the encoder is let go before the manager waits for its worker.
struct CompressionInFlight {
  explicit CompressionInFlight(const std::string& name) : path(folder.put(name, bigJpeg())) {
    events.attach(manager);
    image = manager.Include(nullptr, {path}).at(0);
    manager.Compress({image->ID}, optionsFor());
    started = tools.waitStarted();
  }

  Folder folder;
  const std::string path;
  Events events;
  taskManager manager{folder.dirs(folder.root() + "/tools"), 1};
  GatedTools tools{folder.root() + "/tools"};
  taskManager::Image image;
  bool started = false;
};

TEST(Parallelism, LeavesOneProcessorButRunsAtLeastOne) {
  const std::pair<unsigned, int> cases[] = {{0, 1}, {1, 1}, {2, 1}, {3, 2}, {8, 7}};
  for (auto [processors, want] : cases) EXPECT_EQ(parallelism(processors), want) << processors;
}

TEST(TaskManager, IncludeRegistersEachFileOnceInPathOrderAndAnnouncesEveryFind) {
  Folder folder;
  folder.put("b.jpg", {1});
  folder.put("a/c.png", {1});
  folder.put("a/d.gif", {1});
  folder.put("a/notes.txt", {1});
  const std::string root = folder.root();
  taskManager manager(folder.dirs(), 1);

  // A folder inside the root, the root and one of its files: six finds of three files.
  NameCollector first;
  auto images = manager.Include(&first.channel, {root + "/a", root, root + "/b.jpg"});
  EXPECT_EQ(first.finish().size(), 6u);
  EXPECT_EQ(pathsOf(images),
            (std::vector<std::string>{root + "/a/c.png", root + "/a/d.gif", root + "/b.jpg"}));
  for (size_t i = 1; i < images.size(); ++i) EXPECT_GT(images[i]->ID, images[i - 1]->ID);
  for (const auto& image : images) {
    EXPECT_EQ(manager.GetImage(image->ID), image);
    EXPECT_EQ(image->OriginalSize, 1);
  }

  NameCollector again;
  EXPECT_TRUE(manager.Include(&again.channel, {root}).empty());
  EXPECT_EQ(again.finish(), (std::vector<std::string>{"c.png", "d.gif", "b.jpg"}));
  EXPECT_TRUE(manager.Include(nullptr, {root + "/missing"}).empty());
}

TEST(TaskManager, RemoveForgetsTheRecordAndItsCacheFilesButKeepsTheResult) {
  Folder folder;
  const std::string path = folder.put("photo.jpg", bigJpeg());
  Events events;
  taskManager manager(folder.dirs(), 1);
  events.attach(manager);
  auto image = manager.Include(nullptr, {path}).at(0);
  manager.Compress({image->ID}, optionsFor());
  EXPECT_EQ(events.waitEnded(1), (std::vector<std::string>{"start photo.jpg", "ok photo.jpg"}));
  ASSERT_FALSE(image->ThumbnailImagePath().second);
  ASSERT_EQ(folder.filesIn("backup"), 2u);  // the original and the stamp of its result
  ASSERT_EQ(folder.filesIn("thumbnail"), 1u);
  const auto compressed = ReadBytes(path);

  manager.Remove({image->ID, image->ID, 987654321});
  EXPECT_EQ(manager.GetImage(image->ID), nullptr);
  EXPECT_EQ(folder.filesIn("backup"), 2u);  // the only copy of the original stays
  EXPECT_EQ(folder.filesIn("thumbnail"), 0u);
  EXPECT_EQ(ReadBytes(path), compressed);

  // The same file again is a new record under a new identifier, known for the result it is.
  auto again = manager.Include(nullptr, {path});
  ASSERT_EQ(again.size(), 1u);
  EXPECT_GT(again[0]->ID, image->ID);
  EXPECT_EQ(manager.GetImage(image->ID), nullptr);
  EXPECT_TRUE(again[0]->Snapshot().IsCompressed);
  EXPECT_EQ(again[0]->OriginalSize, static_cast<int64_t>(bigJpeg().size()));
  EXPECT_EQ(manager.Restore({again[0]->ID}), Error());
  EXPECT_EQ(ReadBytes(path), bigJpeg());
  EXPECT_EQ(folder.filesIn("backup"), 0u);
}

TEST(TaskManager, CompressWithoutIdsQueuesEveryRecord) {
  Folder folder;
  folder.put("a.jpg", bigJpeg());
  folder.put("b.jpg", bigJpeg());
  folder.put("c.jpg", {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'});
  Events events;
  taskManager manager(folder.dirs(), 2);
  events.attach(manager);
  ASSERT_EQ(manager.Include(nullptr, {folder.root()}).size(), 3u);

  manager.Compress({}, optionsFor());
  auto log = events.waitEnded(3);
  std::sort(log.begin(), log.end());
  EXPECT_EQ(log,
            (std::vector<std::string>{"fail c.jpg FORMAT_NOT_SUPPORTED", "ok a.jpg", "ok b.jpg",
                                      "start a.jpg", "start b.jpg", "start c.jpg"}));

  manager.Compress({}, optionsFor());
  log = events.waitEnded(6);
  std::vector<std::string> second(log.begin() + 6, log.end());
  std::sort(second.begin(), second.end());
  EXPECT_EQ(second,
            (std::vector<std::string>{
                "fail a.jpg ALREADY_COMPRESSED", "fail b.jpg ALREADY_COMPRESSED",
                "fail c.jpg FORMAT_NOT_SUPPORTED", "start a.jpg", "start b.jpg", "start c.jpg"}));
}

// One slot, held by a.jpg whose start callback waits: b.jpg is popped and waits for the slot,
// the rest wait in the queue, where requests still reach them.
TEST(TaskManager, RequestsReachRecordsThatWaitForASlot) {
  Folder folder;
  for (const char* name : {"a.jpg", "b.jpg", "c.jpg", "d.jpg"}) folder.put(name, bigJpeg());
  const auto original = bigJpeg();
  Events events;
  taskManager manager(folder.dirs(), 1);
  Gate gate;
  events.attach(manager, [opened = gate.opened()](const TaskImage& image) {
    if (fs::path(image.Path).filename() == "a.jpg") opened.wait();
  });
  auto images = manager.Include(nullptr, {folder.root()});
  ASSERT_EQ(images.size(), 4u);
  const auto &b = images[1], &c = images[2], &d = images[3];

  manager.Compress({images[0]->ID}, optionsFor());
  manager.Compress({b->ID}, optionsFor());
  for (int i = 0; i < 6000 && manager.WaitingQueue().Length() > 0; ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(manager.WaitingQueue().Length(), 0u) << "b.jpg was not taken from the queue";

  Options first = optionsFor(), second = optionsFor();
  manager.Compress({c->ID, d->ID}, first);
  manager.Compress({c->ID}, second);  // already waiting: keeps its place, takes the new options
  EXPECT_EQ(manager.WaitingQueue().IndexOf(c.get()), 0);
  EXPECT_EQ(manager.WaitingQueue().IndexOf(d.get()), 1);
  EXPECT_EQ(c->Snapshot().Option, second);

  EXPECT_EQ(manager.Restore({d->ID}), Error());  // waiting, so taken out and never compressed
  EXPECT_EQ(manager.WaitingQueue().IndexOf(d.get()), -1);
  manager.Remove({b->ID});  // already popped, not started: cancelled
  EXPECT_EQ(manager.GetImage(b->ID), nullptr);

  gate.open();
  auto log = events.waitEnded(2);
  EXPECT_EQ(log, (std::vector<std::string>{"start a.jpg", "ok a.jpg", "start c.jpg", "ok c.jpg"}));
  EXPECT_EQ(ReadBytes(b->Path), original);
  EXPECT_EQ(ReadBytes(d->Path), original);
  EXPECT_FALSE(d->Snapshot().IsCompressed);
}

// Requests naming the record that a worker is compressing: Restore, which must undo the result,
// and Remove, after which nothing of the record may act on its file, wait for the compression; the
// others answer while it is held in its encoder and take effect around it.
TEST(TaskManager, RequestsOnARecordUnderCompression) {
  using Image = taskManager::Image;
  using Log = std::vector<std::string>;
  const std::vector<uint8_t> original = bigJpeg();
  struct Case {
    const char* name;
    bool waits;
    std::function<void(taskManager&, const Image&)> request;
    size_t compressions;  // that end
    std::function<void(const Folder&, taskManager&, const Image&, const Log&)> check;
  };
  const Case cases[] = {
      {"restore", true,
       [](taskManager& m, const Image& image) { EXPECT_EQ(m.Restore({image->ID}), Error()); }, 1,
       [&](const Folder& folder, taskManager&, const Image& image, const Log& log) {
         EXPECT_EQ(log, (Log{"start photo.jpg", "ok photo.jpg"}));
         EXPECT_FALSE(image->Snapshot().IsCompressed);
         EXPECT_EQ(ReadBytes(image->Path), original);
         EXPECT_EQ(folder.filesIn("backup"), 0u);
       }},
      {"remove", true,
       [](taskManager& m, const Image& image) {
         ASSERT_FALSE(image->ThumbnailImagePath().second);
         m.Remove({image->ID});
         EXPECT_EQ(m.GetImage(image->ID), nullptr);
       },
       1,
       [&](const Folder& folder, taskManager& m, const Image& image, const Log& log) {
         EXPECT_EQ(log, (Log{"start photo.jpg", "ok photo.jpg"}));
         EXPECT_EQ(m.GetImage(image->ID), nullptr);
         EXPECT_LT(ReadBytes(image->Path).size(), original.size());
         EXPECT_EQ(folder.filesIn("backup"), 2u);     // the only copy of the original, stamped
         EXPECT_EQ(folder.filesIn("thumbnail"), 0u);  // gone before Remove returned
       }},
      {"compress again", false,
       [](taskManager& m, const Image& image) { m.Compress({image->ID}, optionsFor()); }, 2,
       [&](const Folder&, taskManager&, const Image&, const Log& log) {
         EXPECT_EQ(log, (Log{"start photo.jpg", "ok photo.jpg", "start photo.jpg",
                             "fail photo.jpg ALREADY_COMPRESSED"}));
       }},
      {"compress all", false, [](taskManager& m, const Image&) { m.Compress({}, optionsFor()); }, 2,
       [&](const Folder&, taskManager&, const Image&, const Log& log) {
         EXPECT_EQ(log, (Log{"start photo.jpg", "ok photo.jpg", "start photo.jpg",
                             "fail photo.jpg ALREADY_COMPRESSED"}));
       }},
      {"thumbnail and original", false,
       [&](taskManager&, const Image& image) {
         auto [path, err] = image->ThumbnailImagePath();
         EXPECT_FALSE(err);
         EXPECT_TRUE(fs::exists(path));
         auto [file, openErr] = image->OpenOriginal();
         ASSERT_FALSE(openErr);
         EXPECT_EQ(ReadBytes("/proc/self/fd/" + std::to_string(file.Get())), original);
       },
       1,
       [&](const Folder& folder, taskManager&, const Image& image, const Log&) {
         EXPECT_TRUE(image->Snapshot().IsCompressed);
         EXPECT_EQ(folder.filesIn("thumbnail"), 1u);
         auto [file, openErr] = image->OpenOriginal();  // now from the backup
         ASSERT_FALSE(openErr);
         EXPECT_EQ(ReadBytes("/proc/self/fd/" + std::to_string(file.Get())), original);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CompressionInFlight run("photo.jpg");
    ASSERT_TRUE(run.started);
    auto request = std::async(std::launch::async, [&] { c.request(run.manager, run.image); });
    if (c.waits) {
      EXPECT_EQ(request.wait_for(200ms), std::future_status::timeout) << "did not wait";
    } else {
      EXPECT_EQ(request.wait_for(60s), std::future_status::ready) << "waited";
      EXPECT_EQ(run.events.waitEnded(0), (Log{"start photo.jpg"})) << "the encoder was let go";
    }
    run.tools.open();
    ASSERT_EQ(request.wait_for(60s), std::future_status::ready);
    c.check(run.folder, run.manager, run.image, run.events.waitEnded(c.compressions));
  }
}

// While one compression is held in its encoder, every request about other images answers.
TEST(TaskManager, RequestsAboutOtherImagesAnswerWhileACompressionIsHeld) {
  Folder folder;
  const std::string held = folder.put("held.jpg", bigJpeg());
  const std::string done = folder.put("done.jpg", bigJpeg());
  const std::string other = folder.put("other.jpg", bigJpeg());
  using Image = taskManager::Image;
  Events events;
  taskManager manager{folder.dirs(folder.root() + "/tools"), 1};
  GatedTools tools{folder.root() + "/tools"};
  events.attach(manager);
  auto images = manager.Include(nullptr, {held, done, other});
  ASSERT_EQ(images.size(), 3u);
  // Numbered in path order.
  const Image doneImage = images[0], heldImage = images[1], otherImage = images[2];
  tools.open();  // done.jpg is compressed before the gate closes again
  manager.Compress({doneImage->ID}, optionsFor());
  ASSERT_EQ(events.waitEnded(1), (std::vector<std::string>{"start done.jpg", "ok done.jpg"}));
  tools.close();
  manager.Compress({heldImage->ID}, optionsFor());
  ASSERT_TRUE(tools.waitStarted());
  folder.put("more/a.jpg", bigJpeg());

  using Request = std::pair<const char*, std::function<void()>>;
  // "compress all" first: it names the held record too, and must not keep the registry while it
  // waits for that.
  const Request requests[] = {
      {"compress all", [&] { manager.Compress({}, optionsFor()); }},
      {"thumbnail of the held one", [&] { EXPECT_FALSE(heldImage->ThumbnailImagePath().second); }},
      {"lookup", [&] { EXPECT_EQ(manager.GetImage(heldImage->ID), heldImage); }},
      {"thumbnail of another", [&] { EXPECT_FALSE(otherImage->ThumbnailImagePath().second); }},
      {"original of another", [&] { EXPECT_FALSE(otherImage->OpenOriginal().second); }},
      {"compressed of another", [&] { EXPECT_TRUE(doneImage->Snapshot().IsCompressed); }},
      {"include",
       [&] { EXPECT_EQ(manager.Include(nullptr, {folder.root() + "/more"}).size(), 1u); }},
      {"restore another", [&] { EXPECT_EQ(manager.Restore({doneImage->ID}), Error()); }},
      {"compress another", [&] { manager.Compress({otherImage->ID}, optionsFor()); }},
      {"remove another", [&] { manager.Remove({otherImage->ID}); }},
  };
  for (const auto& [name, request] : requests) {
    SCOPED_TRACE(name);
    auto answer = std::async(std::launch::async, request);
    EXPECT_EQ(answer.wait_for(60s), std::future_status::ready);
  }
  EXPECT_EQ(ReadBytes(done), bigJpeg());  // restored while the other compression was held
  EXPECT_EQ(manager.GetImage(otherImage->ID), nullptr);
  tools.open();
  // The loop had taken done.jpg from "compress all" and waited for the slot with it, so it is
  // compressed again; other.jpg was taken out of the queue by Remove. The held record took
  // "compress all" once its compression had ended.
  EXPECT_EQ(events.waitEnded(4),
            (std::vector<std::string>{"start done.jpg", "ok done.jpg", "start held.jpg",
                                      "ok held.jpg", "start done.jpg", "ok done.jpg",
                                      "start held.jpg", "fail held.jpg ALREADY_COMPRESSED"}));
}

TEST(TaskManager, IncludeAndLookupsGoOnWhileACompressionRuns) {
  CompressionInFlight run("busy/photo.jpg");
  ASSERT_TRUE(run.started);
  run.folder.put("more/a.png", {1});
  auto include = std::async(std::launch::async, [&] {
    NameCollector names;
    auto images = run.manager.Include(&names.channel, {run.folder.root() + "/more"});
    names.finish();
    return images;
  });
  const auto included = include.wait_for(60s);
  const bool found = run.manager.GetImage(run.image->ID) == run.image;
  run.tools.open();
  ASSERT_EQ(included, std::future_status::ready) << "Include waited for the compression";
  EXPECT_TRUE(found);
  EXPECT_EQ(include.get().size(), 1u);
  EXPECT_EQ(run.events.waitEnded(1), (std::vector<std::string>{"start photo.jpg", "ok photo.jpg"}));
}

// Many records compressed by several workers while other threads ask for thumbnails, queue the
// records again and look them up. Afterwards every original comes back whole.
TEST(TaskManager, ManyRecordsUnderConcurrentRequests) {
  Folder folder;
  const auto jpeg = bigJpeg();
  constexpr size_t kCount = 24;
  for (size_t i = 0; i < kCount; ++i) folder.put("img" + std::to_string(i) + ".jpg", jpeg);
  Events events;
  auto manager = std::make_unique<taskManager>(folder.dirs(), 3);
  events.attach(*manager);
  auto images = manager->Include(nullptr, {folder.root()});
  ASSERT_EQ(images.size(), kCount);

  std::vector<std::thread> requests;
  requests.emplace_back([&] { manager->Compress({}, optionsFor()); });
  requests.emplace_back([&] {
    for (const auto& image : images) EXPECT_FALSE(image->ThumbnailImagePath().second);
  });
  requests.emplace_back([&] {
    for (const auto& image : images) {
      manager->Compress({image->ID}, optionsFor());
      EXPECT_EQ(manager->GetImage(image->ID), image);
      (void)image->Snapshot();
    }
  });
  for (auto& thread : requests) thread.join();
  events.waitSucceeded(kCount);
  manager.reset();  // waits for the compressions still running and drops the queued ones

  for (const auto& event : events.waitEnded(0)) {
    EXPECT_TRUE(!event.starts_with("fail ") || event.ends_with(" ALREADY_COMPRESSED")) << event;
  }
  for (const auto& image : images) {
    EXPECT_TRUE(image->Snapshot().IsCompressed);
    EXPECT_FALSE(image->Restore());
    EXPECT_EQ(ReadBytes(image->Path), jpeg) << image->Path;
  }
  EXPECT_EQ(folder.filesIn("backup"), 0u);
  EXPECT_EQ(folder.filesIn("thumbnail"), kCount);
}

// One file is one record however its path is spelled: the spellings below all name the file
// registered first, so including them registers nothing.
TEST(TaskManager, IncludeRegistersAFileOnceHoweverItIsSpelled) {
  Folder folder;
  const std::string path = folder.put("p/a.jpg", bigJpeg());
  const std::string root = folder.root();
  fs::create_directory_symlink(root + "/p", root + "/q");
  fs::create_directories(root + "/links");
  fs::create_symlink("../p/a.jpg", root + "/links/l.jpg");
  const std::string cwd = fs::current_path().string();
  taskManager manager(folder.dirs(), 1);
  // Registered clean and absolute, whatever the first spelling was.
  auto first = manager.Include(nullptr, {fs::relative(root + "/p/../p/./a.jpg", cwd).string()});
  ASSERT_EQ(pathsOf(first), std::vector<std::string>{path});

  const std::pair<const char*, std::string> spellings[] = {
      {"the folder", root + "/p"},
      {"a dot", root + "/p/./a.jpg"},
      {"doubled slashes", root + "//p//a.jpg"},
      {"a step up and back", root + "/p/../p/a.jpg"},
      {"relative", fs::relative(path, cwd).string()},
      {"through a linked folder", root + "/q/a.jpg"},
      {"a link to the file, in a folder", root + "/links"},
      {"a link to the file", root + "/links/l.jpg"},
  };
  for (const auto& [name, spelling] : spellings) {
    SCOPED_TRACE(name);
    EXPECT_THAT(pathsOf(manager.Include(nullptr, {spelling})), ::testing::IsEmpty());
  }
  // And in one call, the first spelling in path order wins.
  taskManager fresh(folder.dirs(), 1);
  EXPECT_EQ(pathsOf(fresh.Include(nullptr, {root + "/q", root + "/links", root + "/p/a.jpg"})),
            std::vector<std::string>{root + "/links/l.jpg"});
}

// An in-place result is a new file at the record's path: another spelling of it still meets the
// record, so it is never registered, and compressed, a second time.
TEST(TaskManager, AnInPlaceResultIsStillTheRecordsFileUnderAnotherSpelling) {
  Folder folder;
  const std::string path = folder.put("p/a.jpg", bigJpeg());
  fs::create_directory_symlink(folder.root() + "/p", folder.root() + "/q");
  Events events;
  taskManager manager(folder.dirs(), 1);
  events.attach(manager);
  auto image = manager.Include(nullptr, {path}).at(0);
  manager.Compress({image->ID}, optionsFor());
  ASSERT_EQ(events.waitEnded(1).back(), "ok a.jpg");
  EXPECT_THAT(pathsOf(manager.Include(nullptr, {folder.root() + "/q/a.jpg"})),
              ::testing::IsEmpty());
}

// A link counts as the file it points to (its size); a FIFO or a dangling link is no image.
TEST(TaskManager, IncludeRegistersRegularFilesOnly) {
  Folder folder;
  const std::string target = folder.put("elsewhere/a.jpg", bigJpeg());
  fs::create_directories(folder.root() + "/p");
  fs::create_symlink(target, folder.root() + "/p/link.jpg");
  fs::create_symlink(folder.root() + "/gone.jpg", folder.root() + "/p/dangling.jpg");
  ASSERT_EQ(::mkfifo((folder.root() + "/p/fifo.jpg").c_str(), 0600), 0);
  taskManager manager(folder.dirs(), 1);
  auto images = manager.Include(nullptr, {folder.root() + "/p"});
  ASSERT_EQ(pathsOf(images), std::vector<std::string>{folder.root() + "/p/link.jpg"});
  EXPECT_EQ(images[0]->OriginalSize, static_cast<int64_t>(bigJpeg().size()));
}

// Files are registered while the walk goes on, batch by batch, yet numbered in path order over
// the whole call: also across batches, beside a folder whose name others extend with a byte below
// '/', and for roots given out of order or inside one another.
TEST(TaskManager, IncludeNumbersInPathOrderAcrossBatches) {
  Folder folder;
  const std::string root = folder.root() + "/photos";
  for (std::size_t i = 0; i < util::kMaxFoundBatch + 300; ++i)
    folder.put("photos/a/" + std::to_string(i) + ".jpg", {1});
  for (const char* name : {"photos/a.jpg", "photos/a b/y.png", "photos/a-c.gif", "photos/z.png"})
    folder.put(name, {1});
  const std::vector<std::vector<std::string>> rootLists = {
      {root},
      {root + "/z.png", root + "/a", root + "/a.jpg", root + "/a b", root + "/a-c.gif"},
      {root + "/a", root},
  };
  for (const auto& roots : rootLists) {
    SCOPED_TRACE(roots.front() + " and " + std::to_string(roots.size() - 1) + " more");
    taskManager manager(folder.dirs(), 1);
    auto images = manager.Include(nullptr, roots);
    ASSERT_EQ(images.size(), util::kMaxFoundBatch + 304);
    for (size_t i = 1; i < images.size(); ++i) {
      ASSERT_LT(images[i - 1]->Path, images[i]->Path);
      ASSERT_EQ(images[i]->ID, images[i - 1]->ID + 1);
    }
  }
}

// A Latin-1 name cannot reach a client in a protobuf string: its file, and a folder so named with
// everything in it, is neither announced nor registered, with one log line each showing the bytes;
// the other files of the folder are.
TEST(TaskManager, IncludeSkipsNamesThatAreNotUtf8) {
  Folder folder;
  folder.put("a.jpg", {1});
  folder.put("caf\xE9.jpg", {1});
  folder.put("d\xE9j\xE0/inside.png", {1});
  folder.put("\xC3\xA9t\xC3\xA9.gif", {1});  // UTF-8 is fine
  folder.put("z.png", {1});
  const std::string root = folder.root();
  taskManager manager(folder.dirs(), 1);

  platform::testing::LogCapture log;
  NameCollector names;
  auto images = manager.Include(&names.channel, {root});
  EXPECT_THAT(names.finish(), ::testing::ElementsAre("a.jpg", "z.png", "\xC3\xA9t\xC3\xA9.gif"));
  EXPECT_EQ(pathsOf(images), (std::vector<std::string>{root + "/a.jpg", root + "/z.png",
                                                       root + "/\xC3\xA9t\xC3\xA9.gif"}));
  const std::string text = log.Text();
  EXPECT_THAT(text, ::testing::HasSubstr("path=\"" + root + "/caf\\xe9.jpg\""));
  EXPECT_THAT(text, ::testing::HasSubstr("path=\"" + root + "/d\\xe9j\\xe0\""));
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("inside.png")));
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
}

// A result never takes the place of another registered image's original or result: the later
// compression fails before anything moves, and nothing of the other image is touched, by it or
// by its Restore.
TEST(TaskManager, OutputsNeverTakeAnotherImagesFile) {
  Folder folder;
  const std::string c = folder.put("c/p.jpg", bigJpeg());
  const std::string d = folder.put("d/p.jpg", bigJpeg());
  const std::string e = folder.put("e/p.jpg", bigJpeg());
  fs::create_directories(folder.root() + "/o");
  const std::string o = folder.root() + "/o/p.jpg";
  Events events;
  taskManager manager(folder.dirs(), 1);
  events.attach(manager);
  auto images =
      manager.Include(nullptr, {folder.root() + "/c", folder.root() + "/d", folder.root() + "/e"});
  ASSERT_EQ(images.size(), 3u);
  const auto &imageC = images[0], &imageE = images[2];

  // Onto another registered image's original.
  manager.Compress({imageC->ID}, optionsFor(folder.root() + "/d"));
  EXPECT_EQ(events.waitEnded(1).back(), "fail p.jpg OUTPUT_PATH_TAKEN");
  EXPECT_EQ(ReadBytes(d), bigJpeg());

  // Two images of one name into one folder: the second must not replace the first's result.
  manager.Compress({imageC->ID}, optionsFor(folder.root() + "/o"));
  EXPECT_EQ(events.waitEnded(2).back(), "ok p.jpg");
  const auto resultOfC = ReadBytes(o);
  // A compressed record asked again is refused as such, before its output is looked at.
  manager.Compress({imageC->ID}, optionsFor(folder.root() + "/d"));
  EXPECT_EQ(events.waitEnded(3).back(), "fail p.jpg ALREADY_COMPRESSED");
  manager.Compress({imageE->ID}, optionsFor(folder.root() + "/o"));
  EXPECT_EQ(events.waitEnded(4).back(), "fail p.jpg OUTPUT_PATH_TAKEN");
  EXPECT_EQ(ReadBytes(o), resultOfC);
  // The same folder through a link is the same output.
  fs::create_directory_symlink(folder.root() + "/o", folder.root() + "/link-to-o");
  manager.Compress({imageE->ID}, optionsFor(folder.root() + "/link-to-o"));
  EXPECT_EQ(events.waitEnded(5).back(), "fail p.jpg OUTPUT_PATH_TAKEN");
  EXPECT_EQ(ReadBytes(o), resultOfC);
  EXPECT_EQ(manager.Restore({imageE->ID}), Error());  // not compressed: touches nothing
  EXPECT_EQ(ReadBytes(o), resultOfC);

  // Once the first image's result is gone, the folder is free for the second.
  EXPECT_EQ(manager.Restore({imageC->ID}), Error());
  EXPECT_FALSE(fs::exists(o));
  manager.Compress({imageE->ID}, optionsFor(folder.root() + "/o"));
  EXPECT_EQ(events.waitEnded(6).back(), "ok p.jpg");
  EXPECT_EQ(ReadBytes(c), bigJpeg());
  EXPECT_EQ(ReadBytes(e), bigJpeg());
}

// An Include that runs while a target-size search has its probe file beside the result never
// registers that scratch file, and the original survives both.
TEST(TaskManager, IncludeWhileACompressionRunsNeverRegistersItsScratchFiles) {
  Folder folder;
  const std::string path = folder.put("photos/photo.jpg", bigJpeg());
  const fs::path tools = folder.root() + "/tools";
  util::testing::ToolFolder toolFolder(tools);
  ASSERT_EQ(toolFolder.LinkReal(), "");
  // The encoder waits while it reads a probe of the scale search.
  toolFolder.Fake("cjpeg-mod", "case \"$9\" in *try.jpg)\n  : > '" + (tools / "started").string() +
                                   "'\n  while [ ! -e '" + (tools / "open").string() +
                                   "' ]; do sleep 0.01; done;;\nesac\nexec \"$REAL\" \"$@\"");
  Events events;
  taskManager manager(folder.dirs(tools.string()), 1);
  events.attach(manager);
  auto image = manager.Include(nullptr, {path}).at(0);
  auto options = std::make_shared<CompressOptions>();
  options->set_targetsize(300);
  manager.Compress({image->ID}, options);
  for (int i = 0; i < 6000 && !fs::exists(tools / "started"); ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(tools / "started"));

  std::vector<std::string> during;
  for (const auto& entry : fs::directory_iterator(folder.root() + "/photos"))
    during.push_back(entry.path().filename());
  EXPECT_GT(during.size(), 1u) << "no probe file beside the image";
  NameCollector names;
  auto found = manager.Include(&names.channel, {folder.root() + "/photos"});
  EXPECT_THAT(pathsOf(found), ::testing::IsEmpty());
  EXPECT_GT(names.finish().size(), 1u);  // the probe was met, and announced like any find
  std::ofstream(tools / "open").close();
  events.waitEnded(1);
  const fs::path backup = folder.root() + "/cache/backup/" + cacheFileName(path);
  EXPECT_TRUE(ReadBytes(path) == bigJpeg() || ReadBytes(backup) == bigJpeg());
  std::vector<std::string> after;
  for (const auto& entry : fs::directory_iterator(folder.root() + "/photos"))
    after.push_back(entry.path().filename());
  EXPECT_EQ(after, std::vector<std::string>{"photo.jpg"});
}

// A later run of the service (a new manager on the same cache folder) knows the results it left
// in place: the record starts compressed, a new compression is refused, and Restore brings the
// original's exact bytes back. A file changed since is a new original with a backup of its own.
// A result that kept its original's dates is known all the same.
TEST(TaskManager, ASecondRunKnowsItsOwnResults) {
  const auto changed =
      util::testing::EncodeJpeg(util::testing::Quadrants(80, 60), {.quality = 100});
  struct Case {
    const char* name;
    bool changedBetweenRuns;
    bool keepDates;
  };
  for (const Case& c :
       {Case{"unchanged", false, false}, Case{"changed between the runs", true, false},
        Case{"unchanged, dates kept", false, true}}) {
    SCOPED_TRACE(c.name);
    const bool changedBetweenRuns = c.changedBetweenRuns;
    Folder folder;
    const std::string path = folder.put("photo.jpg", bigJpeg());
    const timespec past[2] = {{1'000'000'000, 5}, {1'100'000'000, 7}};  // access, modification
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), past, 0), 0);
    {
      Events events;
      taskManager first(folder.dirs(), 1);
      events.attach(first);
      auto options = std::make_shared<CompressOptions>();
      options->set_keep_dates(c.keepDates);
      first.Compress({first.Include(nullptr, {path}).at(0)->ID}, options);
      ASSERT_EQ(events.waitEnded(1).back(), "ok photo.jpg");
    }
    if (c.keepDates) {
      struct stat result {};
      ASSERT_EQ(::stat(path.c_str(), &result), 0);
      ASSERT_EQ(result.st_mtim.tv_sec, past[1].tv_sec);
    }
    const auto firstResult = ReadBytes(path);
    if (changedBetweenRuns) platform::testing::WriteFile(path, changed);

    Events events;
    taskManager second(folder.dirs(), 1);
    events.attach(second);
    auto image = second.Include(nullptr, {path}).at(0);
    EXPECT_EQ(image->Snapshot().IsCompressed, !changedBetweenRuns);
    second.Compress({image->ID}, optionsFor());
    if (!changedBetweenRuns) {
      EXPECT_EQ(image->OriginalSize, static_cast<int64_t>(bigJpeg().size()));
      EXPECT_EQ(image->Snapshot().CompressedSize, static_cast<int64_t>(firstResult.size()));
      EXPECT_EQ(events.waitEnded(1).back(), "fail photo.jpg ALREADY_COMPRESSED");
      EXPECT_EQ(second.Restore({image->ID}), Error());
      EXPECT_EQ(ReadBytes(path), bigJpeg());
      EXPECT_EQ(folder.filesIn("backup"), 0u);
    } else {
      EXPECT_EQ(events.waitEnded(1).back(), "ok photo.jpg");
      EXPECT_EQ(folder.filesIn("backup"), 4u);  // two backups, each with its result's stamp
      const std::string first = folder.root() + "/cache/backup/" + cacheFileName(path);
      EXPECT_EQ(ReadBytes(first), bigJpeg());
      EXPECT_EQ(ReadBytes(first + ".2"), changed);
      EXPECT_EQ(second.Restore({image->ID}), Error());
      EXPECT_EQ(ReadBytes(path), changed);
      EXPECT_EQ(ReadBytes(first), bigJpeg());  // untouched: its own result may come back
    }
  }
}

// WebP or AVIF in place frees the original's name; after a restart, including the folder (by
// either spelling) still finds the original through its backup, also when the result kept the
// original's dates, and Restore brings it back.
TEST(TaskManager, AnOriginalBesideItsWebpResultIsFoundAfterARestart) {
  struct Conversion {
    const char* format;
    const char* suffix;
    bool keepDates;
  };
  const Conversion conversions[] = {
      {"webp_lossy", ".webp", false}, {"webp_lossy", ".webp", true}, {"avif_lossy", ".avif", true}};
  for (const Conversion& conversion : conversions) {
    for (const char* spelling : {"folder", "link"}) {
      SCOPED_TRACE(std::string(conversion.format) +
                   (conversion.keepDates ? ", dates kept, " : ", ") + spelling);
      Folder folder;
      const std::string path = folder.put("photos/photo.jpg", bigJpeg());
      const std::string photos = folder.root() + "/photos", link = folder.root() + "/link";
      fs::create_directory_symlink(photos, link);
      const timespec past[2] = {{1'000'000'000, 5}, {1'100'000'000, 7}};  // access, modification
      ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), past, 0), 0);
      auto convertOptions = std::make_shared<CompressOptions>();
      convertOptions->set_format(conversion.format);
      convertOptions->set_keep_dates(conversion.keepDates);
      const Options convert = convertOptions;
      {
        Events events;
        taskManager first(folder.dirs(), 1);
        events.attach(first);
        first.Compress({first.Include(nullptr, {path}).at(0)->ID}, convert);
        ASSERT_EQ(events.waitEnded(1).back(), "ok photo.jpg");
      }
      ASSERT_FALSE(fs::exists(path));
      const std::string resultPath = path + conversion.suffix;
      const auto result = fs::file_size(resultPath);

      taskManager second(folder.dirs(), 1);
      auto images = second.Include(nullptr, {std::string(spelling) == "link" ? link : photos});
      ASSERT_EQ(pathsOf(images), std::vector<std::string>{path});
      EXPECT_TRUE(images[0]->Snapshot().IsCompressed);
      EXPECT_EQ(images[0]->Snapshot().CompressedSize, static_cast<int64_t>(result));
      EXPECT_EQ(images[0]->OriginalSize, static_cast<int64_t>(bigJpeg().size()));
      EXPECT_TRUE(second.Include(nullptr, {photos}).empty());  // one record, however it is reached
      EXPECT_EQ(second.Restore({images[0]->ID}), Error());
      EXPECT_EQ(ReadBytes(path), bigJpeg());
      EXPECT_FALSE(fs::exists(resultPath));
      EXPECT_EQ(folder.filesIn("backup"), 0u);
    }
  }
}

// Remove during a compression, then include the file again: Remove waits for the compression, the
// new record is registered only after it, as the compressed file it finds, and its Restore brings
// the original back; the removed record never acts on the file again.
TEST(TaskManager, IncludeAfterRemoveWaitsForTheRemovedRecordsWork) {
  CompressionInFlight run("photo.jpg");
  ASSERT_TRUE(run.started);
  auto removal = std::async(std::launch::async, [&] { run.manager.Remove({run.image->ID}); });
  ASSERT_EQ(removal.wait_for(200ms), std::future_status::timeout) << "did not wait";
  auto again =
      std::async(std::launch::async, [&] { return run.manager.Include(nullptr, {run.path}); });
  EXPECT_EQ(again.wait_for(200ms), std::future_status::timeout) << "registered too early";
  run.tools.open();
  removal.get();
  auto images = again.get();
  ASSERT_EQ(images.size(), 1u);
  EXPECT_NE(images[0], run.image);
  EXPECT_TRUE(images[0]->Snapshot().IsCompressed);
  EXPECT_EQ(run.manager.Restore({images[0]->ID}), Error());
  EXPECT_EQ(ReadBytes(run.path), bigJpeg());
  EXPECT_EQ(run.folder.filesIn("backup"), 0u);
  // The removed record compresses nothing any more.
  EXPECT_EQ(run.image->Compress(optionsFor()), ErrorRemoved);
  EXPECT_EQ(ReadBytes(run.path), bigJpeg());
}

// A worker whose compression throws still tells the front end how it ended.
TEST(TaskManager, AWorkerThatThrowsStillReportsAFailure) {
  Folder folder;
  const std::string path = folder.put("photo.jpg", bigJpeg());
  Events events;
  taskManager manager(folder.dirs(), 1);
  events.attach(manager, [](const TaskImage&) { throw std::runtime_error("unforeseen"); });
  manager.Compress({manager.Include(nullptr, {path}).at(0)->ID}, optionsFor());
  EXPECT_EQ(events.waitEnded(1), (std::vector<std::string>{
                                     "start photo.jpg", "fail photo.jpg COMPRESS_INTERNAL_ERROR"}));
  EXPECT_EQ(ReadBytes(path), bigJpeg());
}

// While an Include's walk waits for its receiver of names, the registry lock is free: requests
// about other images answer, and the Include registers everything once let go.
TEST(TaskManager, RequestsAnswerWhileAnIncludeWaitsForItsReceiver) {
  Folder folder;
  const std::string kept = folder.put("kept.jpg", {1});
  const std::string removed = folder.put("removed.jpg", {1});
  for (const char* name : {"tree/b.png", "tree/a/c.gif", "tree/a.jpg"}) folder.put(name, {1});
  taskManager manager(folder.dirs(), 1);
  const auto registered = manager.Include(nullptr, {kept, removed});
  ASSERT_EQ(registered.size(), 2u);

  std::promise<void> receiving;
  Gate receiver;
  auto include = std::async(std::launch::async, [&] {
    bool first = true;
    return manager.Include(
        [&](const std::vector<std::string>&) {
          if (std::exchange(first, false)) receiving.set_value();
          receiver.opened().wait();
        },
        {folder.root() + "/tree"});
  });
  EXPECT_EQ(receiving.get_future().wait_for(60s), std::future_status::ready);
  auto requests = std::async(std::launch::async, [&] {
    EXPECT_EQ(manager.GetImage(registered[0]->ID), registered[0]);
    manager.Remove({registered[1]->ID});
  });
  EXPECT_EQ(requests.wait_for(60s), std::future_status::ready) << "held up by the Include";
  receiver.open();
  requests.get();
  EXPECT_EQ(pathsOf(include.get()), (std::vector<std::string>{folder.root() + "/tree/a.jpg",
                                                              folder.root() + "/tree/a/c.gif",
                                                              folder.root() + "/tree/b.png"}));
  EXPECT_EQ(manager.GetImage(registered[1]->ID), nullptr);
}

// Two Includes of overlapping trees, registering at the same time, register every file once.
TEST(TaskManager, ConcurrentIncludesOfOverlappingTreesRegisterEachFileOnce) {
  Folder folder;
  std::vector<std::string> files;
  for (int i = 0; i < 1500; ++i) {
    const std::string name = (i % 2 == 0 ? "tree/sub/" : "tree/") + std::to_string(i) + ".png";
    files.push_back(folder.put(name, {1}));
  }
  std::sort(files.begin(), files.end());
  taskManager manager(folder.dirs(), 1);
  // Each walk waits at its first names until the other has found some too.
  std::latch bothFound(2);
  auto includeOf = [&](const std::string& root) {
    return std::async(std::launch::async, [&manager, &bothFound, root] {
      bool first = true;
      return manager.Include(
          [&](const std::vector<std::string>&) {
            if (std::exchange(first, false)) bothFound.arrive_and_wait();
          },
          {root});
    });
  };
  auto whole = includeOf(folder.root() + "/tree");
  auto part = includeOf(folder.root() + "/tree/sub");
  std::vector<std::string> registered = pathsOf(whole.get());
  for (const std::string& path : pathsOf(part.get())) registered.push_back(path);
  std::sort(registered.begin(), registered.end());
  EXPECT_EQ(registered, files);
}

}  // namespace
}  // namespace task
