/*
 * Implements the two sources. MemoryReader copies from the vector it owns and advances an index
 * into it. FileReader wraps stdio, using fseeko and ftello for offsets. Both report an empty
 * buffer as (0, no error) before checking for the end of the data.
 */
#include "app/img/byte_source.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace img {

std::pair<size_t, Error> MemoryReader::Read(std::span<uint8_t> buf) {
  if (buf.empty()) return {0, Error()};
  if (pos_ >= blob_.size()) return {0, ErrEOF};
  // For example, with a 10-byte blob, pos_ at 8 and a 5-byte buffer, this copies 2 bytes.
  size_t n = std::min(buf.size(), blob_.size() - pos_);
  std::memcpy(buf.data(), blob_.data() + pos_, n);
  pos_ += n;
  return {n, Error()};
}

Error MemoryReader::Seek(int64_t position) {
  if (position < 0) return Error::New("seek: negative position");
  // No upper bound is checked: a position past the end makes the next Read return ErrEOF.
  pos_ = static_cast<size_t>(position);
  return Error();
}

std::pair<std::shared_ptr<FileReader>, Error> FileReader::Open(const std::string& path) {
  platform::UniqueFile file(std::fopen(path.c_str(), "rbe"));
  if (!file) return {nullptr, Error::FromErrno(errno, "open", path)};
  return {std::shared_ptr<FileReader>(new FileReader(std::move(file), path)), Error()};
}

std::pair<size_t, Error> FileReader::Read(std::span<uint8_t> buf) {
  if (buf.empty()) return {0, Error()};
  size_t n = std::fread(buf.data(), 1, buf.size(), file_.get());
  // A short read without a stream error means end of file. On a stream error, the error flag is
  // cleared so later reads start fresh, and the bytes already read are returned with the error.
  if (n < buf.size() && std::ferror(file_.get())) {
    Error err = Error::FromErrno(errno, "read", path_);
    std::clearerr(file_.get());
    return {n, err};
  }
  if (n == 0) return {0, ErrEOF};
  return {n, Error()};
}

int64_t FileReader::Position() const { return static_cast<int64_t>(ftello(file_.get())); }

Error FileReader::Seek(int64_t position) {
  if (fseeko(file_.get(), static_cast<off_t>(position), SEEK_SET) != 0) {
    return Error::FromErrno(errno, "seek", path_);
  }
  return Error();
}

}  // namespace img
