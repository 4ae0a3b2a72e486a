/*
 * Runs the command-line option parser over lists of arguments and checks the outcome, the message,
 * the stored values and the arguments left over, then the usage text. Options are defined first,
 * each tied by pointer to a variable of the caller; Parse then fills those variables, and Args
 * gives what it did not consume. The large table shares one helper with a fixed set of options,
 * while the other tests define their own where they need different names, defaults or switches.
 */
#include "platform/flags.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace qm::plat {
namespace {

// Carries everything out of the helper, whose FlagSet ends with the call. The options write
// straight into these fields, so the struct must exist before they are defined.
struct Parsed {
  FlagSet::ParseResult result;
  std::string dir;
  std::string manifest;
  int64_t parallel = 0;
  std::vector<std::string> rest;
};

Parsed ParseWithCommandOptions(const std::vector<std::string>& args) {
  Parsed p;
  FlagSet flags("qminstall-cli");
  flags.AddString("manifest", "https://a/m.json", "URLs do manifest.json (vírgula)", &p.manifest);
  flags.AddString("dir", "", "pasta de instalação", &p.dir);
  flags.AddInt("parallel", 0, "downloads simultâneos (0 = o do manifesto)", &p.parallel);
  p.result = flags.Parse(args);
  // Read after Parse, since the leftovers are known only once it has stopped.
  p.rest = flags.Args();
  return p;
}

struct ParseCase {
  std::string name;
  std::vector<std::string> args;
  FlagSet::Outcome outcome;
  // Empty unless the outcome is kError; asking for help gives no message.
  std::string message;
  std::string dir;
  int64_t parallel;
  // Compared for kOk and kHelp rows only; the value in a kError row has no effect.
  std::vector<std::string> rest;
};

TEST(FlagSet, ParseTable) {
  using V = std::vector<std::string>;
  // The number cannot be written as a plain literal, because its positive part,
  // 9223372036854775808, does not fit in int64_t.
  const int64_t kMin = INT64_MIN;
  // A string option takes the next argument even if it looks like an option: "-dir -parallel"
  // stores "-parallel" and leaves the number at 0. Parsing stops at the first non-option, so "-dir
  // a extra -parallel 2" leaves three arguments unread; a lone "-" stays among them, while "--" is
  // consumed. Help stops it too, so the "x" after "-parallel" is never converted. Messages show
  // one dash however many were typed: "--nope=1" is reported as "-nope".
  const ParseCase cases[] = {
      {"nothing", V{}, FlagSet::kOk, "", "", 0, V{}},
      {"single dash, separate value", V{"-dir", "/x"}, FlagSet::kOk, "", "/x", 0, V{}},
      {"double dash, joined value", V{"--dir=/x"}, FlagSet::kOk, "", "/x", 0, V{}},
      {"joined value keeps later equals", V{"-dir=a=b"}, FlagSet::kOk, "", "a=b", 0, V{}},
      {"empty joined value", V{"-dir="}, FlagSet::kOk, "", "", 0, V{}},
      {"next argument taken whatever it is", V{"-dir", "-parallel"}, FlagSet::kOk, "", "-parallel",
       0, V{}},
      {"blank value kept", V{"-dir", " "}, FlagSet::kOk, "", " ", 0, V{}},
      {"last repeat wins", V{"-dir", "a", "--dir=b", "-parallel", "3", "-parallel=5"}, FlagSet::kOk,
       "", "b", 5, V{}},
      {"negative int", V{"-parallel", "-3"}, FlagSet::kOk, "", "", -3, V{}},
      {"plus sign", V{"-parallel=+7"}, FlagSet::kOk, "", "", 7, V{}},
      {"leading zero is decimal", V{"-parallel=010"}, FlagSet::kOk, "", "", 10, V{}},
      {"most negative", V{"-parallel=-9223372036854775808"}, FlagSet::kOk, "", "", kMin, V{}},
      {"stops at non-option", V{"-dir", "a", "extra", "-parallel", "2"}, FlagSet::kOk, "", "a", 0,
       V{"extra", "-parallel", "2"}},
      {"lone dash is a non-option", V{"-", "-dir", "a"}, FlagSet::kOk, "", "", 0,
       V{"-", "-dir", "a"}},
      {"double dash ends options", V{"-dir", "a", "--", "-parallel", "2"}, FlagSet::kOk, "", "a", 0,
       V{"-parallel", "2"}},
      {"help", V{"-h"}, FlagSet::kHelp, "", "", 0, V{}},
      {"help long", V{"--help"}, FlagSet::kHelp, "", "", 0, V{}},
      {"help after options", V{"-dir", "a", "-help", "-parallel", "x"}, FlagSet::kHelp, "", "a", 0,
       V{"-parallel", "x"}},
      {"undefined", V{"-x"}, FlagSet::kError, "flag provided but not defined: -x", "", 0, V{}},
      {"undefined with value", V{"--nope=1"}, FlagSet::kError,
       "flag provided but not defined: -nope", "", 0, V{}},
      {"missing value", V{"-dir"}, FlagSet::kError, "flag needs an argument: -dir", "", 0, V{}},
      {"letters for int", V{"-parallel", "abc"}, FlagSet::kError,
       "invalid value \"abc\" for flag -parallel: parse error", "", 0, V{}},
      {"empty int", V{"-parallel="}, FlagSet::kError,
       "invalid value \"\" for flag -parallel: parse error", "", 0, V{}},
      {"trailing junk", V{"-parallel", "4x"}, FlagSet::kError,
       "invalid value \"4x\" for flag -parallel: parse error", "", 0, V{}},
      {"double sign", V{"-parallel", "+-4"}, FlagSet::kError,
       "invalid value \"+-4\" for flag -parallel: parse error", "", 0, V{}},
      {"hex not accepted", V{"-parallel", "0x10"}, FlagSet::kError,
       "invalid value \"0x10\" for flag -parallel: parse error", "", 0, V{}},
      {"too big", V{"-parallel", "9223372036854775808"}, FlagSet::kError,
       "invalid value \"9223372036854775808\" for flag -parallel: value out of range", "", 0, V{}},
      {"triple dash", V{"---dir", "a"}, FlagSet::kError, "bad flag syntax: ---dir", "", 0, V{}},
      {"equals first", V{"-=a"}, FlagSet::kError, "bad flag syntax: -=a", "", 0, V{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Parsed p = ParseWithCommandOptions(c.args);
    EXPECT_EQ(p.result.outcome, c.outcome);
    EXPECT_EQ(p.result.message, c.message);
    // In the kError rows both values are expected at their defaults, so a rejected number such as
    // "4x" must not store its leading 4.
    EXPECT_EQ(p.dir, c.dir);
    EXPECT_EQ(p.parallel, c.parallel);
    if (c.outcome != FlagSet::kError) {
      EXPECT_EQ(p.rest, c.rest);
    }
  }
}

TEST(FlagSet, DefaultsStayWhenNotGiven) {
  const Parsed p = ParseWithCommandOptions({"-dir", "d"});
  // The field starts out empty, so this text can only come from the default given when the option
  // was defined.
  EXPECT_EQ(p.manifest, "https://a/m.json");
}

TEST(FlagSet, DefinedHelpOptionIsAnOrdinaryOption) {
  std::string h;
  FlagSet flags("t");
  // Once "h" is defined, "-h" loses its built-in help meaning and takes "x" as its value; in the
  // table above, where it is not defined, it gives kHelp.
  flags.AddString("h", "", "host", &h);
  const std::vector<std::string> args = {"-h", "x"};
  EXPECT_EQ(flags.Parse(args).outcome, FlagSet::kOk);
  EXPECT_EQ(h, "x");
}

TEST(FlagSet, UsageListingSortedWithKindsAndNonZeroDefaults) {
  std::string s1, s2, s3;
  int64_t i1 = 0, i2 = 0;
  FlagSet flags("qminstall-cli");
  // Options are added out of order on purpose of the check: the listing must sort them by name.
  // Text defaults appear quoted with inner quotes escaped, numbers appear bare, and an empty text
  // or a zero gets no default note. The second line of a help text is indented like the first.
  flags.AddString("pub", "k1,k2", "chaves públicas aceitas (vírgula)", &s1);
  flags.AddString("dir", "", "pasta de instalação", &s2);
  flags.AddInt("parallel", 0, "downloads simultâneos (0 = o do manifesto)", &i1);
  flags.AddInt("retries", -2, "tentativas", &i2);
  flags.AddString("progress", "a \"b\"", "linha um\nlinha dois", &s3);
  std::ostringstream out;
  flags.PrintUsage(out);
  EXPECT_EQ(out.str(),
            "Usage of qminstall-cli:\n"
            "  -dir string\n"
            "    \tpasta de instalação\n"
            "  -parallel int\n"
            "    \tdownloads simultâneos (0 = o do manifesto)\n"
            "  -progress string\n"
            "    \tlinha um\n"
            "    \tlinha dois (default \"a \\\"b\\\"\")\n"
            "  -pub string\n"
            "    \tchaves públicas aceitas (vírgula) (default \"k1,k2\")\n"
            "  -retries int\n"
            "    \ttentativas (default -2)\n");
}

TEST(FlagSet, SwitchesTakeNoArgument) {
  struct Case {
    std::vector<std::string> args;
    FlagSet::Outcome outcome;
    bool on;
    std::string out;
    std::string message;
  };
  // A switch never takes the next argument: "-prune false" turns it on and then stops at "false"
  // as a non-option. Only the joined form can turn it off, and a later one wins, so "-prune
  // -prune=false" ends as false. The word "yes" is rejected and the variable stays false.
  const Case cases[] = {
      {{}, FlagSet::kOk, false, "", ""},
      {{"-prune", "-out", "m"}, FlagSet::kOk, true, "m", ""},
      {{"--prune=true"}, FlagSet::kOk, true, "", ""},
      {{"-prune=1"}, FlagSet::kOk, true, "", ""},
      {{"-prune", "-prune=false"}, FlagSet::kOk, false, "", ""},
      {{"-prune=F"}, FlagSet::kOk, false, "", ""},
      {{"-prune", "false"}, FlagSet::kOk, true, "", ""},  // "false" is a non-option argument
      {{"-prune=yes"},
       FlagSet::kError,
       false,
       "",
       "invalid boolean value \"yes\" for -prune: parse error"},
  };
  for (const Case& c : cases) {
    // Fresh variables and a fresh FlagSet for each row keep a value set by one row from reaching
    // the next.
    bool on = false;
    std::string out;
    FlagSet flags("t");
    flags.AddBool("prune", false, "remove", &on);
    flags.AddString("out", "", "pasta", &out);
    const auto result = flags.Parse(c.args);
    EXPECT_EQ(result.outcome, c.outcome) << c.args.size();
    EXPECT_EQ(result.message, c.message);
    EXPECT_EQ(on, c.on);
    EXPECT_EQ(out, c.out);
  }
  bool on = false;
  FlagSet flags("t");
  flags.AddBool("dry-run", false, "só conta", &on);
  // A switch is listed without a kind after its name, and its false default is not shown.
  std::ostringstream listing;
  flags.PrintUsage(listing);
  EXPECT_EQ(listing.str(), "Usage of t:\n  -dry-run\n    \tsó conta\n");
}

}  // namespace
}  // namespace qm::plat
