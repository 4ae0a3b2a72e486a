// The command-line option parser of both commands, with the conventions of
// Go's flag package (a graphical front end starts the installer with the
// single-dash form, so these conventions are part of the interface):
//
//  - an option is its name after one or two dashes, with its value either
//    joined by "=" ("-dir=/x") or as the next argument ("-dir /x"), which is
//    taken whatever it looks like ("-dir -x" sets dir to "-x");
//  - options come in any order and the last of a repeated option wins;
//  - parsing stops at the first argument that is not an option (a lone "-"
//    is not one) and after a lone "--", which is consumed; the rest is left
//    in Args();
//  - "-h" and "-help" (one or two dashes, any value) ask for help unless an
//    option of that name is defined;
//  - an undefined option, a missing value, a malformed option ("-=x",
//    "---x") or a bad integer is an error with the parser's message.
//
// Integers are decimal digits with an optional "+" or "-" sign and must fit
// in 64 bits. Go's 0x/0o/0b prefixes, leading-zero octal and digit
// underscores are not accepted: "010" is ten.
//
// On kHelp the caller prints the listing on standard error and exits 0; on
// kError it prints the message, then the listing, on standard error and
// exits 2.
#ifndef QM_PLATFORM_FLAGS_H_
#define QM_PLATFORM_FLAGS_H_

#include <cstdint>
#include <map>
#include <ostream>
#include <span>
#include <string>
#include <vector>

namespace qm::plat {

class FlagSet {
 public:
  enum Outcome { kOk, kHelp, kError };
  struct ParseResult {
    Outcome outcome = kOk;
    // For kError: "flag provided but not defined: -x", "flag needs an
    // argument: -dir", "invalid value \"abc\" for flag -parallel: parse
    // error" (or "value out of range"), "bad flag syntax: -=x".
    std::string message;
  };

  explicit FlagSet(std::string program);

  // Defines an option; `*target` receives the default now and the parsed
  // value later. Each name is defined once, without leading dashes.
  void AddString(std::string name, std::string def, std::string usage, std::string* target);
  void AddInt(std::string name, int64_t def, std::string usage, int64_t* target);
  // A switch: "-name" sets it, "-name=false" (or 0, f, F, FALSE, False)
  // clears it, "-name=true" (1, t, T, TRUE, True) sets it. It never takes
  // the next argument as its value.
  void AddBool(std::string name, bool def, std::string usage, bool* target);

  // Parses `args` (without the program name), stopping at the first fault.
  ParseResult Parse(std::span<const std::string> args);

  // The arguments left after the options.
  const std::vector<std::string>& Args() const { return rest_; }

  // "Usage of <program>:", then each option sorted by name: "  -<name>
  // <kind>" ("string" or "int"; nothing for a switch), then "    \t" and the usage text, followed
  // by ` (default "<text>")` for a non-empty text default or " (default N)"
  // for a non-zero integer default.
  void PrintUsage(std::ostream& out) const;

 private:
  struct Flag {
    bool is_int = false;
    std::string usage;
    std::string def_text;  // as the listing shows it; empty or "0" means none
    std::string* text_target = nullptr;
    int64_t* int_target = nullptr;
    bool* bool_target = nullptr;
  };

  // Parses the option at the front of `args`. Returns false when parsing
  // ends there, with `result` set on a fault or a help request.
  bool ParseOne(std::span<const std::string>& args, ParseResult& result);
  // Sets a switch from its value text; false (with `result` set) when the
  // text is not a truth value.
  bool SetBool(const Flag& flag, const std::string& name, const std::string& value,
               ParseResult& result);

  std::string program_;
  std::map<std::string, Flag> flags_;
  std::vector<std::string> rest_;
};

}  // namespace qm::plat

#endif  // QM_PLATFORM_FLAGS_H_
