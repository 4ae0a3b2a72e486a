/*
 * Format walks the text once, pairs each verb with the next argument and puts mismatches into the
 * result as visible marks such as "%!d(MISSING)" instead of failing. FormatOne picks the rendering
 * from the argument's type and the verb, and string and character quoting share AppendEscapedRune.
 * Errorf walks the format again by the same pairing rule to find the cause, so a change to how
 * verbs consume arguments must be made in both loops.
 */
#include "platform/gofmt.h"

#include <utility>

#include "platform/unicode.h"

namespace qm::plat {

namespace {

bool IsValidRune(char32_t r) { return r <= 0x10FFFF && !(r >= 0xD800 && r <= 0xDFFF); }

// One code point inside a literal delimited by `quote`, escaped as Go does.
void AppendEscapedRune(std::string& out, char32_t r, char quote) {
  // Tested before IsPrint, since both characters are printable and would pass unescaped. Only the
  // delimiter in use is escaped: an apostrophe inside double quotes stays as it is.
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (IsPrint(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
  }
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    AppendHex(out, r, 2);
    return;
  }
  if (!IsValidRune(r)) r = 0xFFFD;
  if (r < 0x10000) {
    out += "\\u";
    AppendHex(out, r, 4);
  } else {
    out += "\\U";
    AppendHex(out, r, 8);
  }
}

// A whole number as Go's %q writes it: the character in single quotes.
std::string QuoteRune(int64_t n) {
  // As unsigned, a negative number becomes huge, so one comparison catches both ends: -1 is shown
  // as U+FFFD.
  const auto u = static_cast<uint64_t>(n);
  char32_t r = u > 0x10FFFF ? char32_t{0xFFFD} : static_cast<char32_t>(u);
  if (!IsValidRune(r)) r = 0xFFFD;
  std::string out = "'";
  AppendEscapedRune(out, r, '\'');
  out.push_back('\'');
  return out;
}

// The verb as written: one code point, possibly several bytes.
std::string_view VerbAt(std::string_view format, size_t pos) {
  return format.substr(pos, DecodeRune(format.substr(pos)).size);
}

// A value as %v writes it, with its type name, for bad-verb and extra texts.
std::string TypedValue(const FmtArg& arg) {
  if (const auto* s = std::get_if<std::string>(&arg)) return "string=" + *s;
  if (const auto* n = std::get_if<int64_t>(&arg)) return "int64=" + std::to_string(*n);
  const Error& err = std::get<Error>(arg);
  return err ? "error=" + err->Message() : "<nil>";
}

std::string BadVerb(std::string_view verb, const FmtArg& arg) {
  return "%!" + std::string(verb) + "(" + TypedValue(arg) + ")";
}

std::string FormatOne(std::string_view verb, const FmtArg& arg) {
  // A verb of several bytes becomes a zero character, which matches no case below and ends in
  // BadVerb.
  const char v = verb.size() == 1 ? verb[0] : '\0';
  if (const auto* s = std::get_if<std::string>(&arg)) {
    if (v == 's' || v == 'v') return *s;
    if (v == 'q') return Quote(*s);
    return BadVerb(verb, arg);
  }
  if (const auto* n = std::get_if<int64_t>(&arg)) {
    if (v == 'd' || v == 'v') return std::to_string(*n);
    if (v == 'q') return QuoteRune(*n);
    return BadVerb(verb, arg);
  }
  const Error& err = std::get<Error>(arg);
  // Must precede the Message() calls, which need an error to call. A null error prints "<nil>" for
  // %v, but "%!w(<nil>)" for %w.
  if (!err) return v == 'v' ? "<nil>" : BadVerb(verb, arg);
  if (v == 's' || v == 'v' || v == 'w') return err->Message();
  if (v == 'q') return Quote(err->Message());
  return BadVerb(verb, arg);
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  out.reserve(s.size() + 2);
  while (!s.empty()) {
    const DecodedRune r = DecodeRune(s);
    // A one-byte U+FFFD marks a byte that is not valid UTF-8, while the real character takes three
    // bytes. The size tells them apart, so the broken byte is kept as an escape and not lost.
    if (r.rune == 0xFFFD && r.size == 1) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[0]), 2);
    } else {
      AppendEscapedRune(out, r.rune, '"');
    }
    s.remove_prefix(r.size);
  }
  out.push_back('"');
  return out;
}

std::string Format(std::string_view format, std::span<const FmtArg> args) {
  std::string out;
  size_t next_arg = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') {
      out.push_back(format[i]);
      continue;
    }
    if (i + 1 == format.size()) {
      out += "%!(NOVERB)";
      // Leaves only the loop; unused arguments are still reported below.
      break;
    }
    const std::string_view verb = VerbAt(format, i + 1);
    // Moves to the verb's last byte, and the loop's increment then steps past it.
    i += verb.size();
    if (verb == "%") {
      out.push_back('%');
    } else if (next_arg < args.size()) {
      out += FormatOne(verb, args[next_arg++]);
    } else {
      out += "%!" + std::string(verb) + "(MISSING)";
    }
  }
  if (next_arg < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next_arg; k < args.size(); ++k) {
      if (k > next_arg) out += ", ";
      out += TypedValue(args[k]);
    }
    out += ")";
  }
  return out;
}

std::string Format(std::string_view format, std::initializer_list<FmtArg> args) {
  return Format(format, std::span<const FmtArg>(args.begin(), args.size()));
}

// The cause is the value of the first %w that names an error.
Error Errorf(std::string_view format, std::initializer_list<FmtArg> args) {
  Error cause;
  size_t next_arg = 0;
  for (size_t i = 0; i + 1 < format.size() && next_arg < args.size(); ++i) {
    if (format[i] != '%') continue;
    const std::string_view verb = VerbAt(format, i + 1);
    i += verb.size();
    if (verb == "%") continue;
    // Each verb except %% uses up an argument, whatever its type, to stay in step with Format: in
    // "%s: %w" the cause is the second one.
    const FmtArg& arg = args.begin()[next_arg++];
    if (verb == "w" && !cause) {
      // A %w given a non-error or a null error leaves the cause unset, so a later %w can still
      // supply it.
      if (const auto* err = std::get_if<Error>(&arg)) cause = *err;
    }
  }
  return std::make_shared<TextError>(Format(format, args), std::move(cause));
}

}  // namespace qm::plat
