#include "app/task/task.h"

#include <fcntl.h>
#include <gif_lib.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/img/img.h"
#include "app/img/img_decode.h"
#include "app/img/picture_limits.h"
#include "app/img/png_encode.h"
#include "app/img/result_check.h"
#include "app/img/testing/jpeg.h"
#include "app/img/testing/quick_pictures.h"
#include "app/img/testing/tool_folder.h"
#include "app/task/file_plan.h"
#include "app/util/util.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/testing/files.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/scratch_dir.h"

// Test tables name only the fields a row needs and leave the rest at their defaults on purpose;
// gcc 12 warns about that for designated initializers too.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace task {
namespace {

namespace fs = std::filesystem;
using platform::testing::ReadFile;
using platform::testing::WriteFile;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using namespace std::chrono_literals;

// ---- fixtures: small images made here, encoded small enough that the real tools are quick ----

// The shared quick pictures and folder listing, under the names the cases below use.
constexpr auto jpegBytes = util::testing::QuickJpeg;
constexpr auto pngBytes = util::testing::QuickPng;
constexpr auto listDir = platform::testing::ListDir;

int appendToString(GifFileType* gif, const GifByteType* data, int length) {
  static_cast<std::string*>(gif->UserData)->append(reinterpret_cast<const char*>(data), length);
  return length;
}

// 64 x 64 pixels of noise over a 256-colour palette: plenty for the lossy GIF optimiser to drop.
std::string gifBytes() {
  std::string out;
  int err = 0;
  GifFileType* gif = EGifOpen(&out, appendToString, &err);
  ColorMapObject* map = GifMakeMapObject(256, nullptr);
  for (int i = 0; i < 256; ++i) map->Colors[i] = {uint8_t(i), uint8_t(255 - i), uint8_t(i * 7)};
  EGifPutScreenDesc(gif, 64, 64, 8, 0, map);
  EGifPutImageDesc(gif, 0, 0, 64, 64, false, nullptr);
  std::mt19937 rng(7);
  std::vector<GifPixelType> line(64);
  for (int y = 0; y < 64; ++y) {
    for (auto& p : line) p = static_cast<GifPixelType>(rng() % 64 + (y % 4) * 64);
    EGifPutLine(gif, line.data(), 64);
  }
  EGifCloseFile(gif, &err);
  GifFreeMapObject(map);
  return out;
}

std::string readAll(int fd) {
  std::string bytes;
  char buffer[65536];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) bytes.append(buffer, n);
  return bytes;
}

mode_t permissionBits(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// What a conversion to format appends to the result's name.
std::string suffixOf(const std::string& format) {
  if (format.starts_with("webp")) return ".webp";
  if (format.starts_with("avif")) return ".avif";
  return "";
}

Options options(const std::string& outputDir, const std::string& format = "",
                uint64_t targetSize = 0) {
  auto o = std::make_shared<CompressOptions>();
  o->set_output_dir(outputDir);
  o->set_format(format);
  o->set_targetsize(targetSize);
  return o;
}

// ---- the test fixture: a scratch folder with images/, out/ and cache/, and the real tools ----

class TaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    images_ = root_ + "/images";
    out_ = root_ + "/out";
    cache_ = root_ + "/cache";
    for (const std::string& d : {images_, out_}) fs::create_directories(d);
    // The real encoders, each reached through a link that a test may replace with a script.
    ASSERT_EQ(tools_.LinkReal(), "");
  }

  Dirs dirs() const { return Dirs{tools_.Dir(), cache_}; }

  std::shared_ptr<TaskImage> image(const std::string& path) {
    return std::make_shared<TaskImage>(1, path, static_cast<int64_t>(fs::file_size(path)), dirs());
  }

  std::string backupOf(const std::string& path) const {
    return cache_ + "/backup/" + cacheFileName(path);
  }

  const platform::testing::LogCapture log_;  // first in, last out: workers log until they end
  const platform::testing::ScratchDir scratch_{"task_test"};
  const std::string root_ = scratch_.path().string();
  std::string images_, out_, cache_;
  util::testing::ToolFolder tools_{root_ + "/bin"};
};

TEST(CacheFileName, IsTheURLSafePaddedBase64OfTheFullPath) {
  // Bytes that standard Base64 would write as "+" and "/", and a path that needs padding.
  EXPECT_EQ(cacheFileName("/a/b?>"), "L2EvYj8-");
  EXPECT_EQ(cacheFileName("/i/\xff\xfe"), "L2kv__4=");
  EXPECT_EQ(cacheFileName("/x.jpg"), "L3guanBn");
  EXPECT_EQ(cacheFileName("/p/q.gif"), "L3AvcS5naWY=");
}

TEST(TaskImagePaths, FollowTheOptions) {
  struct Case {
    const char* name;
    std::string path, outputDir, format;
    std::string wantOutput;
    bool wantReplacing, wantDifferentFormat;
  };
  const Case cases[] = {
      {"in place", "/a/b.png", "", "", "/a/b.png", true, false},
      {"lossless webp in place", "/a/b.png", "", "webp_lossless", "/a/b.png.webp", true, true},
      {"a format that is not webp adds nothing", "/a/b.png", "", "jpg", "/a/b.png", true, false},
      {"another folder", "/a/b.gif", "/out", "", "/out/b.gif", false, false},
      {"own folder with a trailing slash", "/a/b.gif", "/a/", "", "/a/b.gif", true, false},
      {"own folder spelled with dots", "/a/b.gif", "/a/./c/..", "webp_lossy", "/a/b.gif.webp", true,
       true},
      {"own folder relative to the working folder", fs::current_path().string() + "/b.jpg", ".", "",
       fs::current_path().string() + "/b.jpg", true, false},
      {"webp elsewhere", "/a/b.jpg", "/out/", "webp_lossy", "/out/b.jpg.webp", false, false},
      {"avif in place", "/a/b.jpg", "", "avif_lossy", "/a/b.jpg.avif", true, true},
      {"avif elsewhere", "/a/b.png", "/out", "avif_lossy", "/out/b.png.avif", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Options option = options(c.outputDir, c.format);
    const std::string output = OutputPathOf(c.path, option);
    EXPECT_EQ(output, c.wantOutput);
    EXPECT_EQ(ReplacesOriginal(c.path, option), c.wantReplacing);
    EXPECT_EQ(ReplacesOriginal(c.path, option) && output != c.path, c.wantDifferentFormat);
    // Not compressed: the original is at its path and there is no result.
    TaskImage record(1, c.path, 10, Dirs{});
    record.SetOption(option);
    const TaskImageSnapshot snapshot = record.Snapshot();
    EXPECT_EQ(snapshot.OriginalImagePath, c.path);
    EXPECT_EQ(snapshot.CompressedImagePath, "");
  }
}

// The file plan, carried out with the real encoders and undone by Restore.
TEST_F(TaskTest, CompressAndRestoreCarryOutTheFilePlan) {
  enum class Where { kInPlace, kElsewhere, kOwnFolderWithSlash, kOwnFolderThroughALink };
  struct Case {
    const char* name;
    std::string file;
    std::string (*make)();
    Where where;
    std::string format;
    uint64_t targetSize = 0;
  };
  const Case cases[] = {
      {"jpeg in place", "photo.jpg", jpegBytes, Where::kInPlace, ""},
      {"png in place", "logo.png", pngBytes, Where::kInPlace, ""},
      {"gif in place", "anim.gif", gifBytes, Where::kInPlace, ""},
      {"jpeg into another folder", "photo.jpg", jpegBytes, Where::kElsewhere, ""},
      {"own folder written with a trailing slash", "logo.png", pngBytes, Where::kOwnFolderWithSlash,
       ""},
      {"lossy webp in place", "photo.jpg", jpegBytes, Where::kInPlace, "webp_lossy"},
      {"lossless webp in place", "logo.png", pngBytes, Where::kInPlace, "webp_lossless"},
      {"webp elsewhere", "anim.gif", gifBytes, Where::kElsewhere, "webp_lossy"},
      {"avif in place", "photo.jpg", jpegBytes, Where::kInPlace, "avif_lossy"},
      {"avif elsewhere", "logo.png", pngBytes, Where::kElsewhere, "avif_lossy"},
      // Not the same text as the image's folder, but the same folder: the original is replaced,
      // so it must be backed up all the same.
      {"own folder through a link", "photo.jpg", jpegBytes, Where::kOwnFolderThroughALink, ""},
      {"target size in place", "photo.jpg", jpegBytes, Where::kInPlace, "", 1'000'000},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string images = images_ + "/" + std::to_string(++n);
    const std::string out = out_ + "/" + std::to_string(n);
    fs::create_directories(images);
    fs::create_directories(out);
    const std::string path = images + "/" + c.file;
    const std::string original = c.make();
    WriteFile(path, original);
    ::chmod(path.c_str(), 0640);

    const bool replacing = c.where != Where::kElsewhere;
    const std::string suffix = c.targetSize == 0 ? suffixOf(c.format) : "";
    auto [picture, sizeErr] = img::ReadPictureSize(path);
    ASSERT_EQ(sizeErr, Error());
    std::string outputDir;
    if (c.where == Where::kElsewhere) outputDir = out;
    if (c.where == Where::kOwnFolderWithSlash) outputDir = images + "/";
    if (c.where == Where::kOwnFolderThroughALink) {
      outputDir = root_ + "/link" + std::to_string(n);
      fs::create_directory_symlink(images, outputDir);
    }
    const std::string resultName = c.file + suffix;
    const std::string result = (replacing ? images : out) + "/" + resultName;

    auto record = image(path);
    record->SetOption(options(outputDir, c.format, c.targetSize));
    ASSERT_EQ(record->Compress(), Error());

    TaskImageSnapshot snap = record->Snapshot();
    EXPECT_TRUE(snap.IsCompressed);
    EXPECT_EQ(snap.CompressedImagePath,
              (outputDir.empty() ? images : util::CleanPath(outputDir)) + "/" + resultName);
    EXPECT_THAT(log_.Text(), HasSubstr("doCompress option: "));
    EXPECT_THAT(log_.Text(), HasSubstr("ti.OutputPath()) " + snap.CompressedImagePath + "\n"));
    EXPECT_EQ(snap.CompressedSize, static_cast<int64_t>(fs::file_size(result)));
    EXPECT_LT(snap.CompressedSize, static_cast<int64_t>(original.size()));
    const std::string resultBytes = ReadFile(result);
    if (suffix == ".webp") {
      EXPECT_EQ(resultBytes.substr(0, 4), "RIFF");
    } else if (suffix == ".avif") {
      EXPECT_EQ(
          img::VerifyResult(result, img::ExpectedResult::Exact(img::ImageFormat::kAvif,
                                                               picture.width, picture.height)),
          Error());
    } else {
      EXPECT_EQ(resultBytes.substr(0, 3), original.substr(0, 3));  // same format
    }
    EXPECT_THAT(listDir(cache_ + "/plans"), IsEmpty());
    if (replacing) {
      // Only the result is left beside the image: no scratch file, the original in the backup,
      // and beside it the stamp of the result, which keeps the original's mode.
      EXPECT_EQ(listDir(images), std::set<std::string>{resultName});
      EXPECT_EQ(listDir(cache_ + "/backup"),
                (std::set<std::string>{cacheFileName(path), cacheFileName(path) + ".result"}));
      EXPECT_EQ(permissionBits(result), 0640u);
      EXPECT_EQ(ReadFile(backupOf(path)), original);
      EXPECT_EQ(permissionBits(backupOf(path)), 0640u);
      EXPECT_EQ(snap.OriginalImagePath, backupOf(path));
    } else {
      EXPECT_EQ(listDir(images), std::set<std::string>{c.file});
      EXPECT_EQ(ReadFile(path), original);
      EXPECT_EQ(listDir(out), std::set<std::string>{resultName});
      EXPECT_EQ(permissionBits(result) & ~0640u, 0u);  // never wider than the original's
      EXPECT_THAT(listDir(cache_ + "/backup"), IsEmpty());
      EXPECT_EQ(snap.OriginalImagePath, path);
    }

    ASSERT_EQ(record->Restore(), Error());
    snap = record->Snapshot();
    EXPECT_FALSE(snap.IsCompressed);
    EXPECT_EQ(snap.CompressedSize, 0);
    EXPECT_EQ(snap.CompressedImagePath, "");
    EXPECT_EQ(listDir(images), std::set<std::string>{c.file});
    EXPECT_EQ(ReadFile(path), original);
    EXPECT_EQ(permissionBits(path), 0640u);  // not the result's mode, never executable
    EXPECT_THAT(listDir(out), IsEmpty());
    EXPECT_THAT(listDir(cache_ + "/backup"), IsEmpty());
    EXPECT_EQ(record->Restore(), ErrorNotCompressed);
  }
}

// Every failure leaves the original at its path with its bytes and no stray file beside it.
TEST_F(TaskTest, FailuresKeepTheOriginal) {
  const std::string jpeg = jpegBytes();
  const std::string backupFile = backupOf(images_ + "/photo.jpg");
  struct Case {
    const char* name;
    std::string content;
    const Error* want = nullptr;  // null: some error of the file system or the encoder
    bool backupKept = false;      // a backup file the failure could not delete
    std::string cjpeg;            // a script in place of cjpeg-mod; empty for the real one
    std::string outputDir;        // "<missing>": a folder that does not exist
    std::string format;
    uint64_t targetSize = 0;
    bool cacheIsAFile = false;
  };
  const Case cases[] = {
      {.name = "result exactly as large",
       .content = jpeg,
       .want = &ErrorCompressLarger,
       .cjpeg = "cat \"$9\""},
      {.name = "result larger",
       .content = jpeg,
       .want = &ErrorCompressLarger,
       .cjpeg = "cat \"$9\" \"$9\""},
      // A larger result is measured before it could take the original's place, so the original
      // does not depend on reading the backup back.
      {.name = "result larger and the backup unreadable",
       .content = jpeg,
       .want = &ErrorCompressLarger,
       .backupKept = true,
       .cjpeg = "rm '" + backupFile + "'; mkdir '" + backupFile + "'; cat \"$9\" \"$9\""},
      {.name = "a BMP named .jpg",
       .content = "BM" + std::string(60, '\0'),
       .want = &ErrorFormatNotSupported},
      {.name = "output format that is not webp",
       .content = jpeg,
       .want = &ErrorFormatNotSupported,
       .format = "png"},
      // A .webp file must hold WebP, and no encoder here aims WebP at a size.
      {.name = "target size with webp",
       .content = jpeg,
       .want = &ErrorFormatNotSupported,
       .format = "webp_lossy",
       .targetSize = 100'000},
      {.name = "target size with avif",
       .content = jpeg,
       .want = &ErrorFormatNotSupported,
       .format = "avif_lossy",
       .targetSize = 100'000},
      // The AVIF encoder reads no GIF, and the animation would be lost.
      {.name = "a gif to avif",
       .content = gifBytes(),
       .want = &ErrorFormatNotSupported,
       .format = "avif_lossy"},
      {.name = "missing output folder", .content = jpeg, .outputDir = "<missing>"},
      {.name = "cache folder cannot be made", .content = jpeg, .cacheIsAFile = true},
      {.name = "target size of one byte",
       .content = jpeg,
       .want = &ErrorTargetSizeRequired,
       .targetSize = 1},
      {.name = "encoder fails", .content = jpeg, .cjpeg = "echo broken >&2; exit 3"},
      // An encoder whose last write failed may still exit 0: its short file must not pass.
      {.name = "a result cut short",
       .content = jpeg,
       .want = &img::ErrResultInvalid,
       .cjpeg = "\"$REAL\" \"$@\" | head -c 300"},
      {.name = "output folder inside the cache",
       .content = jpeg,
       .want = &ErrorOutputInCache,
       .outputDir = cache_ + "/plans"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(images_);
    fs::remove_all(cache_);
    fs::create_directories(images_);
    if (c.cacheIsAFile) WriteFile(cache_, "not a folder");
    if (c.cjpeg.empty()) {
      ASSERT_EQ(tools_.LinkReal({"cjpeg-mod"}), "");
    } else {
      tools_.Fake("cjpeg-mod", c.cjpeg);
    }
    const std::string path = images_ + "/photo.jpg";
    WriteFile(path, c.content);
    // A second name of the original, outside its folder: it must still name the original after.
    const std::string otherName = root_ + "/other-name.jpg";
    fs::remove(otherName);
    fs::create_hard_link(path, otherName);
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    const std::string outputDir = c.outputDir == "<missing>" ? root_ + "/missing" : c.outputDir;

    auto record = image(path);
    record->SetOption(options(outputDir, c.format, c.targetSize));
    Error err = record->Compress();
    if (c.want != nullptr) {
      EXPECT_EQ(err, *c.want);
    } else {
      EXPECT_TRUE(err);
      EXPECT_NE(err, ErrorCompressLarger);
    }
    TaskImageSnapshot snap = record->Snapshot();
    EXPECT_FALSE(snap.IsCompressed);
    EXPECT_EQ(snap.CompressedImagePath, "");
    EXPECT_EQ(listDir(images_), std::set<std::string>{"photo.jpg"});
    EXPECT_EQ(ReadFile(path), c.content);
    // Not a copy put back: the very same file, never written.
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_nlink, 2u);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    if (!c.cacheIsAFile) {
      EXPECT_EQ(listDir(cache_ + "/backup"), c.backupKept
                                                 ? std::set<std::string>{cacheFileName(path)}
                                                 : std::set<std::string>{});
    }
    // The original never moved, so no backup is kept for it.
    EXPECT_EQ(snap.BackupPath, "");
    if (!c.cacheIsAFile) {
      EXPECT_THAT(listDir(cache_ + "/plans"), IsEmpty());
    }
    EXPECT_FALSE(fs::exists(root_ + "/missing"));
    if (c.want == &ErrorCompressLarger) {
      EXPECT_GE(snap.CompressedSize, static_cast<int64_t>(c.content.size()));
    }
  }
}

// A compression of a compressed record is refused, and it does not move where the finished
// result lives: Restore still undoes the compression that happened and touches nothing else.
TEST_F(TaskTest, AlreadyCompressedKeepsThePlacementOfTheFinishedResult) {
  const std::string path = images_ + "/photo.jpg";
  const std::string original = jpegBytes();
  WriteFile(path, original);
  auto record = image(path);
  record->SetOption(options(""));
  ASSERT_EQ(record->Compress(), Error());
  const std::string result = ReadFile(path);

  // The user's own file at the place the new options describe.
  const std::string usersFile = out_ + "/photo.jpg.webp";
  WriteFile(usersFile, "not ours");
  record->SetOption(options(out_, "webp_lossy"));
  EXPECT_EQ(record->Compress(), ErrorAlreadyCompressed);

  TaskImageSnapshot snap = record->Snapshot();
  EXPECT_EQ(snap.CompressedImagePath, path);
  EXPECT_EQ(snap.OriginalImagePath, backupOf(path));
  EXPECT_EQ(ReadFile(path), result);

  ASSERT_EQ(record->Restore(), Error());
  EXPECT_EQ(ReadFile(path), original);
  EXPECT_EQ(ReadFile(usersFile), "not ours");
  EXPECT_THAT(listDir(cache_ + "/backup"), IsEmpty());
}

// After an in-place conversion the backup is the only copy of the original: a Restore that cannot
// copy it back keeps it, keeps the result and can be tried again.
TEST_F(TaskTest, RestoreThatCannotPutTheOriginalBackChangesNothing) {
  const std::string path = images_ + "/photo.jpg";
  const std::string original = jpegBytes();
  WriteFile(path, original);
  auto record = image(path);
  record->SetOption(options("", "webp_lossy"));
  ASSERT_EQ(record->Compress(), Error());
  ASSERT_FALSE(fs::exists(path));

  const std::string backup = backupOf(path), aside = root_ + "/aside";
  fs::rename(backup, aside);
  fs::create_directory(backup);  // unreadable as a file
  EXPECT_TRUE(record->Restore());
  TaskImageSnapshot snap = record->Snapshot();
  EXPECT_TRUE(snap.IsCompressed);
  EXPECT_EQ(snap.BackupPath, backup);
  EXPECT_EQ(listDir(images_), std::set<std::string>{"photo.jpg.webp"});

  fs::remove(backup);
  fs::rename(aside, backup);
  EXPECT_EQ(record->Restore(), Error());
  EXPECT_EQ(listDir(images_), std::set<std::string>{"photo.jpg"});
  EXPECT_EQ(ReadFile(path), original);
}

// The result reaches its path by one rename: the path is never deleted first, so it always holds
// the old file or the whole result. inotify sees a delete if there was one.
TEST_F(TaskTest, ResultReplacesItsDestinationAtomically) {
  struct Case {
    const char* name;
    bool inPlace;
  };
  for (const Case& c : {Case{"in place", true}, Case{"over an older result elsewhere", false}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(images_);
    fs::remove_all(out_);
    fs::create_directories(images_);
    fs::create_directories(out_);
    const std::string path = images_ + "/photo.jpg";
    WriteFile(path, jpegBytes());
    if (!c.inPlace) WriteFile(out_ + "/photo.jpg", "an older result");
    const std::string watched = c.inPlace ? images_ : out_;

    int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_GE(inotify_add_watch(fd, watched.c_str(), IN_DELETE | IN_MOVED_TO), 0);
    auto record = image(path);
    record->SetOption(options(c.inPlace ? "" : out_));
    ASSERT_EQ(record->Compress(), Error());

    std::vector<std::string> deleted, movedIn;
    alignas(inotify_event) char buffer[8192];
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) {
      for (char* p = buffer; p < buffer + got;) {
        auto* event = reinterpret_cast<inotify_event*>(p);
        std::string name = event->len > 0 ? event->name : "";
        (event->mask & IN_DELETE ? deleted : movedIn).push_back(name);
        p += sizeof(inotify_event) + event->len;
      }
    }
    ::close(fd);
    EXPECT_THAT(deleted, ::testing::Not(::testing::Contains("photo.jpg")));
    EXPECT_THAT(movedIn, ::testing::Contains("photo.jpg"));
  }
}

// Another request on a record that is being compressed: a snapshot, the original and the
// thumbnail answer at once from the original's bytes; Restore waits and then undoes it.
TEST_F(TaskTest, RequestsOnARecordUnderCompression) {
  const std::string path = images_ + "/photo.JPG";
  const std::string original = jpegBytes();
  WriteFile(path, original);
  const std::string started = root_ + "/started", release = root_ + "/release",
                    listing = root_ + "/listing";
  tools_.Fake("cjpeg-mod", "ls '" + images_ + "' > '" + listing + "'\ntouch '" + started +
                               "'\nwhile [ ! -e '" + release +
                               "' ]; do sleep 0.01; done\nexec \"$REAL\" \"$@\"");
  auto record = image(path);
  record->SetOption(options(""));
  auto readOriginal = [&] {
    auto [file, err] = record->OpenOriginal();
    EXPECT_EQ(err, Error());
    return file ? readAll(file.Get()) : std::string();
  };

  auto compressing = std::async(std::launch::async, [&] { return record->Compress(); });
  while (!fs::exists(started)) std::this_thread::sleep_for(5ms);

  auto snapshot = std::async(std::launch::async, [&] { return record->Snapshot(); });
  ASSERT_EQ(snapshot.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(snapshot.get().IsCompressed);
  EXPECT_EQ(record->Snapshot().BackupPath, backupOf(path));  // the backup came first
  auto thumbnail = std::async(std::launch::async, [&] { return record->ThumbnailImagePath(); });
  ASSERT_EQ(thumbnail.wait_for(30s), std::future_status::ready) << "waited for the compression";
  auto [thumbnailPath, thumbnailErr] = thumbnail.get();
  EXPECT_EQ(thumbnailErr, Error());
  EXPECT_EQ(thumbnailPath, cache_ + "/thumbnail/" + cacheFileName(path));
  EXPECT_EQ(readOriginal(), original);

  auto restore = std::async(std::launch::async, [&] { return record->Restore(); });
  std::this_thread::sleep_for(50ms);
  WriteFile(release, "");
  EXPECT_EQ(compressing.get(), Error());
  EXPECT_EQ(readOriginal(), original);  // from the backup now, or back at its path
  EXPECT_EQ(restore.get(), Error());    // it waited: the record was compressed by then
  EXPECT_EQ(ReadFile(path), original);
  EXPECT_EQ(readOriginal(), original);

  // While the encoder ran, the original stayed at its own name, alone in its folder.
  std::istringstream names(ReadFile(listing));
  std::vector<std::string> during{std::istream_iterator<std::string>(names), {}};
  EXPECT_THAT(during, ElementsAre("photo.JPG"));
}

// A FIFO, a socket or a device named like a photo: every way in refuses it at once, where an open
// or an encoder would wait on it for ever.
TEST_F(TaskTest, FilesThatAreNotRegularAreRefusedWithoutWaiting) {
  const std::string fifo = images_ + "/fifo.jpg", socket = images_ + "/socket.jpg",
                    device = images_ + "/device.jpg";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  platform::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(socket.size(), sizeof address.sun_path);
  socket.copy(address.sun_path, socket.size());
  ASSERT_EQ(::bind(listener.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  fs::create_symlink("/dev/zero", device);

  for (const std::string& path : {fifo, socket, device}) {
    SCOPED_TRACE(path);
    TaskImage record(1, path, 1000, dirs());
    auto calls = std::async(std::launch::async, [&] {
      EXPECT_THAT(record.Compress(options("")).Text(), HasSubstr("not a regular file"));
      EXPECT_THAT(record.OpenOriginal().second.Text(), HasSubstr("not a regular file"));
      EXPECT_TRUE(record.ThumbnailImagePath().second);
      EXPECT_THAT(CompressSync(dirs(), path, nullptr).err.Text(), HasSubstr("not a regular file"));
    });
    if (calls.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "waited on the file";
      // Lets a reader stuck in open go, so the test can end.
      platform::UniqueFd writer(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
    }
    calls.get();
  }
  EXPECT_THAT(listDir(cache_ + "/backup"), IsEmpty());
  EXPECT_EQ(listDir(images_), (std::set<std::string>{"device.jpg", "fifo.jpg", "socket.jpg"}));
}

TEST_F(TaskTest, ThumbnailIsMadeOnceOrReportsWhyNot) {
  const std::string jpeg = images_ + "/photo.jpg", bmp = images_ + "/picture.jpg";
  WriteFile(jpeg, jpegBytes());
  WriteFile(bmp, "BM" + std::string(60, '\0'));

  auto record = image(jpeg);
  auto [first, err] = record->ThumbnailImagePath();
  ASSERT_EQ(err, Error());
  EXPECT_EQ(first, cache_ + "/thumbnail/" + cacheFileName(jpeg));
  auto [decoded, decodeErr] = img::openImage(first);
  EXPECT_EQ(decodeErr, Error());
  fs::remove(first);  // a second request does not make it again
  EXPECT_EQ(record->ThumbnailImagePath().first, first);

  auto broken = image(bmp);
  auto [none, bmpErr] = broken->ThumbnailImagePath();
  EXPECT_TRUE(bmpErr);
  EXPECT_EQ(none, "");
  EXPECT_EQ(broken->Snapshot().ThumbnailPath, "");
  EXPECT_EQ(listDir(cache_ + "/thumbnail"), std::set<std::string>{});
}

// The backup of an original that a result replaced is its only copy: it stays, with its stamp, so
// that including the image again can still restore it.
TEST_F(TaskTest, RemoveCacheFilesKeepsTheResultAndTheOnlyCopyOfTheOriginal) {
  const std::string path = images_ + "/photo.jpg";
  WriteFile(path, jpegBytes());
  auto record = image(path);
  record->SetOption(options(""));
  ASSERT_EQ(record->Compress(), Error());
  ASSERT_EQ(record->ThumbnailImagePath().second, Error());
  const std::string result = ReadFile(path);

  record->RemoveCacheFiles();
  EXPECT_EQ(listDir(cache_ + "/backup"),
            (std::set<std::string>{cacheFileName(path), cacheFileName(path) + ".result"}));
  EXPECT_THAT(listDir(cache_ + "/thumbnail"), IsEmpty());
  EXPECT_EQ(record->Snapshot().BackupPath, backupOf(path));
  EXPECT_EQ(record->Snapshot().ThumbnailPath, "");
  EXPECT_EQ(ReadFile(path), result);
}

TEST_F(TaskTest, CompressSyncCompressesInItsOwnFormat) {
  const std::string path = images_ + "/photo.jpg";
  const std::string original = jpegBytes();
  WriteFile(path, original);
  WriteFile(images_ + "/picture.jpg", "BM" + std::string(60, '\0'));

  // WebP is not applied: the result is a JPEG under the image's own name.
  CompressSyncResult r = CompressSync(dirs(), path, options(out_, "webp_lossy"));
  ASSERT_EQ(r.err, Error());
  EXPECT_EQ(r.format, "jpg");
  EXPECT_EQ(r.outputPath, out_ + "/photo.jpg");
  EXPECT_EQ(r.compressedSize, static_cast<int64_t>(fs::file_size(out_ + "/photo.jpg")));
  EXPECT_EQ(ReadFile(out_ + "/photo.jpg").substr(0, 2), "\xFF\xD8");
  EXPECT_EQ(ReadFile(path), original);
  EXPECT_EQ(listDir(images_), (std::set<std::string>{"photo.jpg", "picture.jpg"}));

  CompressSyncResult bmp = CompressSync(dirs(), images_ + "/picture.jpg", nullptr);
  EXPECT_EQ(bmp.err, ErrorFormatNotSupported);
  EXPECT_EQ(bmp.format, "bmp");
  EXPECT_EQ(bmp.outputPath, "");

  CompressSyncResult missing = CompressSync(dirs(), images_ + "/gone.jpg", nullptr);
  EXPECT_TRUE(missing.err);
  EXPECT_EQ(missing.compressedSize, 0);
}

// A CompressSync of a file that a worker is compressing waits for it instead of moving the file
// from under it: the two encoder runs never overlap and both succeed.
TEST_F(TaskTest, CompressSyncWaitsForAWorkerOnTheSameFile) {
  const std::string path = images_ + "/photo.jpg";
  const std::string original = jpegBytes();
  WriteFile(path, original);
  const std::string runs = root_ + "/runs";
  tools_.Fake("cjpeg-mod", "echo start >> '" + runs +
                               "'\nsleep 0.3\n\"$REAL\" \"$@\"\nstatus=$?\n" + "echo end >> '" +
                               runs + "'\nexit $status");
  auto record = image(path);
  record->SetOption(options(""));

  auto worker = std::async(std::launch::async, [&] { return record->Compress(); });
  while (ReadFile(runs).empty()) std::this_thread::sleep_for(5ms);
  CompressSyncResult sync = CompressSync(dirs(), path, options(out_));

  EXPECT_EQ(worker.get(), Error());
  EXPECT_EQ(sync.err, Error());
  std::istringstream lines(ReadFile(runs));
  std::vector<std::string> order{std::istream_iterator<std::string>(lines), {}};
  EXPECT_THAT(order, ElementsAre("start", "end", "start", "end"));
  EXPECT_EQ(listDir(images_), std::set<std::string>{"photo.jpg"});
  EXPECT_EQ(listDir(out_), std::set<std::string>{"photo.jpg"});
  EXPECT_EQ(ReadFile(backupOf(path)), original);
}

// A file reached through a symbolic link is compressed as the file it points to: its size is the
// target's, in place the link is replaced by the result, and the file it pointed to is never
// touched. Restore puts the original's bytes back under the link's name.
TEST_F(TaskTest, ALinkIsCompressedAsTheFileItPointsTo) {
  const std::string target = root_ + "/elsewhere/photo.jpg", link = images_ + "/photo.jpg";
  fs::create_directories(root_ + "/elsewhere");
  const std::string original = jpegBytes();
  WriteFile(target, original);
  fs::create_symlink(target, link);
  auto record = std::make_shared<TaskImage>(1, link, static_cast<int64_t>(original.size()), dirs());
  record->SetOption(options(""));
  ASSERT_EQ(record->Compress(), Error());
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_LT(fs::file_size(link), original.size());
  EXPECT_EQ(ReadFile(target), original);
  ASSERT_EQ(record->Restore(), Error());
  EXPECT_EQ(ReadFile(link), original);
  EXPECT_EQ(ReadFile(target), original);
}

// A path whose Base64 would pass the file-name limit still gets its backup and thumbnail.
TEST_F(TaskTest, ALongPathGetsItsBackupAndThumbnail) {
  std::string dir = images_;
  for (int i = 0; i < 3; ++i) dir += "/" + std::string(60, 'a' + i);
  fs::create_directories(dir);
  const std::string path = dir + "/" + std::string(40, 'p') + ".jpg";
  ASSERT_GT(path.size(), 200u);
  const std::string original = jpegBytes();
  WriteFile(path, original);
  auto record = image(path);
  record->SetOption(options(""));
  ASSERT_EQ(record->Compress(), Error());
  EXPECT_EQ(ReadFile(record->Snapshot().BackupPath), original);
  auto [thumbnail, err] = record->ThumbnailImagePath();
  EXPECT_EQ(err, Error());
  EXPECT_TRUE(fs::exists(thumbnail));
  ASSERT_EQ(record->Restore(), Error());
  EXPECT_EQ(ReadFile(path), original);
}

// Sizes beyond what the arithmetic holds are clamped: the normal result is far below them.
TEST_F(TaskTest, AHugeTargetSizeTakesTheNormalResult) {
  const std::string path = images_ + "/photo.jpg";
  WriteFile(path, jpegBytes());
  auto record = image(path);
  record->SetOption(options(out_, "", UINT64_MAX));
  EXPECT_EQ(record->Compress(), Error());
}

// CompressSync into the file's own folder replaces the file only with a smaller result.
TEST_F(TaskTest, CompressSyncNeverReplacesItsInputWithALargerResult) {
  const std::string path = images_ + "/photo.jpg";
  const std::string original = jpegBytes();
  WriteFile(path, original);
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  tools_.Fake("cjpeg-mod", "cat \"$9\" \"$9\"");
  CompressSyncResult r = CompressSync(dirs(), path, options(images_));
  EXPECT_EQ(r.err, ErrorCompressLarger);
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(ReadFile(path), original);
  EXPECT_EQ(listDir(images_), std::set<std::string>{"photo.jpg"});
}

// While the encoder runs, its scratch names belong to a recorded plan; afterwards, neither
// remains.
TEST_F(TaskTest, ScratchNamesAreKnownWhileTheyLive) {
  const std::string path = images_ + "/photo.jpg";
  WriteFile(path, jpegBytes());
  const std::string seen = root_ + "/seen";
  tools_.Fake("cjpeg-mod", "ls '" + cache_ + "/plans' > '" + seen + "'\nexec \"$REAL\" \"$@\"");
  auto record = image(path);
  record->SetOption(options(out_, "", 2000));
  ASSERT_EQ(record->Compress(), Error());
  std::istringstream names(ReadFile(seen));
  std::vector<std::string> plans{std::istream_iterator<std::string>(names), {}};
  ASSERT_EQ(plans.size(), 1u);
  EXPECT_TRUE(LooksLikeScratchName(plans[0]));
  EXPECT_THAT(plans[0], ::testing::EndsWith(".plan"));
  EXPECT_FALSE(IsScratchName(plans[0]));  // settled
  EXPECT_THAT(listDir(cache_ + "/plans"), IsEmpty());
  EXPECT_EQ(listDir(out_), std::set<std::string>{"photo.jpg"});
}

// The user saves, replaces, appends to or deletes the photo while its compression runs (right
// after the encoder made its result from the old bytes): in place, the user's file is never
// replaced or deleted; the compression ends FILE_CHANGED with its result and backup dropped.
// Written elsewhere, the result never touches the photo.
TEST_F(TaskTest, TheUsersChangeDuringACompressionWins) {
  const std::string path = images_ + "/photo.jpg";
  const std::string edited = root_ + "/edited.jpg";
  const std::string original = jpegBytes();
  const std::string newPicture = pngBytes();
  WriteFile(edited, newPicture);
  struct Change {
    const char* name;
    std::string shell;
    std::optional<std::string> after;  // what the user left at the path; none: deleted
  };
  const Change changes[] = {
      {"saved under another name and renamed over",
       "cp '" + edited + "' '" + path + ".tmp' && mv '" + path + ".tmp' '" + path + "'",
       newPicture},
      {"appended to", "printf more >> '" + path + "'", original + "more"},
      {"written in place", "cat '" + edited + "' > '" + path + "'", newPicture},
      {"deleted", "rm '" + path + "'", std::nullopt},
  };
  struct Mode {
    const char* name;
    std::string outputDir;
    std::string format;
    uint64_t targetSize;
    const char* tool;
  };
  const Mode modes[] = {
      {"in place", "", "", 0, "cjpeg-mod"},
      {"webp in place", "", "webp_lossy", 0, "cwebp"},
      {"avif in place", "", "avif_lossy", 0, "avifenc"},
      {"target size in place", "", "", 1'000'000, "cjpeg-mod"},
      {"elsewhere", out_, "", 0, "cjpeg-mod"},
  };
  for (const Mode& mode : modes) {
    for (const Change& change : changes) {
      SCOPED_TRACE(std::string(mode.name) + ", " + change.name);
      for (const std::string& dir : {images_, out_, cache_}) {
        fs::remove_all(dir);
        fs::create_directories(dir);
      }
      WriteFile(path, original);
      for (const char* tool : {"cjpeg-mod", "cwebp", "avifenc"}) {
        tools_.Fake(tool, std::string(tool) == mode.tool
                              ? "\"$REAL\" \"$@\"\nstatus=$?\n" + change.shell + "\nexit $status"
                              : "exec \"$REAL\" \"$@\"");
      }
      auto record = image(path);
      record->SetOption(options(mode.outputDir, mode.format, mode.targetSize));
      Error err = record->Compress();

      if (change.after) {
        EXPECT_EQ(ReadFile(path), *change.after);
      } else {
        EXPECT_FALSE(fs::exists(path));
      }
      EXPECT_THAT(listDir(cache_ + "/plans"), IsEmpty());
      if (!mode.outputDir.empty()) {
        EXPECT_EQ(err, Error());
        EXPECT_EQ(listDir(out_), std::set<std::string>{"photo.jpg"});
        continue;
      }
      EXPECT_EQ(err, ErrorFileChanged);
      EXPECT_FALSE(record->Snapshot().IsCompressed);
      EXPECT_EQ(listDir(images_),
                change.after ? std::set<std::string>{"photo.jpg"} : std::set<std::string>{});
      EXPECT_THAT(listDir(cache_ + "/backup"), IsEmpty());
    }
  }
}

// After a compression the user puts a new picture where Restore would write or delete: it stays.
// Where Restore would have replaced or filled it, the backup stays too and Restore says so.
TEST_F(TaskTest, RestoreNeverReplacesANewerFile) {
  const std::string path = images_ + "/photo.jpg";
  const std::string original = jpegBytes();
  const std::string newPicture = pngBytes();
  struct Case {
    const char* name;
    std::string outputDir;
    std::string format;
    std::string userWrites;  // where the user puts his new picture after the compression
    bool restored;           // the original came back
  };
  const Case cases[] = {
      {"in place, the result replaced", "", "", path, false},
      {"webp in place, a new file at the freed name", "", "webp_lossy", path, false},
      {"webp in place, the result replaced", "", "webp_lossy", path + ".webp", true},
      {"avif in place, a new file at the freed name", "", "avif_lossy", path, false},
      {"avif in place, the result replaced", "", "avif_lossy", path + ".avif", true},
      {"elsewhere, the result replaced", out_, "", out_ + "/photo.jpg", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& dir : {images_, out_, cache_}) {
      fs::remove_all(dir);
      fs::create_directories(dir);
    }
    WriteFile(path, original);
    auto record = image(path);
    record->SetOption(options(c.outputDir, c.format));
    ASSERT_EQ(record->Compress(), Error());
    const std::string tmp = c.userWrites + ".saving";
    WriteFile(tmp, newPicture);
    fs::rename(tmp, c.userWrites);

    Error err = record->Restore();
    EXPECT_EQ(ReadFile(c.userWrites), newPicture);
    if (c.restored) {
      EXPECT_EQ(err, Error());
      EXPECT_EQ(ReadFile(path), original);
      EXPECT_THAT(listDir(cache_ + "/backup"), IsEmpty());
      continue;
    }
    EXPECT_EQ(err, ErrorFileChanged);
    EXPECT_TRUE(record->Snapshot().IsCompressed);
    EXPECT_EQ(ReadFile(backupOf(path)), original);
    EXPECT_THAT(log_.Text(), HasSubstr(backupOf(path)));
    std::set<std::string> left{"photo.jpg"};
    if (!c.format.empty()) left.insert("photo.jpg" + suffixOf(c.format));
    EXPECT_EQ(listDir(images_), left);  // no scratch file either
  }
}

// With keep_dates every result, wherever it goes, takes the access and modification times its
// original had when the work began; without, it has its own, of now.
TEST_F(TaskTest, KeepDatesGivesEveryResultTheOriginalsDates) {
  enum class Run { kWorker, kCompressSync };
  struct Case {
    const char* name;
    Run run;
    bool elsewhere;
    std::string format;
  };
  const Case cases[] = {
      {"in place", Run::kWorker, false, ""},
      {"webp beside", Run::kWorker, false, "webp_lossy"},
      {"avif beside", Run::kWorker, false, "avif_lossy"},
      {"output folder", Run::kWorker, true, ""},
      {"target size in place", Run::kWorker, false, ""},
      {"CompressSync into another folder", Run::kCompressSync, true, ""},
      {"CompressSync in place", Run::kCompressSync, false, ""},
  };
  const std::string path = images_ + "/photo.jpg";
  // Nanoseconds too: a file system that keeps them gets them back exactly.
  const timespec past[2] = {{1'000'000'000, 123'456'789}, {1'200'000'000, 987'654'321}};
  for (const Case& c : cases) {
    for (bool keepDates : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (keepDates ? ", dates kept" : ", dates not kept"));
      for (const std::string& dir : {images_, out_, cache_}) {
        fs::remove_all(dir);
        fs::create_directories(dir);
      }
      WriteFile(path, jpegBytes());
      ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), past, 0), 0);
      auto o = std::make_shared<CompressOptions>();
      o->set_output_dir(c.elsewhere ? out_ : (c.run == Run::kCompressSync ? images_ : ""));
      o->set_format(c.format);
      if (std::string(c.name).starts_with("target size")) o->set_targetsize(1'000'000);
      o->set_keep_dates(keepDates);
      const time_t started = ::time(nullptr);

      std::string result;
      if (c.run == Run::kWorker) {
        auto record = image(path);
        record->SetOption(o);
        ASSERT_EQ(record->Compress(), Error());
        result = record->Snapshot().CompressedImagePath;
        // The stamp names the result as it stands, dates included.
        if (!c.elsewhere) {
          StampRecord stamp;
          ASSERT_TRUE(ReadResultStamp(record->Snapshot().OriginalImagePath, stamp));
          EXPECT_EQ(StampOf(result).first, stamp.stamp);
        }
      } else {
        CompressSyncResult r = CompressSync(dirs(), path, o);
        ASSERT_EQ(r.err, Error());
        result = r.outputPath;
      }
      struct stat info {};
      ASSERT_EQ(::stat(result.c_str(), &info), 0) << result;
      if (keepDates) {
        EXPECT_EQ(info.st_atim.tv_sec, past[0].tv_sec);
        EXPECT_EQ(info.st_atim.tv_nsec, past[0].tv_nsec);
        EXPECT_EQ(info.st_mtim.tv_sec, past[1].tv_sec);
        EXPECT_EQ(info.st_mtim.tv_nsec, past[1].tv_nsec);
      } else {
        // A second of slack: the file system's clock may lag the wall clock by a tick.
        EXPECT_GE(info.st_mtim.tv_sec, started - 1);
        EXPECT_GE(info.st_atim.tv_sec, started - 1);
      }
    }
  }
}

// A private picture stays private: the result in place keeps mode 600, one written elsewhere gets
// no bit the original lacks, and its backup is the user's alone.
TEST_F(TaskTest, APrivatePhotoStaysPrivate) {
  const std::string path = images_ + "/photo.jpg";
  for (const std::string& outputDir : {std::string(), out_}) {
    SCOPED_TRACE(outputDir.empty() ? "in place" : "elsewhere");
    fs::remove_all(cache_);
    WriteFile(path, jpegBytes());
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    auto record = image(path);
    record->SetOption(options(outputDir));
    ASSERT_EQ(record->Compress(), Error());
    const std::string result = record->Snapshot().CompressedImagePath;
    EXPECT_EQ(permissionBits(result), 0600u);
    if (outputDir.empty()) {
      EXPECT_EQ(permissionBits(backupOf(path)), 0600u);
      EXPECT_EQ(permissionBits(cache_ + "/backup"), 0700u);
    }
    ASSERT_FALSE(record->ThumbnailImagePath().second);
    EXPECT_EQ(permissionBits(record->Snapshot().ThumbnailPath), 0600u);
    EXPECT_EQ(permissionBits(cache_ + "/thumbnail"), 0700u);
    ASSERT_EQ(record->Restore(), Error());
    EXPECT_EQ(permissionBits(path), 0600u);
  }
}

}  // namespace
}  // namespace task
