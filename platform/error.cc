/*
 * Builds the shared error values and searches their cause chains; a PathError made here holds an
 * Errno, whose text it fetches only when its own message is asked for.
 */
#include "platform/error.h"

#include <cctype>
#include <cstring>

namespace qm::plat {

Error NewError(std::string text) { return std::make_shared<TextError>(std::move(text)); }

Error WrapError(std::string text, Error cause) {
  return std::make_shared<TextError>(std::move(text), std::move(cause));
}

std::string MessageOf(const Error& err) { return err ? err->Message() : "<nil>"; }

bool Is(const Error& err, const Error& target) {
  // The loop stops at null without comparing it, so a null target is settled here: it matches only
  // a null error.
  if (!target) return !err;
  for (Error e = err; e; e = e->Unwrap()) {
    if (e == target) return true;
  }
  return false;
}

std::string Errno::Message() const {
  char buf[256];
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
  // The GNU strerror_r returns the text, which may or may not be in buf.
  std::string text = strerror_r(code_, buf, sizeof buf);
#else
  std::string text = strerror_r(code_, buf, sizeof buf) == 0 ? buf : "errno " + std::to_string(code_);
#endif
  // tolower is undefined for negative values, which a plain char may hold, hence the unsigned char
  // cast.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error ErrnoError(int code) { return std::make_shared<Errno>(code); }

std::string PathError::Message() const { return op_ + " " + path_ + ": " + MessageOf(cause_); }

Error PathErrno(std::string op, std::string path, int code) {
  return std::make_shared<PathError>(std::move(op), std::move(path), ErrnoError(code));
}

bool FirstErrnoIs(const Error& err, int code) {
  // Errnos deeper in the chain are not consulted: EIO wrapping ENOENT gives false for ENOENT.
  auto first = As<Errno>(err);
  return first && first->code() == code;
}

}  // namespace qm::plat
