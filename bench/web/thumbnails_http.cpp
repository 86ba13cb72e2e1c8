// Thumbnails over HTTP, the way the front end fills its grid: 200 mixed images (camera JPEGs with
// an EXIF preview, JPEGs without one, PNGs), each fetched once to make its thumbnail and once more
// to read the stored one; images per second for both rounds. The baseline is the second round:
// serving a stored file, which is all the first round adds its thumbnail making to.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "app/img/img.h"
#include "app/img/png_encode.h"
#include "app/img/testing/jpeg.h"
#include "app/img/testing/photo.h"
#include "app/task/task_manager.h"
#include "app/web/routes.h"
#include "platform/log.h"
#include "platform/testing/files.h"
#include "platform/testing/http_client.h"
#include "platform/testing/http_server.h"
#include "platform/testing/scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::stoi(argv[1]) : 200;
  const platform::testing::ScratchDir scratch("bench_thumbs");
  const fs::path& root = scratch.path();
  const fs::path source = fs::path(PELVO_SOURCE_DIR) / "testdata";
  fs::create_directories(root / "photos");
  // A larger photo-like PNG and JPEG beside the small checked-in ones.
  const std::vector<uint8_t> rgb = util::testing::PhotoRgb(1600, 1200, 5);
  img::Image big(1600, 1200, img::ColorType::kRGB, 8);
  std::copy(rgb.begin(), rgb.end(), big.Bytes().begin());
  auto [png, pngErr] = img::PNGImageToBytes(big);
  const bool made = !pngErr && platform::testing::WriteFile(root / "big.png", png) &&
                    platform::testing::WriteFile(
                        root / "big.jpg",
                        util::testing::EncodeJpeg({1600, 1200, 3, JCS_RGB, rgb}, {.quality = 90}));
  if (!made) return 1;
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
  platform::testing::TestServer server(
      [&router](platform::http::Exchange& ex) { router->Serve(ex); });
  platform::testing::Client client(server.Port(), std::chrono::seconds(60));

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

  std::printf("%zu images (camera JPEG with preview, 1600x1200 JPEG, small JPEG, 1600x1200 PNG)\n",
              images.size());
  std::printf("first request (makes the thumbnail)  %8.1f images/s\n", images.size() / rounds[0]);
  std::printf("second request (stored thumbnail)    %8.1f images/s\n", images.size() / rounds[1]);
  std::printf("ratio first/second time: %.1f\n", rounds[0] / rounds[1]);
  return 0;
}
