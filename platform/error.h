// Error values: the one way failures travel through the program.
//
// An Error is a shared, immutable value with a message and an optional cause.
// Errors never cross a module border as exceptions; functions that can fail
// return Expected<T> or Status.
//
//  - Sentinels are single shared values created once (NewError) and compared
//    by identity: Is(err, ErrSomething) walks the chain of causes.
//  - Kinds with fields are classes deriving from ErrorValue; As<Kind>(err)
//    finds the first error of that kind anywhere in the chain.
//  - OS failures are Errno (the bare error number) or PathError (operation,
//    path, and the Errno as its cause), with texts like
//    "open /x: permission denied".
//
// Library and OS errors pass up unchanged; only code that adds information
// wraps them.
#ifndef QM_PLATFORM_ERROR_H_
#define QM_PLATFORM_ERROR_H_

#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace qm::plat {

class ErrorValue;
using Error = std::shared_ptr<const ErrorValue>;

class ErrorValue {
 public:
  virtual ~ErrorValue() = default;
  // The whole text of the error, including whatever of its cause it shows.
  virtual std::string Message() const = 0;
  // The wrapped cause, or null.
  virtual Error Unwrap() const { return nullptr; }
};

template <class T>
using Expected = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

// A plain error whose text is `text`. With a cause, `text` is still the whole
// message: callers that want the cause's text in it put it there themselves
// (Errorf with %w does).
class TextError : public ErrorValue {
 public:
  explicit TextError(std::string text, Error cause = nullptr)
      : text_(std::move(text)), cause_(std::move(cause)) {}
  std::string Message() const override { return text_; }
  Error Unwrap() const override { return cause_; }

 private:
  std::string text_;
  Error cause_;
};

Error NewError(std::string text);
Error WrapError(std::string text, Error cause);

// The message of `err`, or "<nil>" for no error.
std::string MessageOf(const Error& err);

// True when `target` (by identity) is `err` or one of its causes.
bool Is(const Error& err, const Error& target);

// The first error of kind T in the chain of `err`, or null.
template <class T>
std::shared_ptr<const T> As(const Error& err) {
  for (Error e = err; e; e = e->Unwrap()) {
    if (auto hit = std::dynamic_pointer_cast<const T>(e)) return hit;
  }
  return nullptr;
}

// An operating system error number. Its text is the system's description
// with a lower-case first letter ("no space left on device").
class Errno : public ErrorValue {
 public:
  explicit Errno(int code) : code_(code) {}
  int code() const { return code_; }
  std::string Message() const override;

 private:
  int code_;
};

Error ErrnoError(int code);

// A failed operation on a path: "<op> <path>: <cause>".
class PathError : public ErrorValue {
 public:
  PathError(std::string op, std::string path, Error cause)
      : op_(std::move(op)), path_(std::move(path)), cause_(std::move(cause)) {}
  const std::string& op() const { return op_; }
  const std::string& path() const { return path_; }
  std::string Message() const override;
  Error Unwrap() const override { return cause_; }

 private:
  std::string op_;
  std::string path_;
  Error cause_;
};

// A PathError for `op` on `path` caused by the error number `code`.
Error PathErrno(std::string op, std::string path, int code);

// True when the chain holds an Errno and the first one equals `code`.
bool FirstErrnoIs(const Error& err, int code);

}  // namespace qm::plat

#endif  // QM_PLATFORM_ERROR_H_
