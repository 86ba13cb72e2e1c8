/*
 * Tests the registry, the file index and the two work trackers from record_work.h on small records
 * built by record(). idOf takes a file's device and inode from stat, so the index sees what the
 * filesystem reports.
 */
#include "app/task/record_registry.h"

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "app/task/record_work.h"
#include "platform/testing/files.h"
#include "platform/testing/scratch_dir.h"

namespace task {
namespace {

namespace fs = std::filesystem;

std::shared_ptr<TaskImage> record(uint64_t id, const std::string& path) {
  return std::make_shared<TaskImage>(id, path, 1, Dirs{});
}

// On a failed stat the failure is reported with the path, and info stays zeroed, giving FileId{}.
FileId idOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return FileId{info.st_dev, info.st_ino};
}

TEST(RecordRegistry, OnePathOneRecordAndOnlyThatRecordLeaves) {
  RecordRegistry registry;
  auto first = record(1, "/photos/a.jpg");
  auto samePath = record(2, "/photos/a.jpg");
  EXPECT_TRUE(registry.Add(first));
  // The same path under a new ID is refused and registers nothing under ID 2.
  EXPECT_FALSE(registry.Add(samePath));
  EXPECT_EQ(registry.ById(2), nullptr);
  EXPECT_FALSE(registry.Drop(samePath));  // never registered: the first stays
  EXPECT_EQ(registry.ByPath("/photos/a.jpg"), first);

  EXPECT_TRUE(registry.Add(record(7, "/photos/c.jpg")));
  EXPECT_TRUE(registry.Add(record(3, "/photos/b.jpg")));
  std::vector<uint64_t> ids;
  for (const auto& image : registry.AllInIdOrder()) ids.push_back(image->ID);
  // The IDs come back 1, 3, 7 even though 7 was added before 3: the result is sorted by ID, not
  // kept in insertion order.
  EXPECT_EQ(ids, (std::vector<uint64_t>{1, 3, 7}));

  EXPECT_TRUE(registry.Drop(first));
  EXPECT_FALSE(registry.Contains(1));
  EXPECT_FALSE(registry.HasPath("/photos/a.jpg"));
}

// An entry is only as good as the path's file now: a result that replaced the file, or an inode
// reused by a new file, must not meet the record any more.
TEST(FileIndex, FindsARecordOnlyWhileItsPathIsStillThatFile) {
  const platform::testing::ScratchDir dir("file_index");
  const std::string path = (dir.path() / "a.jpg").string();
  const std::string link = (dir.path() / "link.jpg").string();
  platform::testing::WriteFile(path, "original");
  fs::create_symlink(path, link);
  auto image = record(1, path);
  FileIndex files;
  files.Index(image, idOf(path));

  EXPECT_EQ(files.Find(idOf(link)), image) << "another spelling of the same file";
  EXPECT_EQ(files.Find(FileId{}), nullptr) << "a free path meets nothing";

  const FileId before = idOf(path);
  const std::string replacement = (dir.path() / "new").string();
  platform::testing::WriteFile(replacement, "result");
  // Renaming a new file over path gives the path another inode, so the entry under before no
  // longer matches and Find drops it.
  fs::rename(replacement, path);
  EXPECT_EQ(files.Find(before), nullptr) << "the path holds another file now";

  files.Index(image, idOf(path));
  files.Forget(image);
  EXPECT_EQ(files.Find(idOf(path)), nullptr);
}

TEST(InFlightRecords, OptionsAskedDuringACompressionWaitForItsEnd) {
  InFlightRecords inFlight;
  auto first = std::make_shared<const CompressOptions>();
  auto newest = std::make_shared<const CompressOptions>();
  EXPECT_FALSE(inFlight.Defer(1, first)) << "not being compressed: nothing to wait for";

  inFlight.Begin(1);
  EXPECT_TRUE(inFlight.Defer(1, first));
  EXPECT_TRUE(inFlight.Defer(1, newest));
  // Each Defer replaces the one before, so End hands back newest, the last options asked for.
  EXPECT_EQ(inFlight.End(1), std::optional<Options>(newest));
  EXPECT_FALSE(inFlight.Contains(1));

  inFlight.Begin(2);
  // A null pointer is still an Options value, so Defer keeps it; DropDeferred is what removes it
  // before End.
  EXPECT_TRUE(inFlight.Defer(2, nullptr)) << "null options are a request too";
  inFlight.DropDeferred(2);
  EXPECT_EQ(inFlight.End(2), std::nullopt);
}

TEST(RetiringRecords, ARecordLeavesUnderEveryKey) {
  RetiringRecords retiring;
  auto a = record(1, "/photos/a.jpg");
  auto b = record(2, "/photos/b.jpg");
  retiring.Add("k:a", a);
  retiring.Add("k:a2", a);
  retiring.Add("k:a", b);
  std::vector<std::shared_ptr<TaskImage>> busy;
  // Key k:a holds both a and b, so two records are collected.
  retiring.CollectOn("k:a", busy);
  EXPECT_EQ(busy.size(), 2u);

  // Erasing a removes both of its keys; k:a stays because b is also under it.
  retiring.Erase(a);
  EXPECT_FALSE(retiring.HasKey("k:a2"));
  EXPECT_TRUE(retiring.HasKey("k:a"));
  retiring.Erase(b);
  EXPECT_TRUE(retiring.Empty());
}

}  // namespace
}  // namespace task
