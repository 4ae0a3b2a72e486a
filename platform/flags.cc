/*
 * Options live in a map from name to a record with the listing texts and a pointer to the caller's
 * variable. The Add calls write the default through that pointer at once, so the variable is
 * usable even when its option is absent. Parse hands a shrinking view of the arguments to
 * ParseOne, which handles one option per call and stores its value directly; whatever the view
 * still holds at the end becomes Args(). The targets must therefore outlive the parse, and values
 * stored before a fault stay stored.
 */
#include "platform/flags.h"

#include <charconv>
#include <utility>

#include "platform/gofmt.h"

namespace qm::plat {

namespace {

// Decimal with an optional sign. Returns the fault's wording, or "" on
// success.
std::string ParseInteger(const std::string& text, int64_t& value) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // A second sign has to be refused here because the text is rebuilt below: "+-5" would lose its
  // plus and be read as -5.
  if (digits.empty() || digits[0] == '+' || digits[0] == '-') return "parse error";
  // Parse with the sign attached so that the most negative value fits.
  std::string signed_digits = (negative ? "-" : "") + std::string(digits);
  const char* first = signed_digits.data();
  const char* last = first + signed_digits.size();
  int64_t parsed = 0;
  // from_chars accepts a leading minus but no plus, which is why only the minus was put back.
  const auto [end, ec] = std::from_chars(first, last, parsed, 10);
  // On overflow from_chars still moves past all the digits, so this test comes first: twenty nines
  // followed by "x" is a parse error, twenty nines alone are out of range.
  if (end != last) return "parse error";  // a non-digit somewhere
  if (ec == std::errc::result_out_of_range) return "value out of range";
  if (ec != std::errc()) return "parse error";
  value = parsed;
  return "";
}

}  // namespace

FlagSet::FlagSet(std::string program) : program_(std::move(program)) {}

void FlagSet::AddString(std::string name, std::string def, std::string usage, std::string* target) {
  *target = def;
  Flag flag;
  flag.usage = std::move(usage);
  flag.def_text = std::move(def);
  flag.text_target = target;
  flags_[std::move(name)] = std::move(flag);
}

void FlagSet::AddInt(std::string name, int64_t def, std::string usage, int64_t* target) {
  *target = def;
  Flag flag;
  flag.is_int = true;
  flag.usage = std::move(usage);
  flag.def_text = std::to_string(def);
  flag.int_target = target;
  flags_[std::move(name)] = std::move(flag);
}

void FlagSet::AddBool(std::string name, bool def, std::string usage, bool* target) {
  *target = def;
  Flag flag;
  flag.usage = std::move(usage);
  // A switch that is off by default gets an empty text, which PrintUsage takes as no default to
  // show.
  flag.def_text = def ? "true" : "";
  flag.bool_target = target;
  flags_[std::move(name)] = std::move(flag);
}

FlagSet::ParseResult FlagSet::Parse(std::span<const std::string> args) {
  ParseResult result;
  // Each true return has consumed at least one argument, so the loop ends.
  while (ParseOne(args, result)) {
  }
  rest_.assign(args.begin(), args.end());
  return result;
}

bool FlagSet::ParseOne(std::span<const std::string>& args, ParseResult& result) {
  if (args.empty()) return false;
  // This refers to the caller's string, not to the view, so it stays valid when the view moves on
  // below.
  const std::string& arg = args.front();
  if (arg.size() < 2 || arg[0] != '-') return false;
  size_t dashes = 1;
  if (arg[1] == '-') {
    dashes = 2;
    if (arg.size() == 2) {
      args = args.subspan(1);
      return false;
    }
  }
  std::string name = arg.substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    result = {kError, "bad flag syntax: " + arg};
    return false;
  }
  args = args.subspan(1);
  bool has_value = false;
  std::string value;
  // The first "=" splits, so "-dir=a=b" gives "dir" the value "a=b". "-dir=" counts as having a
  // value, the empty text, and so does not take the next argument. The value is copied out before
  // the name is cut short.
  if (const size_t eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name.resize(eq);
    has_value = true;
  }
  const auto it = flags_.find(name);
  if (it == flags_.end()) {
    // Help is recognised only after the lookup failed, which lets a defined "h" or "help" take
    // precedence.
    if (name == "help" || name == "h") {
      result = {kHelp, ""};
    } else {
      result = {kError, "flag provided but not defined: -" + name};
    }
    return false;
  }
  // Switches branch off before the next argument is considered: "-name false" sets the switch, and
  // parsing then stops at "false".
  if (it->second.bool_target != nullptr) {
    return SetBool(it->second, name, has_value ? value : "true", result);
  }
  if (!has_value && !args.empty()) {
    value = args.front();
    args = args.subspan(1);
    has_value = true;
  }
  if (!has_value) {
    result = {kError, "flag needs an argument: -" + name};
    return false;
  }
  const Flag& flag = it->second;
  if (!flag.is_int) {
    *flag.text_target = value;
    return true;
  }
  // Parsed into a local first, so that a bad value leaves the target as it was.
  int64_t number = 0;
  if (std::string fault = ParseInteger(value, number); !fault.empty()) {
    result = {kError, "invalid value " + Quote(value) + " for flag -" + name + ": " + fault};
    return false;
  }
  *flag.int_target = number;
  return true;
}

bool FlagSet::SetBool(const Flag& flag, const std::string& name, const std::string& value,
                      ParseResult& result) {
  for (const char* yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (value == yes) {
      *flag.bool_target = true;
      return true;
    }
  }
  for (const char* no : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (value == no) {
      *flag.bool_target = false;
      return true;
    }
  }
  result = {kError, "invalid boolean value " + Quote(value) + " for -" + name + ": parse error"};
  return false;
}

void FlagSet::PrintUsage(std::ostream& out) const {
  std::string text = "Usage of " + program_ + ":\n";
  for (const auto& [name, flag] : flags_) {
    const char* kind = flag.bool_target ? "" : flag.is_int ? " int" : " string";
    text += "  -" + name + kind + "\n    \t";
    // Further lines of a usage text get the same indent as the first.
    for (char c : flag.usage) text += c == '\n' ? std::string("\n    \t") : std::string(1, c);
    // The "0" test applies to integers alone; a text option whose default is "0" still has it
    // listed, in quotes.
    if (flag.is_int && flag.def_text != "0") {
      text += " (default " + flag.def_text + ")";
    } else if (flag.bool_target && !flag.def_text.empty()) {
      text += " (default true)";
    } else if (!flag.is_int && !flag.def_text.empty()) {
      text += " (default " + Quote(flag.def_text) + ")";
    }
    text += "\n";
  }
  out << text;
}

}  // namespace qm::plat
