/*
 * Decodes the first frame of a GIF through giflib into a paletted image the size of the logical
 * screen. DGifOpen pulls bytes through gifRead from the Source given as user data, and the screen
 * size goes into *config before anything else, so a header-only call stops right there.
 * gifSeekFirstFrame then skips extension records, keeping the graphic control block for its
 * transparent index, and stops at the first image descriptor. The palette comes from the frame's
 * local colour table or else the global one, the screen is filled with one index, and the frame's
 * rows are copied onto it, clipped to the screen, in interlaced pass order when flagged. The
 * GifHandle closes the giflib file on every return.
 */
#include "app/img/gif_decode.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gif_lib.h>

namespace img {
namespace {

// UserData must be the Source passed to DGifOpen; the byte count from Read is narrowed back to the
// int giflib expects.
int gifRead(GifFileType* gif, GifByteType* dst, int n) {
  return static_cast<int>(static_cast<Source*>(gif->UserData)->Read(dst, static_cast<size_t>(n)));
}

Error gifError(int code) {
  const char* text = GifErrorString(code);
  // A null text from GifErrorString falls back to a generic message, so the error always says
  // something.
  return Error::New(std::string("gif: ") + (text != nullptr ? text : "decode failed"));
}

struct GifClose {
  void operator()(GifFileType* gif) const {
    int ignored = 0;
    // The close status is discarded: any decode error has already been reported by then.
    DGifCloseFile(gif, &ignored);
  }
};
using GifHandle = std::unique_ptr<GifFileType, GifClose>;

// Reads records up to the first image descriptor, remembering the graphic control block that
// precedes it (it carries the transparent index).
Error gifSeekFirstFrame(GifFileType* gif, GraphicsControlBlock* gcb) {
  // Starts with no transparency, so a frame with no graphic control extension before it gets none.
  gcb->TransparentColor = NO_TRANSPARENT_COLOR;
  for (;;) {
    GifRecordType record = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(gif, &record) == GIF_ERROR) return gifError(gif->Error);
    switch (record) {
      case IMAGE_DESC_RECORD_TYPE:
        if (DGifGetImageDesc(gif) == GIF_ERROR) return gifError(gif->Error);
        return Error();
      case EXTENSION_RECORD_TYPE: {
        int code = 0;
        GifByteType* block = nullptr;
        if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) return gifError(gif->Error);
        // block[0] is the payload length; DGifExtensionToGCB is given that length and the payload
        // after it. A later control block overwrites an earlier one, so the last one before the
        // image wins.
        if (code == GRAPHICS_EXT_FUNC_CODE && block != nullptr && block[0] >= 4) {
          DGifExtensionToGCB(block[0], block + 1, gcb);
        }
        // The rest of every extension's sub-block chain must be consumed before the next record
        // type can be read; block becomes null at the chain's end.
        while (block != nullptr) {
          if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) return gifError(gif->Error);
        }
        break;
      }
      case TERMINATE_RECORD_TYPE:
        return Error::New("gif: no image in file");
      default:
        return Error::New("gif: unexpected record");
    }
  }
}

}  // namespace

std::pair<Image, Error> DecodeGif(Source& src, bool headerOnly, int64_t maxPixels,
                                  DecodeConfig* config) {
  int openErr = 0;
  GifHandle gif(DGifOpen(&src, gifRead, &openErr));
  if (!gif) return {Image(), gifError(openErr)};
  *config = {gif->SWidth, gif->SHeight, ColorType::kPaletted, 8};
  if (headerOnly) return {Image(), Error()};
  // Checks the screen at one byte per pixel against maxPixels before any frame data is read.
  if (Error err = CheckDecodeSize(gif->SWidth, gif->SHeight, 1, maxPixels)) return {Image(), err};

  GraphicsControlBlock gcb{};
  if (Error err = gifSeekFirstFrame(gif.get(), &gcb)) return {Image(), err};
  const GifImageDesc& frame = gif->Image;
  // A local colour table takes precedence over the global one.
  const ColorMapObject* colors = frame.ColorMap != nullptr ? frame.ColorMap : gif->SColorMap;
  if (colors == nullptr || colors->ColorCount <= 0) {
    return {Image(), Error::New("gif: no colour table")};
  }
  // Frame rows are read whole even where they fall off the screen; bound that work too.
  if (frame.Width < 0 || frame.Height < 0 || frame.Left < 0 || frame.Top < 0 ||
      int64_t{frame.Width} * frame.Height > maxPixels ||
      int64_t{frame.Width} * frame.Height > kMaxDecodeBytes) {
    // Every frame row is decoded whole, so the frame's own area is bounded: a 60000 x 60000 frame
    // is 3.6e9 pixels and is refused even on a 10 x 10 screen.
    return {Image(), ErrImageTooLarge};
  }

  Image image(gif->SWidth, gif->SHeight, ColorType::kPaletted, 8);
  if (image.Empty()) return {Image(), Error::New("gif: out of memory")};
  // Indices are one byte, so at most 256 entries are kept.
  image.palette.resize(static_cast<size_t>(std::min(colors->ColorCount, 256)));
  for (size_t i = 0; i < image.palette.size(); ++i) {
    const GifColorType& c = colors->Colors[i];
    image.palette[i] = {c.Red, c.Green, c.Blue, 255};
  }
  const int transparent = gcb.TransparentColor;
  if (transparent >= 0 && transparent < 256) {
    if (image.palette.size() <= static_cast<size_t>(transparent)) {
      // A transparent index past the table grows it with opaque black: a 4-entry table with
      // transparent index 7 becomes 8 entries, 4 to 6 opaque black and 7 clear.
      image.palette.resize(transparent + 1u, {0, 0, 0, 255});
    }
    image.palette[transparent] = {0, 0, 0, 0};
  }
  // Screen pixels outside the first frame show the transparent colour when there is one.
  const int background = transparent >= 0 && transparent < 256 ? transparent
                         : gif->SBackGroundColor < static_cast<int>(image.palette.size())
                             ? gif->SBackGroundColor
                             : 0;
  // Example: with no transparency, background index 9 and a 4-entry palette, the screen is filled
  // with index 0.
  std::memset(image.Bytes().data(), background, image.ByteSize());

  std::vector<GifPixelType> line(static_cast<size_t>(frame.Width) + 1);
  // Columns that fit on the screen: a 40-wide screen with a frame at left 30 and 20 wide copies
  // 10; a frame starting at or past the right edge copies none.
  const int visibleWidth = std::max(0, std::min(frame.Width, gif->SWidth - frame.Left));
  auto readRow = [&](int y) -> Error {
    if (DGifGetLine(gif.get(), line.data(), frame.Width) == GIF_ERROR) {
      return gifError(gif->Error);
    }
    const int screenY = frame.Top + y;
    // Rows below the screen are still read, keeping the LZW stream in step, but are dropped.
    if (screenY < gif->SHeight && visibleWidth > 0) {
      std::memcpy(image.Row(screenY) + frame.Left, line.data(), static_cast<size_t>(visibleWidth));
    }
    return Error();
  };
  // A zero-width frame reads no rows at all.
  if (frame.Width > 0) {
    if (frame.Interlace) {
      // The four interlace passes deliver frame rows 0, 8, 16…, then 4, 12…, then 2, 6…, then 1,
      // 3…; y is the frame row, so each lands in its place.
      static constexpr int kStart[4] = {0, 4, 2, 1};
      static constexpr int kStep[4] = {8, 8, 4, 2};
      for (int pass = 0; pass < 4; ++pass) {
        for (int y = kStart[pass]; y < frame.Height; y += kStep[pass]) {
          if (Error err = readRow(y)) return {Image(), err};
        }
      }
    } else {
      for (int y = 0; y < frame.Height; ++y) {
        if (Error err = readRow(y)) return {Image(), err};
      }
    }
  }
  PadPalette(image);
  return {std::move(image), Error()};
}

}  // namespace img
