// Thumbnails over HTTP, the way the front end fills its grid: 200 mixed images (camera JPEGs with
// an EXIF preview, JPEGs without one, PNGs), each fetched once to make its thumbnail and once more
// to read the stored one; images per second for both rounds. The baseline is the second round:
// serving a stored file, which is all the first round adds its thumbnail making to.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "app/task/task_manager.h"
#include "app/web/routes.h"
#include "platform/http/testing/client.h"
#include "platform/http/testing/server.h"
#include "platform/log.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::stoi(argv[1]) : 200;
  const fs::path root = fs::temp_directory_path() / ("bench_thumbs_" + std::to_string(::getpid()));
  const fs::path source = fs::path(PELVO_SOURCE_DIR) / "testdata";
  fs::create_directories(root / "photos");
  // A larger photo-like PNG and JPEG beside the small checked-in ones.
  std::string make = "convert -seed 5 -size 1600x1200 plasma:fractal '" +
                     (root / "big.png").string() + "' && convert '" + (root / "big.png").string() +
                     "' -quality 90 '" + (root / "big.jpg").string() + "'";
  if (std::system(make.c_str()) != 0) {
    std::fprintf(stderr, "ImageMagick's convert is needed\n");
    return 1;
  }
  const fs::path kinds[] = {source / "camera_le.jpg", root / "big.jpg", source / "plain.jpg",
                            root / "big.png"};
  for (int i = 0; i < count; ++i) {
    const fs::path& from = kinds[i % 4];
    fs::copy_file(from, root / "photos" / (std::to_string(i) + from.extension().string()));
  }

  std::ostringstream quiet;  // the request log of 400 requests is not the point
  platform::log::SetOutput(&quiet);
  task::taskManager manager(task::Dirs{"", (root / "cache").string()}, 1);
  auto images = manager.Include(nullptr, {(root / "photos").string()});
  auto router = web::Router(manager);
  platform::httptest::TestServer server(
      [&router](platform::http::Exchange& ex) { router->Serve(ex); });
  platform::httptest::Client client(server.Port(), std::chrono::seconds(60));

  double rounds[2];
  for (double& seconds : rounds) {
    auto start = Clock::now();
    for (const auto& image : images) {
      auto r = client.Do("GET", "/image/" + std::to_string(image->ID) + "/thumbnail");
      if (r.status != 200)
        std::fprintf(stderr, "image %llu: %d\n", static_cast<unsigned long long>(image->ID),
                     r.status);
    }
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
  }
  platform::log::SetOutput(nullptr);
  fs::remove_all(root);

  std::printf("%zu images (camera JPEG with preview, 1600x1200 JPEG, small JPEG, 1600x1200 PNG)\n",
              images.size());
  std::printf("first request (makes the thumbnail)  %8.1f images/s\n", images.size() / rounds[0]);
  std::printf("second request (stored thumbnail)    %8.1f images/s\n", images.size() / rounds[1]);
  std::printf("ratio first/second time: %.1f\n", rounds[0] / rounds[1]);
  return 0;
}
