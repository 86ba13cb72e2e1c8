// The service's file operations on a camera card: exFAT through FUSE, as Debian's exfat-fuse
// mounts it. There renameat2 has no flags, hard links fail, modes are not kept and inode numbers
// are handed out by the driver anew after each mount, so every checked step takes its fallback.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/img/img.h"
#include "app/img/testing/encoders.h"
#include "app/img/testing/jpeg.h"
#include "app/img/testing/quick_pictures.h"
#include "app/task/backup_store.h"
#include "app/task/checked_swap.h"
#include "app/task/task.h"
#include "app/util/uuid.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/process.h"
#include "platform/testing/files.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/scratch_dir.h"

namespace task {
namespace {

namespace fs = std::filesystem;
using platform::testing::ListDir;
using platform::testing::ReadFile;
using platform::testing::WriteFile;
using ::testing::IsEmpty;
using namespace std::chrono_literals;
using util::testing::QuickJpeg;
using util::testing::QuickPng;

// What the user saves over a file: another picture, of another size than anything the test
// compresses, since the card keeps modification times to the second only.
std::string newerPicture() {
  std::vector<uint8_t> bytes = util::testing::EncodeJpeg(util::testing::Noise(40, 24, 9), {});
  return std::string(bytes.begin(), bytes.end());
}

// Whether name starts as the service's scratch files do: a UUID, 8-4-4-4-12 hexadecimal digits.
bool startsWithUuid(const std::string& name) {
  if (name.size() < 36) return false;
  for (size_t i = 0; i < 36; ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? name[i] != '-' : !std::isxdigit(static_cast<unsigned char>(name[i]))) return false;
  }
  return true;
}

// Scratch names left anywhere under dir.
std::vector<std::string> scratchNamesUnder(const std::string& dir) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(dir, ec)) {
    if (startsWithUuid(entry.path().filename().string())) found.push_back(entry.path().string());
  }
  return found;
}

// A user's save: a new file written beside path, then renamed over it (a new file at the path).
void saveOver(const std::string& path, const std::string& bytes) {
  ASSERT_TRUE(WriteFile(path + ".saving", bytes));
  fs::rename(path + ".saving", path);
}

Options options(const std::string& outputDir, const std::string& format = "") {
  auto o = std::make_shared<CompressOptions>();
  o->set_output_dir(outputDir);
  o->set_format(format);
  return o;
}

// A system tool by name, in $PATH or in the folders root's tools live in; "" when there is none.
std::string findTool(const std::string& name) {
  if (auto [path, err] = platform::LookPath(name); !err) return path;
  for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
    if (const std::string path = dir + name; ::access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

// Runs a tool to its end; "" when it succeeded, else what went wrong and what it said.
std::string runTool(const std::string& tool, const std::vector<std::string>& args,
                    std::string* out = nullptr) {
  platform::ProcessResult result = platform::RunProcess(tool, args, "", {.time = 60s});
  if (result.startError) return result.startError.Text();
  if (out != nullptr) *out = result.out;
  if (result.exited && result.exitStatus == 0) return "";
  return tool + ": " + (result.timedOut ? "no answer in time" : platform::ExitText(result)) + ": " +
         result.err + result.out;
}

bool isMountPoint(const std::string& path) {
  std::ifstream mounts("/proc/self/mounts");
  std::string device, point, rest;
  while (mounts >> device >> point && std::getline(mounts, rest)) {
    if (point == path) return true;
  }
  return false;
}

// A 64 MiB exFAT card image in a scratch folder, on a loop device, mounted through FUSE at card_;
// the cache folder stays on the normal disk beside it, as in real use. Skips where the machine
// cannot mount one (not root, no /dev/fuse, tools or loop device missing).
class ForeignFsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "exFAT card: mounting a card image needs root";
    if (::access("/dev/fuse", R_OK | W_OK) != 0)
      GTEST_SKIP() << "exFAT card: no usable /dev/fuse on this machine";
    for (const char* tool : {"mkfs.exfat", "mount.exfat-fuse", "losetup", "umount"}) {
      if (findTool(tool).empty())
        GTEST_SKIP() << "exFAT card: no " << tool
                     << " (Debian exfatprogs and exfat-fuse, installed by scripts/deps.sh)";
    }
    const std::string image = root_ + "/card.img";
    std::error_code ec;
    WriteFile(image, "");
    fs::resize_file(image, 64 << 20, ec);
    ASSERT_FALSE(ec) << ec.message();
    if (std::string why = runTool(findTool("mkfs.exfat"), {image}); !why.empty())
      GTEST_SKIP() << "exFAT card: cannot make the file system: " << why;
    // exfat-fuse wants a block device when run as root.
    std::string loop;
    if (std::string why = runTool(findTool("losetup"), {"--find", "--show", image}, &loop);
        !why.empty())
      GTEST_SKIP() << "exFAT card: no loop device: " << why;
    loop_ = loop.substr(0, loop.find('\n'));
    fs::create_directories(card_);
    if (std::string why = mount(); !why.empty())
      GTEST_SKIP() << "exFAT card: mount.exfat-fuse failed: " << why;
  }

  void TearDown() override {
    if (std::string why = unmount(); !why.empty()) ADD_FAILURE() << why;
    if (!loop_.empty()) {
      // Detached once the driver, which may still be ending, lets go of it.
      if (std::string why = runTool(findTool("losetup"), {"-d", loop_}); !why.empty())
        ADD_FAILURE() << why;
    }
  }

  std::string mount() {
    std::string why;
    // Right after an unmount the previous driver may still hold the device for a moment.
    for (int attempt = 0; attempt < 50; ++attempt) {
      why = runTool(findTool("mount.exfat-fuse"), {loop_, card_});
      if (why.empty() && isMountPoint(card_)) return "";
      std::this_thread::sleep_for(100ms);
    }
    return why.empty() ? "not mounted at " + card_ : why;
  }

  std::string unmount() {
    std::string why;
    for (int attempt = 0; attempt < 50 && isMountPoint(card_); ++attempt) {
      why = runTool(findTool("umount"), {card_});
      if (why.empty()) return "";
      std::this_thread::sleep_for(100ms);
    }
    return isMountPoint(card_) ? "cannot unmount the card: " + why : "";
  }

  // The card taken out and put back: the driver numbers every file anew.
  void remount() {
    ASSERT_EQ(unmount(), "");
    ASSERT_EQ(mount(), "");
  }

  // A folder of its own on the card, and one on the normal disk, for one row of a table.
  std::string onCard(const std::string& name) {
    fs::create_directories(card_ + "/" + name);
    return card_ + "/" + name;
  }
  std::string onDisk(const std::string& name) {
    fs::create_directories(root_ + "/" + name);
    return root_ + "/" + name;
  }

  const platform::testing::ScratchDir scratch_{"foreign_fs_exfat"};
  const std::string root_ = scratch_.path().string();
  const std::string card_ = root_ + "/exfat";
  std::string loop_;
  const platform::testing::LogCapture log_;
};

// Compressions in place, into WebP beside the original and into a folder on the card, each
// undone by Restore, also after the card was mounted again in between.
TEST_F(ForeignFsTest, CompressAndRestoreOnTheCard) {
  ASSERT_EQ(util::testing::MissingEncoders(), "");
  struct Case {
    const char* name;
    std::string file;
    std::string (*make)();
    bool originalOnCard;  // else on the normal disk, with the output folder on the card
    std::string format;
    bool remountBeforeRestore = false;
  };
  const Case cases[] = {
      {"jpeg in place", "photo.jpg", QuickJpeg, true, ""},
      {"png in place", "logo.png", QuickPng, true, ""},
      {"lossy webp in place", "photo.jpg", QuickJpeg, true, "webp_lossy"},
      {"output folder on the card", "photo.jpg", QuickJpeg, false, ""},
      {"lossless webp into a folder on the card", "logo.png", QuickPng, false, "webp_lossless"},
      {"jpeg in place, card mounted again", "photo.jpg", QuickJpeg, true, "", true},
      {"lossy webp in place, card mounted again", "photo.jpg", QuickJpeg, true, "webp_lossy", true},
      {"output folder on the card, card mounted again", "photo.jpg", QuickJpeg, false, "", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string row = std::to_string(++n);
    const std::string images = c.originalOnCard ? onCard(row) : onDisk("images" + row);
    const std::string out = c.originalOnCard ? "" : onCard("out" + row);
    const std::string cache = root_ + "/cache" + row;
    const std::string path = images + "/" + c.file;
    const std::string original = c.make();
    ASSERT_TRUE(WriteFile(path, original));
    // Private on the normal disk: the card cannot keep that, which must fail nothing.
    if (!c.originalOnCard) {
      ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    }
    const std::string resultName = c.file + (c.format.empty() ? "" : ".webp");
    const std::string result = (c.originalOnCard ? images : out) + "/" + resultName;

    auto record = std::make_shared<TaskImage>(n, path, static_cast<int64_t>(original.size()),
                                              Dirs{util::testing::EncoderDir(), cache});
    record->SetOption(options(out, c.format));
    ASSERT_EQ(record->Compress(), Error());
    EXPECT_TRUE(record->Snapshot().IsCompressed);
    const std::string resultBytes = ReadFile(result);
    EXPECT_LT(resultBytes.size(), original.size());
    if (c.format.empty()) {
      EXPECT_EQ(resultBytes.substr(0, 3), original.substr(0, 3));  // the same format
    } else {
      EXPECT_EQ(resultBytes.substr(0, 4), "RIFF");
    }
    if (c.originalOnCard) {
      EXPECT_EQ(ListDir(images), std::set<std::string>{resultName});
      EXPECT_EQ(ReadFile(cache + "/backup/" + cacheFileName(path)), original);
    } else {
      EXPECT_EQ(ListDir(out), std::set<std::string>{resultName});
      EXPECT_EQ(ReadFile(path), original);
    }
    EXPECT_THAT(scratchNamesUnder(card_), IsEmpty());
    EXPECT_THAT(ListDir(cache + "/plans"), IsEmpty());

    if (c.remountBeforeRestore) {
      ASSERT_NO_FATAL_FAILURE(remount());
    }
    ASSERT_EQ(record->Restore(), Error());
    EXPECT_FALSE(record->Snapshot().IsCompressed);
    EXPECT_EQ(ReadFile(path), original);
    EXPECT_EQ(ListDir(images), std::set<std::string>{c.file});
    if (!c.originalOnCard) {
      EXPECT_THAT(ListDir(out), IsEmpty());
    }
    EXPECT_THAT(ListDir(cache + "/backup"), IsEmpty());
    EXPECT_THAT(ListDir(cache + "/plans"), IsEmpty());
    EXPECT_THAT(scratchNamesUnder(card_), IsEmpty());
  }
}

// After a compression the user puts a new picture where Restore would write or delete: it stays.
// Where Restore would have replaced or filled it, the backup stays too and Restore says so.
TEST_F(ForeignFsTest, RestoreKeepsANewerFileOnTheCard) {
  ASSERT_EQ(util::testing::MissingEncoders(), "");
  struct Case {
    const char* name;
    bool outputOnCard;  // else in place
    std::string format;
    std::string userWrites;  // the name, in the result's folder, the user saves his picture as
    bool restored;           // the original came back
  };
  const Case cases[] = {
      {"in place, over the result", false, "", "photo.jpg", false},
      {"webp in place, at the freed name", false, "webp_lossy", "photo.jpg", false},
      // The card ignores case: this is the freed name too.
      {"webp in place, at the freed name in capitals", false, "webp_lossy", "PHOTO.JPG", false},
      {"webp in place, over the result", false, "webp_lossy", "photo.jpg.webp", true},
      {"output folder on the card, over the result", true, "", "photo.jpg", true},
  };
  const std::string original = QuickJpeg();
  const std::string newer = newerPicture();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string row = std::to_string(++n);
    const std::string images = c.outputOnCard ? onDisk("images" + row) : onCard(row);
    const std::string out = c.outputOnCard ? onCard("out" + row) : "";
    const std::string cache = root_ + "/cache" + row;
    const std::string path = images + "/photo.jpg";
    ASSERT_TRUE(WriteFile(path, original));
    auto record = std::make_shared<TaskImage>(n, path, static_cast<int64_t>(original.size()),
                                              Dirs{util::testing::EncoderDir(), cache});
    record->SetOption(options(out, c.format));
    ASSERT_EQ(record->Compress(), Error());
    const std::string userFile = (c.outputOnCard ? out : images) + "/" + c.userWrites;
    saveOver(userFile, newer);

    Error err = record->Restore();
    EXPECT_EQ(ReadFile(userFile), newer);
    EXPECT_THAT(scratchNamesUnder(card_), IsEmpty());
    if (c.restored) {
      EXPECT_EQ(err, Error());
      EXPECT_EQ(ReadFile(path), original);
      EXPECT_THAT(ListDir(cache + "/backup"), IsEmpty());
      continue;
    }
    EXPECT_EQ(err, ErrorFileChanged);
    EXPECT_TRUE(record->Snapshot().IsCompressed);
    EXPECT_EQ(ReadFile(cache + "/backup/" + cacheFileName(path)), original);
    std::set<std::string> left{c.userWrites};
    if (!c.format.empty()) left.insert("photo.jpg.webp");
    EXPECT_EQ(ListDir(images), left);
  }
}

// Each checked step alone, on a file the user changed or not since it was looked at; the card
// forces the fallback of every one (no exchange, no no-replace rename, no hard link).
TEST_F(ForeignFsTest, CheckedStepsNeverTouchANewerFile) {
  enum class Step { kSwap, kPlace, kRemove };
  enum class Change { kNone, kSavedOver, kWrittenInPlace, kDeleted, kCardMountedAgain };
  struct Case {
    const char* name;
    Step step;
    Change change;
    Error want;
  };
  const Case cases[] = {
      {"swap with the file seen", Step::kSwap, Change::kNone, Error()},
      {"swap after the user saved over it", Step::kSwap, Change::kSavedOver, ErrorFileChanged},
      {"swap after the user wrote into it", Step::kSwap, Change::kWrittenInPlace, ErrorFileChanged},
      {"swap after the user deleted it", Step::kSwap, Change::kDeleted, ErrorFileChanged},
      {"swap after the card was mounted again", Step::kSwap, Change::kCardMountedAgain, Error()},
      {"place at a free name", Step::kPlace, Change::kDeleted, Error()},
      {"place over an existing name", Step::kPlace, Change::kNone, ErrorFileChanged},
      {"remove the file seen", Step::kRemove, Change::kNone, Error()},
      {"remove after the user saved over it", Step::kRemove, Change::kSavedOver, ErrorFileChanged},
      {"remove after the user wrote into it", Step::kRemove, Change::kWrittenInPlace,
       ErrorFileChanged},
      {"remove after the card was mounted again", Step::kRemove, Change::kCardMountedAgain,
       Error()},
  };
  const std::string older = "the picture the service looked at";
  const std::string newer = "the picture the user saved afterwards, longer";
  const std::string ours = "the service's result";
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = onCard(std::to_string(++n));
    const std::string path = dir + "/photo.jpg";
    const std::string replacement = dir + "/" + util::NewUUID() + ".jpg.out";
    ASSERT_TRUE(WriteFile(path, older));
    ASSERT_TRUE(WriteFile(replacement, ours));
    auto [seen, lookErr] = LookAt(path);
    ASSERT_EQ(lookErr, Error());
    std::optional<std::string> atPath = older;  // what the user left at path
    switch (c.change) {
      case Change::kNone:
        break;
      case Change::kSavedOver:
        saveOver(path, newer);
        atPath = newer;
        break;
      case Change::kWrittenInPlace:
        ASSERT_TRUE(WriteFile(path, newer));
        atPath = newer;
        break;
      case Change::kDeleted:
        fs::remove(path);
        atPath.reset();
        break;
      case Change::kCardMountedAgain:
        ASSERT_NO_FATAL_FAILURE(remount());
        break;
    }

    Error err;
    switch (c.step) {
      case Step::kSwap:
        err = SwapChecked(replacement, path, seen);
        break;
      case Step::kPlace:
        err = PlaceIfFree(replacement, path);
        break;
      case Step::kRemove:
        err = RemoveChecked(path, seen);
        break;
    }
    EXPECT_EQ(err, c.want);
    if (err) {
      // Nothing the user left was touched.
      if (atPath) {
        EXPECT_EQ(ReadFile(path), *atPath);
      } else {
        EXPECT_FALSE(fs::exists(path));
      }
      // Only a swap may drop its replacement on the way out; a placement keeps it.
      if (c.step == Step::kPlace) {
        EXPECT_EQ(ReadFile(replacement), ours);
      }
      fs::remove(replacement);
    } else if (c.step == Step::kRemove) {
      EXPECT_FALSE(fs::exists(path));
    } else {
      EXPECT_EQ(ReadFile(path), ours);
    }
    if (c.step == Step::kRemove) fs::remove(replacement);
    EXPECT_THAT(scratchNamesUnder(dir), IsEmpty());
  }
}

// The card holds no modes: it shows every file rwxrwxrwx and refuses the setuid, setgid and
// sticky bits outright. A result made to match its original there must not fail for that.
TEST_F(ForeignFsTest, ModesTheCardCannotHoldFailNothing) {
  const std::string result = onCard("modes") + "/result.jpg";
  ASSERT_TRUE(WriteFile(result, QuickJpeg()));
  for (mode_t mode : {0640, 0600, 02755, 04755, 01777}) {
    for (bool inPlace : {true, false}) {
      std::ostringstream name;
      name << "mode " << std::oct << mode << (inPlace ? ", in place" : ", elsewhere");
      SCOPED_TRACE(name.str());
      SeenFile original;
      original.mode = mode;
      original.owner = ::geteuid();
      original.group = ::getegid();
      EXPECT_EQ(MatchOwnership(result, original, inPlace), Error());
    }
  }
}

// A backup folder on the card (a cache folder put there) still never overwrites a backup: the
// second of one path gets the next name of its family.
TEST_F(ForeignFsTest, BackupsOnTheCardNeverOverwriteEachOther) {
  const std::string backupDir = card_ + "/backup";
  const std::string path = onDisk("images") + "/photo.jpg";
  const std::string first = QuickJpeg();
  const std::string second = newerPicture();
  ASSERT_TRUE(WriteFile(path, first));
  auto [firstBackup, firstErr] = MakeBackup(backupDir, path, util::NewUUID() + ".tmp");
  ASSERT_EQ(firstErr, Error());
  ASSERT_TRUE(WriteFile(path, second));
  auto [secondBackup, secondErr] = MakeBackup(backupDir, path, util::NewUUID() + ".tmp");
  ASSERT_EQ(secondErr, Error());
  EXPECT_EQ(firstBackup, backupDir + "/" + cacheFileName(path));
  EXPECT_EQ(secondBackup, firstBackup + ".2");
  EXPECT_EQ(ReadFile(firstBackup), first);
  EXPECT_EQ(ReadFile(secondBackup), second);
  EXPECT_THAT(scratchNamesUnder(card_), IsEmpty());
}

}  // namespace
}  // namespace task
