#pragma once
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

namespace platform {

// An error value: absent (default) or a text with an identity of its own. Two errors are equal
// only when they are the same value (copies of one New), never because their texts match.
// Immutable, so copies may be shared across threads.
class [[nodiscard]] Error {
 public:
  Error() = default;
  static Error New(std::string text);
  // A new value that is never destroyed, for the error constants callers compare against: a
  // thread may still return or compare one while the process exits and statics are torn down.
  //   const Error& ErrEOF = Error::Constant("EOF");
  static const Error& Constant(std::string text);
  // "op path: strerror(code)", the shape of a failed system call on a file.
  static Error FromErrno(int code, std::string_view op, std::string_view path);

  explicit operator bool() const { return text_ != nullptr; }
  // The text; empty for no error.
  const std::string& Text() const;
  friend bool operator==(const Error&, const Error&) = default;

 private:
  explicit Error(std::shared_ptr<const std::string> text) : text_(std::move(text)) {}
  std::shared_ptr<const std::string> text_;
};

// The end of data, shared by every reader so that callers can recognise it whichever unit read:
// "EOF" when nothing was left, "unexpected EOF" when a read was cut short.
extern const Error& ErrEOF;
extern const Error& ErrUnexpectedEOF;

// Lets GoogleTest print both texts when an EXPECT_EQ on errors fails.
void PrintTo(const Error& err, std::ostream* os);

}  // namespace platform

using platform::Error;
