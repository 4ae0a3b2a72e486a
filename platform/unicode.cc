/*
 * Converts between UTF-8 bytes and code points, and classifies code points by utf8proc's
 * categories. ToLower and TrimSpace walk a string by calling DecodeRune on what is left and
 * advancing by the size it returns. That size is at least 1 even for bad bytes, so both walks end
 * on any input. Both call it just while bytes remain, since it reads the first byte without a
 * check.
 */
#include "platform/unicode.h"

#include <utf8proc.h>

namespace qm::plat {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool IsContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

// The lead byte carries the top bits and each later byte six more: U+00E9 becomes 0xC3 0xA9.
void AppendRune(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Goes from the highest digit down: value 0xE9 with 4 digits shifts by 12, 8, 4 and 0 and gives
// "00e9". `digits` must not exceed 8, as a 32-bit value cannot be shifted by 32 or more.
void AppendHex(std::string& out, uint32_t value, int digits) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) {
    out.push_back(kDigits[(value >> shift) & 0xF]);
  }
}

DecodedRune DecodeRune(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  size_t len;
  char32_t c;
  char32_t min;
  // 0xC0 and 0xC1 could start only overlong forms, and bytes above 0xF4 only values past U+10FFFF,
  // so neither counts as a lead byte.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, c = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, c = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    return {kReplacement, 1};
  }
  if (s.size() < len) return {kReplacement, 1};
  for (size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (!IsContinuation(b)) return {kReplacement, 1};
    c = (c << 6) | (b & 0x3F);
  }
  // `min` catches overlong forms: 0xE0 0x9F 0xBF decodes to 0x7FF, which is below 0x800 and fits
  // in two bytes.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return {kReplacement, 1};
  return {c, len};
}

std::string ToLower(std::string_view s) {
  std::string out;
  // Just a first estimate: one bad byte grows to the three bytes of U+FFFD.
  out.reserve(s.size());
  while (!s.empty()) {
    // ASCII maps to ASCII (only A-Z change); it is most of every path, so a
    // run of it is copied at once and lowered in place.
    size_t ascii = 0;
    while (ascii < s.size() && static_cast<unsigned char>(s[ascii]) < 0x80) ++ascii;
    if (ascii > 0) {
      const size_t from = out.size();
      out.append(s.substr(0, ascii));
      for (size_t i = from; i < out.size(); ++i) {
        if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] - 'A' + 'a');
      }
      s.remove_prefix(ascii);
      continue;
    }
    const DecodedRune r = DecodeRune(s);
    AppendRune(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r.rune))));
    s.remove_prefix(r.size);
  }
  return out;
}

bool IsSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
      return true;
  }
  // Below 0x100 the switch above has already named every space.
  if (c < 0x100 || c > 0x10FFFF) return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
      return true;
    default:
      return false;
  }
}

bool IsPrint(char32_t c) {
  // ASCII is settled here because the space has category ZS, which the switch below refuses.
  if (c < 0x80) return c >= 0x20 && c < 0x7F;
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

std::string_view TrimSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    const DecodedRune r = DecodeRune(s.substr(begin));
    if (!IsSpace(r.rune)) break;
    begin += r.size;
  }
  // `end` moves only past a character that is not a space, so inner spaces stay: " a b " gives
  // begin 1 and end 4, hence "a b". With nothing but spaces, `end` stays at `begin` and the result
  // is empty. The result points into the caller's bytes.
  size_t end = begin;
  for (size_t i = begin; i < s.size();) {
    const DecodedRune r = DecodeRune(s.substr(i));
    i += r.size;
    if (!IsSpace(r.rune)) end = i;
  }
  return s.substr(begin, end - begin);
}

}  // namespace qm::plat
