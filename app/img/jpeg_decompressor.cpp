/*
 * Replaces libjpeg's error exit with a handler that keeps the message in the error manager and
 * longjmps back to the caller's setjmp.
 */
#include "app/img/jpeg_decompressor.h"

namespace img {

JpegDecompressor::JpegDecompressor() {
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = JpegFail;
}

// jpeg_destroy_decompress does nothing on a struct never created or already destroyed.
JpegDecompressor::~JpegDecompressor() { jpeg_destroy_decompress(&cinfo); }

void JpegFail(j_common_ptr cinfo) {
  // The cast holds because pub is JpegErrorManager's first member, so the library's err pointer is
  // the whole manager's address.
  auto* err = reinterpret_cast<JpegErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

void JpegFailWith(j_common_ptr cinfo, const char* message) {
  auto* err = reinterpret_cast<JpegErrorManager*>(cinfo->err);
  std::snprintf(err->message, sizeof err->message, "%s", message);
  std::longjmp(err->jump, 1);
}

}  // namespace img
