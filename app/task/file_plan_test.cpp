/*
 * Tests the text form of a plan record, start-up recovery of plans an earlier run left behind, the
 * names backups take in the cache, and the backup store. Each recovery test builds an image folder
 * and a cache folder inside a scratch directory, writes records with EncodePlan or by hand, calls
 * RecoverFilePlans once and then checks exactly which files remain and what they hold. The backup
 * test makes two backups of one path, stamps the result that replaced the second, and asks
 * BackupIndex which backup a file at the path stands for.
 */
#include "app/task/file_plan.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/task/backup_store.h"
#include "app/util/util.h"
#include "platform/testing/files.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/scratch_dir.h"

namespace task {
namespace {

namespace fs = std::filesystem;
using platform::testing::ListDir;
using platform::testing::ReadFile;
using platform::testing::ScratchDir;
using platform::testing::WriteFile;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Has the shape of a version-4 UUID (third group starts with 4, fourth with 8); the other ids
// below differ only in their first digit, so they look like scratch names without being this
// plan's.
constexpr const char* kPlanId = "0f0e0d0c-0b0a-4908-8706-050403020100";

TEST(FilePlanRecord, RoundTripsAnyPathAndRefusesATornRecord) {
  // The path holds a newline, a space and a literal "%41", so the encoding must escape all three
  // and must not read the user's own percent sign as an escape.
  FilePlanRecord record{PlanKind::kRestore,
                        "/p/new\nline %41 and space.jpg",
                        "/p/a.jpg.webp",
                        "/cache/backup/X.2",
                        true,
                        {"/p", "/cache/backup"}};
  const std::string text = EncodePlan(record, kPlanId);
  FilePlanRecord back;
  std::string id;
  ASSERT_TRUE(DecodePlan(text, back, id));
  EXPECT_EQ(id, kPlanId);
  EXPECT_EQ(back.kind, record.kind);
  EXPECT_EQ(back.path, record.path);
  EXPECT_EQ(back.output, record.output);
  EXPECT_EQ(back.backup, record.backup);
  EXPECT_EQ(back.freshBackup, record.freshBackup);
  EXPECT_EQ(back.scratchDirs, record.scratchDirs);

  // Dropping only the closing "end" line checks that a record cut exactly at a line boundary is
  // still refused.
  const std::string noEnd = text.substr(0, text.rfind("end\n"));
  std::string shortId = text;
  shortId.replace(shortId.find(kPlanId), 36, "0f0e");
  const struct {
    const char* name;
    std::string text;
  } torn[] = {{"cut before its end", noEnd},
              {"cut inside a line", text.substr(0, text.size() / 2)},
              {"another header", "file-plan 9\n" + text.substr(text.find('\n') + 1)},
              {"an id too short to be a prefix of scratch names only", shortId},
              {"a broken escape",
               "file-plan 1\nid " + std::string(kPlanId) + "\nkind compress\npath /a%4\nend\n"},
              {"empty", ""}};
  for (const auto& c : torn) {
    SCOPED_TRACE(c.name);
    // The same back and id are reused for every case; only the return value is checked, not what a
    // failed decode left in them.
    EXPECT_FALSE(DecodePlan(c.text, back, id));
  }
}

// What a run killed in the middle of a compression or a restore leaves, and what the next start
// makes of it: scratch names gone, a backup kept exactly while it is the only copy of an original.
TEST(Recovery, SettlesWhatAKilledRunLeft) {
  const std::string original = "the original", result = "the result";
  struct Case {
    const char* name;
    PlanKind kind;
    std::string atPath;  // "" : nothing at the path
    bool freshBackup;
    std::string output;  // relative to the image folder
    bool backupKept;
    std::set<std::string> imagesAfter;
  };
  // The backup is kept exactly when it is the only copy of the original: once a result replaced
  // the original, once a conversion deleted it, or while a restore has not yet put it back. With
  // the original still at its path, the backup goes, whether it was fresh or a restore had already
  // finished with it.
  const Case cases[] = {
      {"compression killed before its result moved",
       PlanKind::kCompress,
       original,
       true,
       "",
       false,
       {"photo.jpg"}},
      {"compression killed after its result replaced the original",
       PlanKind::kCompress,
       result,
       true,
       "",
       true,
       {"photo.jpg"}},
      {"conversion killed after the original was deleted",
       PlanKind::kCompress,
       "",
       true,
       "photo.jpg.webp",
       true,
       {"photo.jpg.webp"}},
      {"restore killed before the original was back",
       PlanKind::kRestore,
       result,
       false,
       "",
       true,
       {"photo.jpg"}},
      {"restore of a conversion killed after the original was back",
       PlanKind::kRestore,
       original,
       false,
       "photo.jpg.webp",
       false,
       {"photo.jpg"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir scratch("file_plan_test");
    const fs::path images = scratch.path() / "images", cache = scratch.path() / "cache";
    fs::create_directories(images);
    fs::create_directories(cache / "backup");
    fs::create_directories(cache / "plans");
    const std::string path = (images / "photo.jpg").string();
    if (!c.atPath.empty()) WriteFile(path, c.atPath);
    // Where a case names an output, it holds the result's bytes, as a finished encoder would leave
    // it.
    if (!c.output.empty()) WriteFile(images / c.output, result);
    const std::string backup = (cache / "backup" / cacheFileName(path)).string();
    WriteFile(backup, original);
    // The stamp file beside the backup must share the backup's fate: both kept or both gone.
    WriteFile(backup + ".result", "size 10\nmtime-ns 1\nhash 0000000000000001\n");
    // The plan's scratch files, and names that only look alike.
    WriteFile(images / (std::string(kPlanId) + ".jpg.out"), "partial");
    // A name with two suffixes after the id is still a scratch file: any name that begins with the
    // id counts.
    WriteFile(images / (std::string(kPlanId) + ".jpg.out.try.jpg"), "partial");
    WriteFile(cache / "backup" / (std::string(kPlanId) + ".tmp"), "partial");
    // Differs from kPlanId only in its first digit, so it looks like a scratch name but is not
    // this plan's and must survive untouched.
    const std::string usersOwn = "1f0e0d0c-0b0a-4908-8706-050403020100.jpg";
    WriteFile(images / usersOwn, "the user's");

    // Without an output of its own, the result goes to the original's path, as an in-place
    // compression does.
    FilePlanRecord record{
        c.kind, path,          c.output.empty() ? path : (images / c.output).string(),
        backup, c.freshBackup, {images.string(), (cache / "backup").string()}};
    WriteFile(cache / "plans" / (std::string(kPlanId) + ".plan"), EncodePlan(record, kPlanId));
    // A record temporary torn before its rename must be deleted too, so that the plans folder ends
    // empty.
    WriteFile(cache / "plans" / "2f0e0d0c-0b0a-4908-8706-050403020100.plan.tmp",
              "torn before its rename");

    RecoverFilePlans(cache.string());

    std::set<std::string> expected = c.imagesAfter;
    expected.insert(usersOwn);
    // An exact set comparison, so any scratch file left behind fails the case.
    EXPECT_EQ(ListDir(images), expected);
    EXPECT_EQ(ReadFile(images / usersOwn), "the user's");
    if (!c.atPath.empty()) {
      EXPECT_EQ(ReadFile(path), c.atPath);
    }
    EXPECT_EQ(fs::exists(backup), c.backupKept);
    EXPECT_EQ(fs::exists(backup + ".result"), c.backupKept);
    if (c.backupKept) {
      EXPECT_EQ(ReadFile(backup), original);
    }
    EXPECT_THAT(ListDir(cache / "plans"), IsEmpty());
  }
}

// A record that cannot be decoded is left in place with a log line rather than guessed at or
// deleted.
TEST(Recovery, KeepsAPlanItCannotReadAndSaysSo) {
  ScratchDir scratch("file_plan_test");
  const fs::path plans = scratch.path() / "plans";
  fs::create_directories(plans);
  const std::string name = std::string(kPlanId) + ".plan";
  WriteFile(plans / name, "not a plan");
  platform::testing::LogCapture log;
  RecoverFilePlans(scratch.path().string());
  EXPECT_EQ(ListDir(plans), std::set<std::string>{name});
  EXPECT_THAT(log.Text(), HasSubstr("unreadable file plan kept"));
}

// The plans folder may hold what someone else put there; recovery deletes only the records and
// record temporaries this service names, and leaves one log line for each name it saw.
TEST(Recovery, DeletesOnlyTheRecordsItWritesAndSaysWhatItDidWithEach) {
  ScratchDir scratch("file_plan_test");
  const fs::path plans = scratch.path() / "plans";
  // Its record points at a file that does not exist and has no backup, so settling it has nothing
  // to do but delete the record.
  const std::string otherId = "1f0e0d0c-0b0a-4908-8706-050403020100";
  const FilePlanRecord record{
      PlanKind::kCompress, (scratch.path() / "gone.jpg").string(), "", "", false, {}};
  const struct {
    std::string name;
    std::string content;
    bool kept;
    const char* logged;
  } cases[] = {
      {std::string(kPlanId) + ".plan.tmp", "torn before its rename", false,
       "deleted an unfinished file plan"},
      {otherId + ".plan", EncodePlan(record, otherId), false, "deleted a settled file plan"},
      {"notes.txt", "the user's", true, "kept a file that is not a file plan"},
      {"x.plan", EncodePlan(record, kPlanId), true, "kept a file that is not a file plan"},
      {"x.plan.tmp", "someone's", true, "kept a file that is not a file plan"},
      {otherId + ".tmp", "a scratch name, not a record", true,
       "kept a file that is not a file plan"},
      {otherId + ".plan.tmp.tmp", "someone's", true, "kept a file that is not a file plan"},
      // A record under another record's name was not written by this service as it stands.
      {"3f0e0d0c-0b0a-4908-8706-050403020100.plan", EncodePlan(record, kPlanId), true,
       "unreadable file plan kept"},
  };
  for (const auto& c : cases) WriteFile(plans / c.name, c.content);

  platform::testing::LogCapture log;
  RecoverFilePlans(scratch.path().string());
  const std::string text = log.Text();

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fs::exists(plans / c.name), c.kept);
    if (c.kept) {
      EXPECT_EQ(ReadFile(plans / c.name), c.content);
    }
    std::vector<std::string> lines;
    std::istringstream in(text);
    // A field such as file=.../1f0e...plan also occurs inside the line for 1f0e...plan.tmp.tmp,
    // followed there by a dot; matching only at the line's end or before a space keeps each name
    // to its own lines.
    const std::string field = "file=" + (plans / c.name).string();
    for (std::string line; std::getline(in, line);) {
      if (line.ends_with(field) || line.find(field + " ") != std::string::npos)
        lines.push_back(line);
    }
    // Exactly one line per name: a missing line or a second action on the same file both fail.
    ASSERT_EQ(lines.size(), 1u) << text;
    EXPECT_THAT(lines[0], HasSubstr(c.logged));
  }
}

TEST(CacheFileName, LongPathsGetAStableShorterNameOthersKeepTheirs) {
  EXPECT_EQ(cacheFileName("/x.jpg"), "L3guanBn");
  const std::string dir = "/" + std::string(140, 'd');
  // Each of a and b is 206 characters, whose Base64 would be longer than 200, so both must be
  // shortened; they differ only in their last letters, so the shorter name must depend on the
  // whole path.
  const std::string a = dir + "/" + std::string(60, 'a') + ".jpg";
  const std::string b = dir + "/" + std::string(60, 'a') + ".JPG";
  EXPECT_EQ(cacheFileName(a), cacheFileName(a));
  EXPECT_NE(cacheFileName(a), cacheFileName(b));  // they differ only past the kept prefix
  EXPECT_LE(cacheFileName(a).size(), 200u);
  EXPECT_THAT(cacheFileName(a), HasSubstr("~"));
  // Up to the limit, the name is the Base64 of the path itself.
  const std::string limit(150, 'p');
  // 150 bytes encode to exactly 200 Base64 characters with no padding, the longest name that is
  // still the path itself.
  EXPECT_EQ(cacheFileName(limit).size(), 200u);
  EXPECT_THAT(cacheFileName(limit), ::testing::Not(HasSubstr("~")));
}

TEST(BackupStore, NeverOverwritesABackupAndKnowsTheResultThatReplacedIt) {
  ScratchDir scratch("file_plan_test");
  const std::string backups = (scratch.path() / "backup").string();
  const std::string path = scratch.write("photo.jpg", {'o', 'n', 'e'});
  auto [first, err] = MakeBackup(backups, path, "t1.tmp");
  ASSERT_FALSE(err) << err.Text();
  WriteFile(path, "two");
  auto [second, err2] = MakeBackup(backups, path, "t2.tmp");
  ASSERT_FALSE(err2) << err2.Text();
  EXPECT_EQ(first, backups + "/" + cacheFileName(path));
  // The first backup's name is taken, so the second of the same path gets the next name of its
  // family instead of overwriting it.
  EXPECT_EQ(second, first + ".2");
  EXPECT_EQ(ReadFile(first), "one");
  EXPECT_EQ(ReadFile(second), "two");

  // The second backup's result stands at the path; the first one's is long gone.
  WriteFile(path, "2");
  auto [stamp, stampErr] = StampOf(path);
  ASSERT_FALSE(stampErr);
  // Records the stamp of the result now at the path against the second backup only; the first
  // backup has no stamp.
  ASSERT_FALSE(WriteResultStamp(second, stamp));
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(BackupIndex(backups).ReplacedBy(path, info.st_size, info.st_mtim), second);

  // Same size and time, other bytes: not that result any more.
  WriteFile(path, "3");
  ::utimensat(AT_FDCWD, path.c_str(), std::array<timespec, 2>{info.st_atim, info.st_mtim}.data(),
              0);
  // Size and modification time are set back to the stamped values, yet the match fails, so the
  // stamp checks more than those two.
  EXPECT_EQ(BackupIndex(backups).ReplacedBy(path, info.st_size, info.st_mtim), "");

  // After removal only the first backup is listed, so nothing the second left in the folder
  // remains.
  ASSERT_FALSE(RemoveBackup(second));
  EXPECT_EQ(ListDir(backups), std::set<std::string>{cacheFileName(path)});
}

}  // namespace
}  // namespace task
