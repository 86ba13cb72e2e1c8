#pragma once
// Readable, seekable byte sources: bytes held in memory or an open file. A source belongs to one
// caller at a time; none is safe for concurrent use.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/errors.h"
#include "platform/fd.h"

namespace img {

// ErrEOF: a source has no byte left to read. ErrUnexpectedEOF: a fixed-size field was cut off by
// the end of the data.
using platform::ErrEOF;
using platform::ErrUnexpectedEOF;

// A readable, seekable byte source.
class ReadSeeker {
 public:
  virtual ~ReadSeeker() = default;
  // Reads up to buf.size() bytes in one request; returns fewer only at the end of the data or on a
  // failure. At the end of the data with nothing read: (0, ErrEOF).
  virtual std::pair<size_t, Error> Read(std::span<uint8_t> buf) = 0;
  // Current position, in bytes from the start.
  virtual int64_t Position() const = 0;
  // Moves to an absolute position.
  virtual Error Seek(int64_t position) = 0;
};

// Reads bytes it owns.
class MemoryReader : public ReadSeeker {
 public:
  explicit MemoryReader(std::vector<uint8_t> blob) : blob_(std::move(blob)) {}
  std::pair<size_t, Error> Read(std::span<uint8_t> buf) override;
  int64_t Position() const override { return static_cast<int64_t>(pos_); }
  Error Seek(int64_t position) override;

 private:
  std::vector<uint8_t> blob_;
  size_t pos_ = 0;
};

// Reads an open file, which it closes when destroyed.
class FileReader : public ReadSeeker {
 public:
  // Opens path for reading.
  static std::pair<std::shared_ptr<FileReader>, Error> Open(const std::string& path);

  std::pair<size_t, Error> Read(std::span<uint8_t> buf) override;
  int64_t Position() const override;
  Error Seek(int64_t position) override;

 private:
  FileReader(platform::UniqueFile file, std::string path)
      : file_(std::move(file)), path_(std::move(path)) {}
  platform::UniqueFile file_;
  std::string path_;
};

}  // namespace img
