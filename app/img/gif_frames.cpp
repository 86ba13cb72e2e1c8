#include "app/img/gif_frames.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

namespace img {
namespace {

// The block layout walked here, integers little-endian:
//
//   header      "GIF87a" | "GIF89a"                                   6 bytes
//   screen      width u16, height u16, flags u8, background u8, aspect u8
//               flags bit 7: a colour table of 3 << ((flags & 7) + 1) bytes follows
//   then blocks, each opened by one byte:
//   0x2C image  left u16, top u16, width u16, height u16, flags u8 (colour table as above),
//               [colour table], LZW minimum code size u8, sub-blocks
//   0x21 extension   label u8, sub-blocks
//   0x3B trailer     the end
//   sub-blocks  a length byte n, then n bytes; n = 0 ends the chain
constexpr uint8_t kImageIntroducer = 0x2C;
constexpr uint8_t kExtensionIntroducer = 0x21;
constexpr uint8_t kTrailer = 0x3B;
constexpr size_t kHeaderBytes = 6;
constexpr size_t kScreenBytes = 7;
constexpr size_t kImageDescriptorBytes = 9;
// Reads of a file, into a buffer on the stack: a fresh heap buffer per walk would cost more than
// the walk of a small GIF.
constexpr size_t kReadChunkBytes = 64 * 1024;

uint16_t loadLE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

size_t colourTableBytes(uint8_t flags) {
  return (flags & 0x80) != 0 ? size_t{3} << ((flags & 7) + 1) : 0;
}

// Bytes consumed once, front to back, from memory or from a file read in chunks. Every request
// past the end (or past the file's size at the start) fails instead of reading on.
class ForwardBytes {
 public:
  explicit ForwardBytes(std::span<const uint8_t> bytes) : window_(bytes) {}
  ForwardBytes(std::FILE* file, int64_t size) : file_(file), unread_(size) {}

  // Copies out.size() bytes; false when the data ends first.
  bool Read(std::span<uint8_t> out) {
    for (size_t done = 0; done < out.size();) {
      if (window_.empty() && !refill()) return false;
      const size_t n = std::min(out.size() - done, window_.size());
      std::memcpy(out.data() + done, window_.data(), n);
      window_ = window_.subspan(n);
      done += n;
    }
    return true;
  }
  std::optional<uint8_t> Byte() {
    if (window_.empty() && !refill()) return std::nullopt;
    const uint8_t b = window_.front();
    window_ = window_.subspan(1);
    return b;
  }
  bool Skip(size_t count) {
    while (count > 0) {
      if (window_.empty() && !refill()) return false;
      const size_t n = std::min(count, window_.size());
      window_ = window_.subspan(n);
      count -= n;
    }
    return true;
  }
  // A sub-block chain, up to and including its terminator.
  bool SkipSubBlocks() {
    for (;;) {
      std::optional<uint8_t> length = Byte();
      if (!length) return false;
      if (*length == 0) return true;
      if (!Skip(*length)) return false;
    }
  }
  const Error& ReadError() const { return readError_; }

 private:
  bool refill() {
    if (file_ == nullptr || unread_ <= 0) return false;
    const size_t want = static_cast<size_t>(std::min<int64_t>(unread_, kReadChunkBytes));
    const size_t got = std::fread(chunk_.data(), 1, want, file_);
    if (got == 0) {
      if (std::ferror(file_)) readError_ = Error::FromErrno(errno, "read", "gif");
      return false;
    }
    unread_ -= static_cast<int64_t>(got);
    window_ = std::span<const uint8_t>(chunk_.data(), got);
    return true;
  }

  std::span<const uint8_t> window_;  // read, not yet consumed
  std::FILE* file_ = nullptr;
  int64_t unread_ = 0;
  Error readError_;
  std::array<uint8_t, kReadChunkBytes> chunk_;  // only what fread wrote is ever read
};

// Reads the blocks after the screen descriptor into frames, up to the trailer or the first byte
// that cannot be a block (a decoder stops there too and keeps what it read).
void walkBlocks(ForwardBytes& in, GifFrames& frames) {
  for (;;) {
    std::optional<uint8_t> introducer = in.Byte();
    if (!introducer) return;
    switch (*introducer) {
      case kTrailer:
        frames.reachedTrailer = true;
        return;
      case kExtensionIntroducer:
        if (!in.Skip(1) || !in.SkipSubBlocks()) return;
        break;
      case kImageIntroducer: {
        std::array<uint8_t, kImageDescriptorBytes> d{};
        if (!in.Read(d)) return;
        // Counted as soon as its descriptor is whole: a decoder may allocate the frame from it.
        frames.canvasWidth =
            std::max<int64_t>(frames.canvasWidth, int64_t{loadLE16(&d[0])} + loadLE16(&d[4]));
        frames.canvasHeight =
            std::max<int64_t>(frames.canvasHeight, int64_t{loadLE16(&d[2])} + loadLE16(&d[6]));
        ++frames.frames;
        if (!in.Skip(colourTableBytes(d[8]) + 1) || !in.SkipSubBlocks()) return;
        break;
      }
      default:
        return;
    }
  }
}

std::pair<GifFrames, Error> walk(ForwardBytes& in) {
  std::array<uint8_t, kHeaderBytes + kScreenBytes> head{};
  if (!in.Read(head) || std::memcmp(head.data(), "GIF", 3) != 0) {
    return {{}, in.ReadError() ? in.ReadError() : ErrNotGif};
  }
  GifFrames frames;
  frames.screenWidth = frames.canvasWidth = loadLE16(&head[6]);
  frames.screenHeight = frames.canvasHeight = loadLE16(&head[8]);
  if (in.Skip(colourTableBytes(head[10]))) walkBlocks(in, frames);
  if (in.ReadError()) return {frames, in.ReadError()};
  return {frames, Error()};
}

}  // namespace

const Error& ErrNotGif = Error::Constant("gif: not a GIF");

std::pair<GifFrames, Error> WalkGifFrames(std::span<const uint8_t> bytes) {
  ForwardBytes in(bytes);
  return walk(in);
}

std::pair<GifFrames, Error> WalkGifFrames(std::FILE* file) {
  struct stat st {};
  if (::fstat(::fileno(file), &st) != 0) return {{}, Error::FromErrno(errno, "fstat", "gif")};
  std::rewind(file);
  ForwardBytes in(file, st.st_size);
  return walk(in);
}

}  // namespace img
