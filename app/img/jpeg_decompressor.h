#pragma once
// A libjpeg decompressor whose errors come back to the caller instead of ending the process:
// libjpeg's error_exit would call exit(), so it is replaced by a longjmp to the caller's setjmp,
// with the message kept. Internal to the image units.
//
// Use: keep the JpegDecompressor (and everything else the library touches after setjmp) outside
// the frame that calls setjmp, so a longjmp skips no C++ destructor:
//
//   if (setjmp(d.err.jump)) return JpegRun::kLibraryError;   // message in d.err.message
//   jpeg_create_decompress(&d.cinfo);
//   ...
#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>

namespace img {

// How a run of libjpeg ended: done, stopped by the library (its message in the error manager),
// or stopped by a check of ours (its reason kept by the caller).
enum class JpegRun { kDone, kLibraryError, kRefused };

struct JpegErrorManager {
  jpeg_error_mgr pub;  // first: the library sees only this part
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// Owns the decompress struct with its error manager. The destructor is its only clean-up: it is
// safe at any stage (before jpeg_create_decompress too) and after an earlier destroy. Neither
// copied nor moved: the library keeps a pointer to the error manager.
struct JpegDecompressor {
  JpegDecompressor();
  ~JpegDecompressor();
  JpegDecompressor(const JpegDecompressor&) = delete;
  JpegDecompressor& operator=(const JpegDecompressor&) = delete;

  jpeg_decompress_struct cinfo{};
  JpegErrorManager err{};
};

// The library's message for its current error, then back to setjmp.
[[noreturn]] void JpegFail(j_common_ptr cinfo);
// Our own message (cut to JMSG_LENGTH_MAX), then back to setjmp.
[[noreturn]] void JpegFailWith(j_common_ptr cinfo, const char* message);

}  // namespace img
