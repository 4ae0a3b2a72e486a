// Hostile texts in messages: %q quotes manifest paths and option values into
// error texts, which end up on the console and in the progress file.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "platform/error.h"
#include "platform/gofmt.h"

namespace {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool ValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    // n counts the continuation bytes after the lead byte, and cp starts with the lead byte's
    // payload bits.
    size_t n = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    // i + n is the index of the sequence's last byte, so a sequence cut off by the end is refused
    // before it is read.
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // The smallest code point that needs n continuation bytes; anything lower is overlong. C0 80
    // gives n = 1 and cp = 0, below 0x80, and is refused.
    const uint32_t min[] = {0, 0x80, 0x800, 0x10000};
    if (cp < min[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

// Example: 0xE9 takes the two-byte branch and becomes C3 A9, from 0xC0 | 3 and 0x80 | 0x29.
void AppendUtf8(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Accepts lower-case digits only, so an escape written with upper-case ones makes Unquote fail.
// The callers pass at most 8 digits, which just fit into 32 bits.
std::optional<uint32_t> Hex(std::string_view s) {
  uint32_t v = 0;
  for (char c : s) {
    v <<= 4;
    if (c >= '0' && c <= '9') {
      v |= static_cast<uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      v |= static_cast<uint32_t>(c - 'a' + 10);
    } else {
      return std::nullopt;
    }
  }
  return v;
}

// Reads a double-quoted literal with the escapes Quote writes; nullopt when
// it is not one.
std::optional<std::string> Unquote(std::string_view q) {
  // The size test keeps a single quote character from serving as both the opening and the closing
  // one.
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
  q = q.substr(1, q.size() - 2);
  std::string out;
  for (size_t i = 0; i < q.size(); ++i) {
    // A quote inside the literal must be escaped; those are consumed below together with their
    // backslash.
    if (q[i] == '"') return std::nullopt;
    if (q[i] != '\\') {
      out += q[i];
      continue;
    }
    if (++i == q.size()) return std::nullopt;
    const char e = q[i];
    // The two strings pair up by index: 'n' is at index 3 in the first, the line feed at index 3
    // in the second.
    const std::string_view simple = "abfnrtv\\\"", meaning = "\a\b\f\n\r\t\v\\\"";
    if (const size_t k = simple.find(e); k != std::string_view::npos) {
      out += meaning[k];
      continue;
    }
    const size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : e == 'U' ? 8 : 0;
    // i stands on the escape letter, so the last digit is at i + digits and must still lie inside
    // the text.
    if (digits == 0 || i + digits >= q.size()) return std::nullopt;
    const auto v = Hex(q.substr(i + 1, digits));
    if (!v) return std::nullopt;
    if (e == 'x') {
      out += static_cast<char>(*v);
    } else {
      AppendUtf8(out, *v);
    }
    // Moves to the last digit; the loop's own increment steps past it.
    i += digits;
  }
  return out;
}

// Bytes from 0x80 up fail whether char is signed (they are negative) or unsigned (they exceed
// 0x7E).
bool PrintableAscii(std::string_view s) {
  for (char c : s) {
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qm::plat;
  const std::string_view s(reinterpret_cast<const char*>(data), size);
  const std::string q = Quote(s);
  FUZZ_CHECK(ValidUtf8(q));
  const auto back = Unquote(q);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(*back == s);
  // Reading back correctly is not enough here: 'a' written as \x61 would pass that too. For
  // printable ASCII the exact spelling is fixed, with only the quote and the backslash escaped.
  if (PrintableAscii(s)) {
    std::string want = "\"";
    for (char c : s) {
      if (c == '"' || c == '\\') want += '\\';
      want += c;
    }
    want += '"';
    FUZZ_CHECK(q == want);
  }

  // The formatter with the text as value, and as a format text of its own.
  const std::string text(s);
  const Error err = NewError(text);
  FUZZ_CHECK(Format("%q", {text}) == q);
  // Percent signs inside the value must come out as they are, not be taken as further verbs.
  FUZZ_CHECK(Format("%s|%v|%w|%d", {text, err, err, int64_t{7}}) ==
             text + "|" + text + "|" + text + "|7");
  (void)Format(s, {text, int64_t{-1}, err, Error()});
  (void)Errorf(s, {err, text});
  return 0;
}
