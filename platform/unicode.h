// Unicode helpers on utf8proc, independent of the process's locale.
#ifndef QM_PLATFORM_UNICODE_H_
#define QM_PLATFORM_UNICODE_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace qm::plat {

// Each code point mapped by the simple lower-case mapping of the Unicode
// character database. Bytes that are not valid UTF-8 become U+FFFD.
std::string ToLower(std::string_view s);

// True for a code point with the White_Space property: U+0009 to U+000D,
// U+0020, U+0085, U+00A0, and the categories Zs, Zl and Zp.
bool IsSpace(char32_t c);

// True for a code point Go calls printable: the categories L, M, N, P and S,
// and the ASCII space. Other spaces, controls, format characters, private
// use, unassigned code points and surrogates are not.
bool IsPrint(char32_t c);

// `s` without White_Space characters at either end. Bytes that are not valid
// UTF-8 are not white space.
std::string_view TrimSpace(std::string_view s);

// Decodes one UTF-8 code point at the start of `s`. Returns it with its
// length in bytes; an invalid or cut-short sequence (an overlong form, a
// surrogate, a value above U+10FFFF, a stray continuation byte) is U+FFFD of
// length 1, so each bad byte is reported on its own. `s` must not be empty.
struct DecodedRune {
  char32_t rune;
  size_t size;
};
DecodedRune DecodeRune(std::string_view s);

// Appends the UTF-8 encoding of `c` (a valid code point) to `out`.
void AppendRune(std::string& out, char32_t c);

// Appends the low `digits` hexadecimal digits of `value`, in lower case and
// with leading zeros, as escapes such as \u00e9 or \x7f write a code point
// or a byte.
void AppendHex(std::string& out, uint32_t value, int digits);

}  // namespace qm::plat

#endif  // QM_PLATFORM_UNICODE_H_
