/*
 * Checks Go-style text building against expected output: quoting a byte string, filling a format
 * with arguments, and making an error from a format. Quote is fed raw bytes, valid UTF-8 or not.
 * Format takes a list of strings, integers and errors and reports its faults inside the text it
 * returns. Errorf renders the same verbs and also keeps the first error given to %w as the cause,
 * which Unwrap and Is then find.
 */
#include "platform/gofmt.h"

#include <gtest/gtest.h>

#include <string>

namespace qm::plat {
namespace {

struct QuoteCase {
  std::string in;
  std::string want;
};

// Expected texts are what Go's strconv.Quote returns for the same bytes.
TEST(Quote, MatchesGo) {
  const QuoteCase cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a b", R"("a b")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\x", R"("C:\\x")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"\x01", R"("\x01")"},
      {std::string("\0", 1), R"("\x00")"},
      {"\x1b[0m", R"("\x1b[0m")"},
      {"\x7f", R"("\x7f")"},
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},                        // cut short
      {"\xc3\x28", R"("\xc3(")"},                     // bad continuation
      {"\xc0\xaf", R"("\xc0\xaf")"},                  // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      {"\u00e9", "\"\u00e9\""},
      {"ação/Ünïcode", "\"ação/Ünïcode\""},
      {"日本語", "\"日本語\""},
      {"\U0001F600", "\"\U0001F600\""},  // So: printable
      {"e\u0301", "\"e\u0301\""},        // Mn: printable
      {"\uFFFD", "\"\uFFFD\""},          // a real U+FFFD is printable
      {"'", R"("'")"},
      {"\u0085", R"("\u0085")"},
      {"\u00a0", R"("\u00a0")"},
      {"\u00ad", R"("\u00ad")"},  // Cf
      {"\u2028", R"("\u2028")"},
      {"\u2029", R"("\u2029")"},
      {"\u3000", R"("\u3000")"},
      {"\ufeff", R"("\ufeff")"},
      {"\ue000", R"("\ue000")"},  // private use
      {"\U0010ffff", R"("\U0010ffff")"},
      {"\U000e0001", R"("\U000e0001")"},  // Cf above the BMP
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << "input bytes: " << c.in;
  }
}

struct FormatCase {
  std::string format;
  std::vector<FmtArg> args;
  std::string want;
};

TEST(Format, VerbsAndFaults) {
  const Error err = NewError("falhou");
  // A null Error: %v prints it as <nil>, while %s reports it as a fault.
  const Error none;
  // An argument that does not fit its verb shows up with its type and value, so %d given "abc"
  // yields %!d(string=abc). An integer under %q is taken as a character: 65 gives 'A', and -1,
  // which is no code point, gives U+FFFD.
  const FormatCase cases[] = {
      {"plain", {}, "plain"},
      {"%s=%d", {std::string("x"), int64_t{-42}}, "x=-42"},
      {"%v %v %v", {std::string("t"), int64_t{7}, err}, "t 7 falhou"},
      {"arquivo repetido: %q", {std::string("a\tb")}, "arquivo repetido: \"a\\tb\""},
      {"%q", {err}, "\"falhou\""},
      {"ctx: %w", {err}, "ctx: falhou"},
      {"%s", {err}, "falhou"},
      {"100%%", {}, "100%"},
      {"%%%d", {int64_t{5}}, "%5"},
      {"%q", {int64_t{65}}, "'A'"},
      {"%q", {int64_t{'\''}}, R"('\'')"},
      {"%q", {int64_t{'\n'}}, R"('\n')"},
      {"%q", {int64_t{-1}}, "'\uFFFD'"},
      {"%v", {none}, "<nil>"},
      {"%s", {none}, "%!s(<nil>)"},
      {"%d", {std::string("abc")}, "%!d(string=abc)"},
      {"%s", {int64_t{3}}, "%!s(int64=3)"},
      {"%d", {err}, "%!d(error=falhou)"},
      {"%w", {std::string("x")}, "%!w(string=x)"},
      {"%x", {std::string("x")}, "%!x(string=x)"},
      {"%é", {std::string("x")}, "%!é(string=x)"},
      {"%s e %s", {std::string("um")}, "um e %!s(MISSING)"},
      {"fim %", {}, "fim %!(NOVERB)"},
      {"%s", {std::string("a"), int64_t{1}, std::string("b")}, "a%!(EXTRA int64=1, string=b)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Format(c.format, c.args), c.want) << "format: " << c.format;
  }
}

TEST(Errorf, FirstWrappedErrorBecomesTheCause) {
  const Error inner = NewError("interno");
  const Error other = NewError("outro");
  // Both %w print their message, but Unwrap leads only to the first, inner.
  const Error err = Errorf("%s: %w (%w)", {std::string("baixar"), inner, other});
  EXPECT_EQ(err->Message(), "baixar: interno (outro)");
  EXPECT_EQ(err->Unwrap(), inner);
  EXPECT_TRUE(Is(err, inner));
}

TEST(Errorf, WithoutWrapHasNoCause) {
  const Error inner = NewError("interno");
  // The %%w prints a literal %w and takes no argument; %v copies the message without linking the
  // error, so the cause stays null.
  const Error err = Errorf("%v e %%w", {inner});
  EXPECT_EQ(err->Message(), "interno e %w");
  EXPECT_EQ(err->Unwrap(), nullptr);
  EXPECT_FALSE(Is(err, inner));
}

TEST(Errorf, WrapOfANonErrorIsABadVerbAndNoCause) {
  const Error err = Errorf("%w", {std::string("x")});
  EXPECT_EQ(err->Message(), "%!w(string=x)");
  EXPECT_EQ(err->Unwrap(), nullptr);
}

}  // namespace
}  // namespace qm::plat
