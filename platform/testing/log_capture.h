#pragma once
// For tests: what the logger wrote (entries and printed lines) while a capture lived.
#include <memory>
#include <ostream>
#include <streambuf>
#include <string>

#include "platform/log.h"
#include "platform/thread_annotations.h"

namespace platform::testing {

// Redirects the logger's output into memory for its lifetime, then back to standard output.
// One capture at a time. Text may be read while other threads (a server's) still log, and a line
// still being written when the capture ends is written into memory nobody reads any more.
class LogCapture {
 public:
  LogCapture() { log::SetSharedOutput(stream_); }
  ~LogCapture() { log::SetSharedOutput(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string Text() const { return stream_->buffer.Text(); }
  void Clear() { stream_->buffer.Clear(); }

 private:
  // Keeps what is written; the logger writes under its sink's lock, Text reads under this one.
  class Buffer final : public std::streambuf {
   public:
    std::string Text() const EXCLUDES(mutex_) {
      MutexLock lock(mutex_);
      return text_;
    }
    void Clear() EXCLUDES(mutex_) {
      MutexLock lock(mutex_);
      text_.clear();
    }

   protected:
    // No put area is set, so every character written arrives through these two.
    std::streamsize xsputn(const char* s, std::streamsize n) override EXCLUDES(mutex_) {
      MutexLock lock(mutex_);
      text_.append(s, static_cast<std::size_t>(n));
      return n;
    }
    int_type overflow(int_type ch) override EXCLUDES(mutex_) {
      if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
      MutexLock lock(mutex_);
      text_.push_back(traits_type::to_char_type(ch));
      return ch;
    }

   private:
    mutable Mutex mutex_;  // a leaf lock, taken inside the logger's sink lock
    std::string text_ GUARDED_BY(mutex_);
  };
  struct Stream : std::ostream {
    Stream() : std::ostream(&buffer) {}
    Buffer buffer;
  };

  std::shared_ptr<Stream> stream_ = std::make_shared<Stream>();
};

}  // namespace platform::testing
