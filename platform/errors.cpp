/*
 * Builds error values around a shared text whose address is the error's identity.
 */
#include "platform/errors.h"

#include <cstring>

namespace platform {

const Error& ErrEOF = Error::Constant("EOF");
const Error& ErrUnexpectedEOF = Error::Constant("unexpected EOF");

Error Error::New(std::string text) {
  return Error(std::make_shared<const std::string>(std::move(text)));
}

// The heap copy is never deleted, so the returned reference stays valid through static
// destruction.
const Error& Error::Constant(std::string text) { return *new Error(New(std::move(text))); }

Error Error::FromErrno(int code, std::string_view op, std::string_view path) {
  std::string text;
  text.append(op).append(" ").append(path).append(": ").append(std::strerror(code));
  return New(std::move(text));
}

const std::string& Error::Text() const {
  static const std::string kEmpty;
  return text_ ? *text_ : kEmpty;
}

// Shows the text's address as well, so two errors with equal texts but different identities print
// differently.
void PrintTo(const Error& err, std::ostream* os) {
  if (!err) {
    *os << "<no error>";
    return;
  }
  *os << "Error(\"" << err.Text() << "\" @" << static_cast<const void*>(&err.Text()) << ")";
}

}  // namespace platform
