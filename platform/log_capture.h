#pragma once
// For tests: what the logger wrote (entries and printed lines) while a capture lived.
#include <sstream>
#include <string>

#include "platform/log.h"

namespace platform::log {

// Redirects the logger's output into memory for its lifetime, then back to standard output.
// One capture at a time; not for use while other threads still log into it after it ends.
class OutputCapture {
 public:
  OutputCapture() { SetOutput(&out_); }
  ~OutputCapture() { SetOutput(nullptr); }
  OutputCapture(const OutputCapture&) = delete;
  OutputCapture& operator=(const OutputCapture&) = delete;

  std::string Text() const { return out_.str(); }
  void Clear() { out_.str(""); }

 private:
  std::ostringstream out_;
};

}  // namespace platform::log
