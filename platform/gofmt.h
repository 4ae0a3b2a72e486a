// Go-compatible text: %q quoting exactly as Go's strconv.Quote writes it, and
// the printf-style formatter of the program's message and log texts.
#ifndef QM_PLATFORM_GOFMT_H_
#define QM_PLATFORM_GOFMT_H_

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "platform/error.h"

namespace qm::plat {

// `s` in double quotes with Go's escapes: \a \b \f \n \r \t \v \\ \", \xNN
// for a byte that is not valid UTF-8, \uNNNN or \UNNNNNNNN for a code point
// that is not printable; printable non-ASCII characters stay as they are.
std::string Quote(std::string_view s);

// One value for a format text: a text, a whole number or an error.
using FmtArg = std::variant<std::string, int64_t, Error>;

// Fills `format` with `args`: %s a text, %d a whole number in decimal, %v a
// value's usual text (an error's message, "<nil>" for no error), %q a quoted
// text (a whole number becomes a single-quoted character, as in Go), %w an
// error's message, %% a percent sign. The character after "%" is the verb:
// there are no flags, widths or precisions. Faults are written into the text
// as Go writes them: a verb that does not fit its value or is unknown
// "%!d(string=x)" (an error value shows as "error=<message>", no error as
// "<nil>"), a missing value "%!s(MISSING)", a "%" at the very end
// "%!(NOVERB)", values left over "%!(EXTRA string=x, int64=5)".
std::string Format(std::string_view format, std::span<const FmtArg> args);
std::string Format(std::string_view format, std::initializer_list<FmtArg> args);

// Format, returning an error whose text is the result; the first %w value,
// when there is one, becomes its cause.
Error Errorf(std::string_view format, std::initializer_list<FmtArg> args);

}  // namespace qm::plat

#endif  // QM_PLATFORM_GOFMT_H_
