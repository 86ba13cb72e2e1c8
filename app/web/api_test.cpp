/*
 * Runs the image route end to end: a scratch directory with one readable PNG and one corrupt JPEG
 * is registered with a fresh manager and served by a test server through the real router. Each
 * test then checks the answer and the captured log. Refusals must be empty 404s whose reason
 * appears only in the log. The original must come back as the file's exact bytes. A thumbnail that
 * cannot be made must give the embedded placeholder.
 */
#include "app/web/api.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/web/assets_compiled.h"
#include "app/web/routes.h"
#include "platform/testing/http_client.h"
#include "platform/testing/http_server.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/scratch_dir.h"

namespace web {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Reads the whole file as raw bytes, since binary mode leaves them unchanged; a file that cannot
// be opened gives an empty string.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// A manager of its own with one real picture and one corrupt "JPEG", behind the real router.
class ImageRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "photos");
    fs::copy_file(fs::path(PELVO_SOURCE_DIR) / "testdata/plain.png", dir_ / "photos/good.png");
    std::ofstream(dir_ / "photos/bad.jpg") << "not a JPEG at all";
    manager_ = std::make_unique<task::taskManager>(task::Dirs{"", (dir_ / "cache").string()}, 1);
    auto images = manager_->Include(nullptr, {(dir_ / "photos").string()});
    ASSERT_EQ(images.size(), 2u);
    bad_ = images[0]->ID;  // path order: bad.jpg, good.png
    good_ = images[1]->ID;
    router_ = Router(*manager_);
    server_ = std::make_unique<platform::testing::TestServer>(
        [this](platform::http::Exchange& ex) { router_->Serve(ex); });
  }
  // Torn down in dependency order: the server stops calling the router first, then the router
  // goes, which holds a reference to the manager it must not outlive.
  void TearDown() override {
    server_.reset();
    router_.reset();
    manager_.reset();
  }

  // One request; a second one on the same connection makes sure the request-log line of the
  // first (written after its answer) is out before the test reads the log.
  platform::testing::Response get(const std::string& target) {
    platform::testing::Client client(server_->Port());
    platform::testing::Response r = client.Do("GET", target);
    EXPECT_EQ(client.Do("GET", "/info").status, 200);
    return r;
  }

  // Declared before dir_, so it is built first and dir_ can bind to its path.
  const platform::testing::ScratchDir scratch_{"api_test"};
  const fs::path& dir_ = scratch_.path();
  std::unique_ptr<task::taskManager> manager_;
  std::unique_ptr<platform::http::Router> router_;
  std::unique_ptr<platform::testing::TestServer> server_;
  uint64_t bad_ = 0, good_ = 0;
};

TEST_F(ImageRouteTest, RefusesWithAnEmptyBodyAndTheReasonInTheLog) {
  const std::string good = std::to_string(good_);
  struct Case {
    std::string target;
    std::string reason;
    bool logsImageLine;
  };
  // The first four ids fail parsing, so the handler refuses before its "image: " log line. For
  // example, 18446744073709551616 is one past UINT64_MAX: once 1844674407370955161 is parsed, the
  // last digit 6 fails the overflow check. "0" and "999999" do parse but name no registered image.
  // The type match is case-sensitive.
  const Case cases[] = {
      {"/image/abc/original", "image not found", false},
      {"/image/-1/original", "image not found", false},
      {"/image/+" + good + "/original", "image not found", false},
      {"/image/18446744073709551616/original", "image not found", false},
      {"/image/0/original", "image not found", true},
      {"/image/999999/original", "image not found", true},
      {"/image/" + good + "/Original", "unknown image type", true},
      {"/image/" + good + "/compressed", "image not compressed", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    // A fresh capture for each case, so one case's reason cannot satisfy the next case's check.
    platform::testing::LogCapture log;  // entries and the request log alike
    platform::testing::Response r = get(c.target);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "");
    EXPECT_THAT(log.Text(), HasSubstr(c.reason));
    if (c.logsImageLine) {
      EXPECT_THAT(log.Text(), HasSubstr("image: "));
    } else {
      EXPECT_THAT(log.Text(), Not(HasSubstr("image: ")));
    }
  }
  // Targets that do not match "/image/:id/:type" never reach the handler; the router answers them
  // itself with its default 404 body.
  for (const std::string& target : {"/image/" + good, "/image/" + good + "/thumbnail/x"}) {
    EXPECT_EQ(get(target).body, "404 page not found\n") << target;
  }
}

TEST_F(ImageRouteTest, ServesTheOriginalAsAStaticFile) {
  platform::testing::Response r = get("/image/" + std::to_string(good_) + "/original");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("content-type"), "image/png");
  EXPECT_EQ(r.body, slurp(dir_ / "photos/good.png"));
  EXPECT_FALSE(r.Header("last-modified").empty());
}

TEST_F(ImageRouteTest, ThumbnailOrThePlaceholderWithAWarning) {
  const std::string placeholder = FSMustByte(false, "/no-thumbnail.png");
  {
    platform::testing::Response r = get("/image/" + std::to_string(good_) + "/thumbnail");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("content-type"), "image/png");
    // A readable image gets a real thumbnail, which must be a PNG and differ from the placeholder.
    EXPECT_NE(r.body, placeholder);
    EXPECT_EQ(r.body.substr(0, 4), "\x89PNG");
  }
  // A corrupt image gets the placeholder each time, and each time the thumbnail is tried again.
  for (int attempt = 0; attempt < 2; ++attempt) {
    platform::testing::LogCapture log;
    platform::testing::Response r = get("/image/" + std::to_string(bad_) + "/thumbnail");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("content-type"), "image/png");
    EXPECT_EQ(r.body, placeholder);
    // The warning names the original's path, which the handler logs whenever no thumbnail path can
    // be had.
    EXPECT_THAT(log.Text(), HasSubstr("thumbnail " + (dir_ / "photos/bad.jpg").string()));
  }
}

}  // namespace
}  // namespace web
