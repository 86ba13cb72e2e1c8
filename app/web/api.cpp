#include "app/web/api.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/web/assets_compiled.h"
#include "platform/http/static_file.h"
#include "platform/log.h"

namespace web {

namespace {

// Decimal digits only, within 64 bits: no sign, no base prefix, no spaces.
std::optional<uint64_t> parseID(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

void notFound(platform::http::Context& c, std::string reason) {
  c.AttachError(std::move(reason));
  c.Status(404);
}

}  // namespace

void Info(platform::http::Context& c) { c.JSON(200, R"({"ack":true})"); }

void Image(task::taskManager& manager, platform::http::Context& c) {
  std::optional<uint64_t> id = parseID(c.Param("id"));
  if (!id) return notFound(c, "image not found");
  std::string_view type = c.Param("type");
  platform::log::Info("image: " + std::string(type) + " " + std::to_string(*id));

  task::taskManager::Image image = manager.GetImage(*id);
  if (!image) return notFound(c, "image not found");

  if (type == "original") {
    // Wherever the original's bytes are at this instant, also while a compression under way
    // moves files: never the result, and never a wait for that compression.
    auto [original, err] = image->OpenOriginal();
    if (err) {
      // Answered as any file that cannot be served: missing, forbidden or not a regular file.
      return platform::http::ServeFile(c.Ex(), image->Snapshot().OriginalImagePath);
    }
    platform::http::ServeOpenFile(c.Ex(), std::move(original), image->Path);
  } else if (type == "thumbnail") {
    auto [path, err] = image->ThumbnailImagePath();
    if (err) {
      platform::log::Warn("thumbnail " + image->Snapshot().OriginalImagePath + " " + err.Text());
      c.Data(200, "image/png", FSMustByte(false, "/no-thumbnail.png"));
      return;
    }
    platform::http::ServeFile(c.Ex(), path);
  } else if (type == "compressed") {
    task::TaskImageSnapshot fields = image->Snapshot();
    if (!fields.IsCompressed) return notFound(c, "image not compressed");
    platform::http::ServeFile(c.Ex(), fields.CompressedImagePath);
  } else {
    notFound(c, "unknown image type");
  }
}

}  // namespace web
