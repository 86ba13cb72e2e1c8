#pragma once
// The frames of a GIF, found by walking its blocks without decoding any pixel. A GIF's logical
// screen says little about the memory a decoder needs: a frame may be far larger than the screen,
// or placed far outside it, and a decoder that composes frames grows its canvas to hold them. The
// walk finds every frame's place at the cost of reading the file once.
#include <cstdint>
#include <cstdio>
#include <span>
#include <utility>

#include "platform/errors.h"

namespace img {

// "gif: not a GIF": the data does not begin with a GIF header and a whole logical screen
// descriptor.
extern const Error& ErrNotGif;

// What the walk found.
struct GifFrames {
  int64_t screenWidth = 0;
  int64_t screenHeight = 0;
  // The logical screen grown to reach the right and bottom edges of every frame read.
  int64_t canvasWidth = 0;
  int64_t canvasHeight = 0;
  int64_t frames = 0;  // image descriptors read whole
  // False when the data ended, or stopped making sense as blocks, before the trailer: the frames
  // read until then are all a decoder can find either.
  bool reachedTrailer = false;
};

// Walks a GIF held in memory. ErrNotGif when its header or screen descriptor is missing; a file
// cut short anywhere after them is no error (see reachedTrailer). Reads every byte at most once and
// never past the end of `bytes`.
std::pair<GifFrames, Error> WalkGifFrames(std::span<const uint8_t> bytes);

// The same for an open file, from its start; the caller keeps the file. Reads no more than the
// size the file had when the walk began, so a file that keeps growing cannot hold the walk; a read
// failure returns its error.
std::pair<GifFrames, Error> WalkGifFrames(std::FILE* file);

}  // namespace img
