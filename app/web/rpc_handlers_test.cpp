/*
 * Tests PelvoRPC's handlers by calling them directly, without a server. Each fixture test builds a
 * taskManager and a PelvoRPC over a scratch folder holding three image files and one text file.
 * Streaming handlers write into a Collector's ServerWriter. Calls that do not end on their own run
 * on a separate thread and are ended by cancelling their ServerContext. Compression events are
 * produced by calling the manager's OnCompress* callbacks directly; these reach whatever
 * CompressProgress call holds the subscriber slot. The last test runs a real compression through
 * the Compress handler and checks the quality figure on each event.
 */
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/img/testing/encoders.h"
#include "app/img/testing/jpeg.h"
#include "app/img/testing/photo.h"
#include "app/task/backup_store.h"
#include "app/web/rpc.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/scratch_dir.h"

namespace web {
namespace {

namespace fs = std::filesystem;
using platform::grpcweb::ServerContext;
using platform::grpcweb::ServerWriter;
using platform::grpcweb::Status;

// Collects what a handler sends; `accept` false plays a client that has left.
template <class T>
struct Collector {
  // The writer records every message, even when `accept` is false, and returns `accept` as the
  // send result. A test therefore sees what a handler tried to send to a client that has left. The
  // lock is needed because handler threads send while the test thread polls.
  explicit Collector(bool accept = true)
      : writer([this, accept](const T& message) {
          std::scoped_lock lock(mutex);
          messages.push_back(message);
          return accept;
        }) {}
  // Returns a copy taken under the lock, so a test can poll safely while a handler thread is still
  // sending.
  std::vector<T> Messages() {
    std::scoped_lock lock(mutex);
    return messages;
  }
  std::mutex mutex;
  std::vector<T> messages;
  // Declared last, so it is destroyed before the vector and the mutex its callback uses.
  ServerWriter<T> writer;
};

class RPCTest : public ::testing::Test {
 protected:
  // Only the three files with image extensions count as images; the later tests expect three
  // images, so notes.txt is skipped.
  void SetUp() override {
    fs::create_directories(dir_ / "photos" / "sub");
    for (const char* name : {"b.jpg", "a.png", "sub/c.gif", "notes.txt"}) {
      std::ofstream(dir_ / "photos" / name) << "bytes of " << name;
    }
    manager_ = std::make_unique<task::taskManager>(task::Dirs{"", (dir_ / "cache").string()}, 1);
    rpc_ = std::make_unique<PelvoRPC>(*manager_, [this] {
      return task::Dirs{"", (dir_ / "cache").string()};
    });
  }
  // PelvoRPC holds a reference to the manager, so it is destroyed first.
  void TearDown() override {
    rpc_.reset();
    manager_.reset();
  }

  // Runs Include to its end on this thread. With `clientStays` false every send fails, yet the
  // call must still answer OK.
  std::vector<IncludeProgressResponse> include(std::vector<std::string> paths,
                                               bool clientStays = true) {
    IncludeRequest request;
    for (const std::string& p : paths) request.add_paths(p);
    Collector<IncludeProgressResponse> out(clientStays);
    ServerContext ctx;
    EXPECT_EQ(rpc_->Include(ctx, request, out.writer), Status{});
    return out.Messages();
  }
  std::string photo(const std::string& name) { return (dir_ / "photos" / name).string(); }

  // Must be declared before `dir_`, which refers into it; members are initialised in declaration
  // order.
  const platform::testing::ScratchDir scratch_{"rpc_handlers_test"};
  const fs::path& dir_ = scratch_.path();
  std::unique_ptr<task::taskManager> manager_;
  std::unique_ptr<PelvoRPC> rpc_;
};

// The walk of photos yields a.png, b.jpg and sub/c.gif. The second path is a.png again, which is
// already registered, so the final message counts three images.
TEST_F(RPCTest, IncludeEndsWithTheNewImagesInPathOrder) {
  std::vector<IncludeProgressResponse> first =
      include({(dir_ / "photos").string(), photo("a.png")});
  ASSERT_FALSE(first.empty());
  // Every message except the last is a progress report: not done, and carrying no images.
  for (std::size_t i = 0; i + 1 < first.size(); ++i) {
    EXPECT_FALSE(first[i].done());
    EXPECT_EQ(first[i].images_size(), 0);
  }
  const IncludeProgressResponse& final = first.back();
  EXPECT_TRUE(final.done());
  EXPECT_EQ(final.included(), 3u);  // a.png met twice, registered once
  ASSERT_EQ(final.images_size(), 3);
  EXPECT_EQ(final.images(0).path(), photo("a.png"));
  EXPECT_EQ(final.images(1).path(), photo("b.jpg"));
  EXPECT_EQ(final.images(2).path(), photo("sub/c.gif"));
  EXPECT_LT(final.images(0).id(), final.images(1).id());
  EXPECT_EQ(final.images(1).original_size(), static_cast<int64_t>(fs::file_size(photo("b.jpg"))));
  EXPECT_EQ(final.images(1).compressed_size(), 0);
  // The sample is a base name; which one it is depends on the timing of the 50 ms reports.
  EXPECT_THAT(final.sample_name(), ::testing::AnyOf("a.png", "b.jpg", "c.gif"));

  // Nothing new the second time.
  std::vector<IncludeProgressResponse> again = include({(dir_ / "photos").string()});
  EXPECT_TRUE(again.back().done());
  EXPECT_EQ(again.back().included(), 0u);
  EXPECT_EQ(again.back().images_size(), 0);
}

// With no paths there is nothing to report, so the final message is the only one sent.
TEST_F(RPCTest, IncludeOfNothingSendsOnlyTheFinalMessage) {
  std::vector<IncludeProgressResponse> messages = include({});
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_TRUE(messages[0].done());
  EXPECT_EQ(messages[0].included(), 0u);
  EXPECT_EQ(messages[0].images_size(), 0);
}

// Every send fails here, so the manager itself is asked whether the listed ids were registered.
TEST_F(RPCTest, IncludeRegistersEvenWhenTheClientLeft) {
  std::vector<IncludeProgressResponse> messages = include({(dir_ / "photos").string()}, false);
  ASSERT_EQ(messages.back().images_size(), 3);
  for (const TaskImageInfo& info : messages.back().images()) {
    EXPECT_NE(manager_->GetImage(info.id()), nullptr) << info.path();
  }
}

// The 4000 files are empty; they are still counted, since the count is taken from file names.
TEST_F(RPCTest, IncludeCountsEveryImageFileItMeets) {
  fs::create_directories(dir_ / "many");
  for (int i = 0; i < 4000; ++i) std::ofstream(dir_ / "many" / (std::to_string(i) + ".png"));
  std::vector<IncludeProgressResponse> messages = include({(dir_ / "many").string()});
  ASSERT_GE(messages.size(), 1u);
  uint64_t last = 0;
  for (std::size_t i = 0; i + 1 < messages.size(); ++i) {
    EXPECT_FALSE(messages[i].done());
    EXPECT_GE(messages[i].included(), last) << "the count never goes back";
    last = messages[i].included();
  }
  EXPECT_EQ(messages.back().included(), 4000u);
}

// The reporter sends on its clock whether or not a name came: here registration cannot finish,
// because the manager's folders are held back by the test.
TEST_F(RPCTest, IncludeReportsProgressWhileItWaits) {
  // The test fulfils this promise after 400 ms, which lets the stalled registration go on.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> holdBack{false};
  // The old PelvoRPC must go before its manager is replaced; the assignment below then destroys
  // the old manager.
  rpc_.reset();
  // While `holdBack` is set, each call of this folder function blocks until `released` is ready,
  // which stalls registration inside the manager.
  manager_ = std::make_unique<task::taskManager>(
      [this, released, &holdBack] {
        if (holdBack) released.wait();
        return task::Dirs{"", (dir_ / "cache").string()};
      },
      1);
  rpc_ = std::make_unique<PelvoRPC>(*manager_, [this] {
    return task::Dirs{"", (dir_ / "cache").string()};
  });
  // Registered before the hold starts, so the final message lists only b.jpg and sub/c.gif.
  ASSERT_EQ(manager_->Include(nullptr, {photo("a.png")}).size(), 1u);
  holdBack = true;
  std::vector<IncludeProgressResponse> messages;
  std::thread call([&] { messages = include({(dir_ / "photos").string()}); });
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  release.set_value();
  call.join();

  // At one report per 50 ms, 400 ms gives about eight; asking for three leaves slack for a loaded
  // machine.
  ASSERT_GE(messages.size(), 3u) << "a 400 ms wait must show in progress messages";
  for (std::size_t i = 0; i + 1 < messages.size(); ++i) {
    EXPECT_FALSE(messages[i].done());
    EXPECT_EQ(messages[i].images_size(), 0);
  }
  EXPECT_TRUE(messages.back().done());
  EXPECT_EQ(messages.back().images_size(), 2) << "a.png was registered before";
}

TEST_F(RPCTest, CompressionEventsGoToTheLatestSubscriberOnly) {
  auto images = manager_->Include(nullptr, {photo("a.png")});
  ASSERT_EQ(images.size(), 1u);
  const auto& image = images[0];

  // Sent before any CompressProgress call exists; the exact count checked at the end shows it was
  // never replayed.
  manager_->OnCompressStart(image);  // nobody listens: lost, never replayed

  Collector<CompressProgressResponse> older, newer;
  ServerContext olderCtx, newerCtx;
  std::thread olderCall([&] { rpc_->CompressProgress(olderCtx, EmptyRequest(), older.writer); });
  // Wait until the older call has subscribed before the newer one replaces it.
  while (older.Messages().empty()) {
    // Start events are sent repeatedly until one arrives, which proves the older call has
    // subscribed.
    manager_->OnCompressStart(image);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::thread newerCall([&] { rpc_->CompressProgress(newerCtx, EmptyRequest(), newer.writer); });
  while (newer.Messages().empty()) {
    manager_->OnCompressStart(image);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The newer call holds the slot from here on.
  std::size_t olderCount = older.Messages().size();
  // The older call's end leaves the newer subscription in place.
  olderCtx.Cancel();
  // The older call unsubscribes on its way out, but the slot now holds the newer stream, so that
  // subscription stays.
  olderCall.join();
  // Counted after the older call ended, so exactly two events should follow: the success and the
  // failure.
  std::size_t newerCount = newer.Messages().size();
  manager_->OnCompressSuccess(image);
  // The text carries a stray byte; the expectation below shows it arrives as "?".
  manager_->OnCompressFailed(image, Error::New("bad byte \xff here"));
  newerCtx.Cancel();
  newerCall.join();
  // Once both calls have ended the slot is empty, so this event is dropped, and `got` gains
  // nothing more.
  manager_->OnCompressStart(image);  // after every call ended: lost

  EXPECT_EQ(older.Messages().size(), olderCount) << "a replaced subscriber hears nothing";
  std::vector<CompressProgressResponse> got = newer.Messages();
  ASSERT_EQ(got.size(), newerCount + 2);
  const CompressProgressResponse& success = got[newerCount];
  EXPECT_EQ(success.id(), image->ID);
  EXPECT_EQ(success.status(), CompressProgressResponse::SUCCESS);
  const CompressProgressResponse& failed = got[newerCount + 1];
  EXPECT_EQ(failed.status(), CompressProgressResponse::FAILED);
  EXPECT_EQ(failed.error(), "bad byte ? here");
}

// Each unary handler logs its method name followed by OneLineText of the request, and answers
// success even when the ids are unknown.
TEST_F(RPCTest, UnaryCallsDumpTheRequestAndAnswerSuccess) {
  platform::testing::LogCapture log;
  ServerContext ctx;
  CompressRequest compress;
  compress.add_ids(12345);  // not registered: skipped
  EXPECT_TRUE(rpc_->Compress(ctx, compress).first.success());
  IdsRequest ids;
  ids.add_ids(7);
  ids.add_ids(8);
  EXPECT_TRUE(rpc_->Restore(ctx, ids).first.success());
  EXPECT_TRUE(rpc_->Remove(ctx, ids).first.success());
  // An options message with no fields set prints as `options { }`.
  EXPECT_THAT(log.Text(), ::testing::HasSubstr("Compress ids: 12345 options { }\n"));
  EXPECT_THAT(log.Text(), ::testing::HasSubstr("Restore ids: 7 ids: 8\n"));
  EXPECT_THAT(log.Text(), ::testing::HasSubstr("Remove ids: 7 ids: 8\n"));
}

// a.png holds only text, so the compression fails, and its error text becomes the status message.
TEST_F(RPCTest, CompressSyncFailureIsUnknownWithTheText) {
  CompressSyncRequest request;
  request.set_path(photo("a.png"));  // text under a PNG name
  ServerContext ctx;
  auto [response, status] = rpc_->CompressSync(ctx, request);
  EXPECT_EQ(status, (Status{platform::grpcweb::kCodeUnknown, "FORMAT_NOT_SUPPORTED"}));
}

// A Restore that cannot put an original back answers failure, and says which and why in the log.
TEST_F(RPCTest, RestoreThatCannotPutTheOriginalBackAnswersFailure) {
  // An earlier run compressed b.jpg in place: its backup and the stamp of its result.
  const std::string path = photo("b.jpg");
  // This folder is inside the cache folder given to the manager in SetUp.
  const fs::path backups = dir_ / "cache" / "backup";
  auto [backup, backupErr] = task::MakeBackup(backups.string(), path, "scratch.tmp");
  ASSERT_FALSE(backupErr);
  auto [stamp, stampErr] = task::StampOf(path);
  ASSERT_FALSE(stampErr);
  // An empty Error means success here, as with the two calls above.
  ASSERT_FALSE(task::WriteResultStamp(backup, stamp));
  // Because the backup and the result stamp both exist, Include reports b.jpg as already
  // compressed, with a nonzero compressed size.
  std::vector<IncludeProgressResponse> got = include({path});
  ASSERT_EQ(got.back().images_size(), 1);
  ASSERT_GT(got.back().images(0).compressed_size(), 0u);

  // Replacing the backup file with a directory makes it unreadable as a file, so restoring from it
  // fails.
  fs::remove(backup);
  fs::create_directory(backup);  // no longer readable as a file
  platform::testing::LogCapture log;
  ServerContext ctx;
  IdsRequest ids;
  ids.add_ids(got.back().images(0).id());
  // The failure shows only as `success` false; the reason and the path go to the log.
  EXPECT_FALSE(rpc_->Restore(ctx, ids).first.success());
  EXPECT_THAT(log.Text(), ::testing::HasSubstr("cannot restore the original from its backup"));
  EXPECT_THAT(log.Text(), ::testing::HasSubstr(path));
}

// A synchronous compression never writes over a registered image: it fails before anything
// moves. Its own file in its own folder stays the caller's business.
TEST_F(RPCTest, CompressSyncNeverWritesOverARegisteredImage) {
  // Registers photos, so photos/b.jpg becomes a registered image.
  ASSERT_FALSE(include({(dir_ / "photos").string()}).back().images().empty());
  fs::create_directories(dir_ / "elsewhere");
  const fs::path source = dir_ / "elsewhere" / "b.jpg";
  std::ofstream(source) << "another picture";
  CompressSyncRequest request;
  request.set_path(source.string());
  // The output would be photos/b.jpg, which is exactly the registered image.
  request.mutable_options()->set_output_dir((dir_ / "photos").string());
  ServerContext ctx;
  auto [response, status] = rpc_->CompressSync(ctx, request);
  EXPECT_EQ(status, (Status{platform::grpcweb::kCodeUnknown, "OUTPUT_PATH_TAKEN"}));
  std::ifstream kept(dir_ / "photos" / "b.jpg");
  // Its bytes are unchanged, which shows the call failed before writing anything.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "bytes of b.jpg");
}

// The quality figure rides on SUCCESS only: a real JPEG compression carries a plausible SSIM,
// its START nothing, and a failure nothing either.
TEST(CompressProgressQuality, SsimOnSuccessOnly) {
  // When MissingEncoders returns a non-empty text the encoder is absent, and the test is skipped
  // with that text.
  if (std::string missing = util::testing::MissingEncoders({"cjpeg-mod"}); !missing.empty())
    GTEST_SKIP() << missing;
  const platform::testing::ScratchDir scratch("rpc_quality_test");
  // Light grain: what a quality-75 encoder drops of heavy grain is no fault of the figure.
  const util::testing::PhotoPainter painter(320, 240, 0, 3);
  const std::vector<uint8_t> photo = util::testing::EncodeJpegRows(
      320, 240, 3, JCS_RGB, [&](int y, uint8_t* row) { painter.Row(y, row); }, {.quality = 95});
  const std::string good = scratch.write("photo.jpg", photo);
  // Text stored under a .jpg name, so its compression must fail.
  const std::string bad = scratch.write("bitmap.jpg", std::string("BM not a jpeg at all"));
  const task::Dirs dirs{util::testing::EncoderDir(), scratch / "cache"};
  task::taskManager manager(dirs, 1);
  PelvoRPC rpc(manager, [dirs] { return dirs; });
  const auto images = manager.Include(nullptr, {good, bad});
  ASSERT_EQ(images.size(), 2u);

  Collector<CompressProgressResponse> events;
  ServerContext ctx;
  std::thread call([&] { rpc.CompressProgress(ctx, EmptyRequest(), events.writer); });
  // Subscribed once an event sent now arrives.
  while (events.Messages().empty()) {
    // Probe events land before `before` is taken and are excluded from the checks below.
    manager.OnCompressStart(images[0]);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const size_t before = events.Messages().size();
  CompressRequest request;
  ServerContext compressCtx;
  // The request has no ids, so both registered images are queued.
  ASSERT_EQ(rpc.Compress(compressCtx, request).second, Status{});
  // Counts SUCCESS and FAILED events. The loop waits until both images have ended, for at most
  // 3000 × 10 ms = 30 s.
  auto ended = [&] {
    int count = 0;
    for (const auto& event : events.Messages())
      count += event.status() != CompressProgressResponse::START;
    return count;
  };
  for (int i = 0; i < 3000 && ended() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ctx.Cancel();
  call.join();

  const std::vector<CompressProgressResponse> all = events.Messages();
  const std::vector<CompressProgressResponse> got(all.begin() + static_cast<long>(before),
                                                  all.end());
  // Four events: one START plus one ending for each of the two images.
  ASSERT_EQ(got.size(), 4u);
  for (const CompressProgressResponse& event : got) {
    SCOPED_TRACE(event.ShortDebugString());
    // The image's path is looked up by the event's id to tell the good image from the bad one.
    const bool isGood = manager.GetImage(event.id())->Path == good;
    switch (event.status()) {
      case CompressProgressResponse::START:
        EXPECT_FALSE(event.has_ssim());
        break;
      case CompressProgressResponse::SUCCESS:
        ASSERT_TRUE(isGood);
        ASSERT_TRUE(event.has_ssim());
        EXPECT_GT(event.ssim(), 0.8);
        EXPECT_LE(event.ssim(), 1.0);
        break;
      case CompressProgressResponse::FAILED:
        EXPECT_FALSE(isGood) << event.error();
        EXPECT_FALSE(event.has_ssim());
        break;
      default:
        ADD_FAILURE() << "unexpected status";
    }
  }
}

}  // namespace
}  // namespace web
