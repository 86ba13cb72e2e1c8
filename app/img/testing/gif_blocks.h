#pragma once
// A GIF written block by block, for checks judged on its frames rather than its pixels: frames
// may claim any size or place, since each carries the same one-pixel image data. Header-only.
#include <cstdint>
#include <string_view>
#include <vector>

namespace util::testing {

class GifBlocks {
 public:
  // "GIF89a" and a logical screen of width x height with a two-colour global table.
  GifBlocks(uint16_t width, uint16_t height) {
    append("GIF89a");
    le16(width), le16(height);
    bytes_.insert(bytes_.end(), {0x80, 0, 0});
    colourTable();
  }

  // An image descriptor with a two-colour local table when asked, and the LZW data of one pixel.
  GifBlocks& Frame(uint16_t left, uint16_t top, uint16_t width, uint16_t height,
                   bool localTable = false) {
    bytes_.push_back(0x2C);
    le16(left), le16(top), le16(width), le16(height);
    bytes_.push_back(localTable ? 0x80 : 0);
    if (localTable) colourTable();
    bytes_.insert(bytes_.end(), {0x02, 0x02, 0x44, 0x01, 0x00});
    return *this;
  }

  // An extension block: its label and each of subBlocks (at most 255 bytes each), terminated.
  GifBlocks& Extension(uint8_t label, const std::vector<std::vector<uint8_t>>& subBlocks) {
    bytes_.insert(bytes_.end(), {0x21, label});
    for (const std::vector<uint8_t>& block : subBlocks) {
      bytes_.push_back(static_cast<uint8_t>(block.size()));
      bytes_.insert(bytes_.end(), block.begin(), block.end());
    }
    bytes_.push_back(0);
    return *this;
  }

  // Any bytes, where a block would begin.
  GifBlocks& Raw(const std::vector<uint8_t>& bytes) {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return *this;
  }

  size_t Size() const { return bytes_.size(); }
  // The blocks so far, without a trailer: a file cut short.
  std::vector<uint8_t> Cut() const { return bytes_; }
  // The whole file: the blocks and the trailer.
  std::vector<uint8_t> End() const {
    std::vector<uint8_t> out = bytes_;
    out.push_back(0x3B);
    return out;
  }

 private:
  void append(std::string_view text) { bytes_.insert(bytes_.end(), text.begin(), text.end()); }
  void le16(uint16_t value) {
    bytes_.push_back(static_cast<uint8_t>(value));
    bytes_.push_back(static_cast<uint8_t>(value >> 8));
  }
  // Colours whose bytes are block introducers: a walk that looked into them would go astray.
  void colourTable() { bytes_.insert(bytes_.end(), {0x2C, 0x21, 0x3B, 0x2C, 0x2C, 0x2C}); }

  std::vector<uint8_t> bytes_;
};

}  // namespace util::testing
