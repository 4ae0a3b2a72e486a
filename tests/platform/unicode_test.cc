/*
 * Runs the UTF-8 and character class helpers over small tables and lists of characters, printing
 * the input that failed. Strings go in as raw bytes, so malformed UTF-8 is tried beside valid
 * text, while the two predicates take single code points, even one past U+10FFFF. The tests share
 * no state and can run in any order.
 */
#include "platform/unicode.h"

#include <gtest/gtest.h>

#include <string>

namespace qm::plat {
namespace {

// Bad bytes are replaced one by one: "\xe2\x82", a three-byte sequence cut short, gives two
// U+FFFD. Lowering goes on after them, so the Z behind \xff still becomes z.
TEST(ToLower, SimpleMappingOfEveryCodePoint) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"Data/A.TXT", "data/a.txt"},
      {"ÀÉÎÕÜÇ", "àéîõüç"},
      {"ΑΒΓ Σ", "αβγ σ"},  // final sigma is not special in the simple mapping
      {"ДОМ", "дом"},
      {"İ", "i"},  // simple mapping drops the combining dot
      {"ẞ", "ß"},
      {"ǅ", "ǆ"},       // title case
      {"ß", "ß"},       // no simple upper/lower pair change
      {"\u212a", "k"},  // KELVIN SIGN
      {"a\xffZ", "a\uFFFDz"},
      {"\xe2\x82", "\uFFFD\uFFFD"},
  };
  for (const auto& c : cases) EXPECT_EQ(ToLower(c.in), c.want) << c.in;
}

TEST(IsSpace, WhiteSpaceProperty) {
  for (char32_t c : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00a0', U'\u1680',
                     U'\u2000', U'\u200a', U'\u2028', U'\u2029', U'\u202f', U'\u205f', U'\u3000'}) {
    EXPECT_TRUE(IsSpace(c)) << static_cast<uint32_t>(c);
  }
  // Zero width space and the byte order mark lack the White_Space property; 0x110000, one past the
  // last code point, must give false too.
  for (char32_t c : {U'a', U'\0', U'\x1c', U'\x7f', U'\u180e', U'\u200b', U'\ufeff', U'\uFFFD',
                     char32_t{0x110000}}) {
    EXPECT_FALSE(IsSpace(c)) << static_cast<uint32_t>(c);
  }
}

// Unlike ToLower, trimming keeps a malformed byte as it is: " \xff " leaves "\xff".
TEST(TrimSpace, BothEndsOnly) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {" \t\n ", ""},
      {"  a b  ", "a b"},
      {"\u00a0\u3000key\u0085\u2029", "key"},
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero width space is not White_Space
      {" \xff ", "\xff"},
      {"x", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
}

// An error has size 1, so a caller moves on one byte and the "(" after \xc3 is not swallowed. Size
// also tells an error from a real U+FFFD, which takes 3 bytes.
TEST(DecodeRune, ValidAndInvalidSequences) {
  const struct {
    std::string in;
    char32_t rune;
    size_t size;
  } cases[] = {
      {"a", U'a', 1},
      {std::string("\0", 1), 0, 1},
      {"é!", U'é', 2},
      {"€", U'€', 3},
      {"\U0001F600", U'\U0001F600', 4},
      {"\U0010FFFF", U'\U0010FFFF', 4},
      {"\x80", 0xFFFD, 1},
      {"\xc3", 0xFFFD, 1},
      {"\xc3(", 0xFFFD, 1},
      {"\xc1\xbf", 0xFFFD, 1},          // overlong
      {"\xe0\x80\xaf", 0xFFFD, 1},      // overlong
      {"\xed\xa0\x80", 0xFFFD, 1},      // surrogate
      {"\xf4\x90\x80\x80", 0xFFFD, 1},  // above U+10FFFF
      {"\xf8\x88\x80\x80\x80", 0xFFFD, 1},
      {"\xef\xbf\xbd", 0xFFFD, 3},  // U+FFFD itself
  };
  for (const auto& c : cases) {
    const DecodedRune r = DecodeRune(c.in);
    EXPECT_EQ(r.rune, c.rune) << c.in;
    EXPECT_EQ(r.size, c.size) << c.in;
  }
}

TEST(IsPrint, GoCategories) {
  for (char32_t c : {U' ', U'~', U'é', U'\u0301', U'€', U'\U0001F600', U'\uFFFD'}) {
    EXPECT_TRUE(IsPrint(c)) << static_cast<uint32_t>(c);
  }
  for (char32_t c : {U'\t', U'\x7f', U'\u0085', U'\u00a0', U'\u00ad', U'\u2028', U'\ue000',
                     U'\ufeff', char32_t{0xD800}, char32_t{0x10FFFF}, char32_t{0x110000}}) {
    EXPECT_FALSE(IsPrint(c)) << static_cast<uint32_t>(c);
  }
}

}  // namespace
}  // namespace qm::plat
