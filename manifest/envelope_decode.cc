// The lenient reading of an envelope. The whole document is checked first
// (CheckJson). An envelope as the publisher writes it, {"sig":"...","body":
// ...}, is then read from the checked tree and the text around the body;
// any other is walked member by member with the On-Demand parser. Either
// way the chosen body's bytes are handed back as they stand in the input,
// and the body reader decodes them in place.
#include <simdjson.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "manifest/decode.h"
#include "manifest/json_input.h"

namespace qm::manifest {

struct ParsedEnvelope::Impl {
  explicit Impl(JsonInput in) : input(std::move(in)) {}

  JsonInput input;  // the document; raw_body views into it
  std::string sig;
  std::string_view raw_body;
  bool plain = false;  // read as the publisher's layout
};

namespace {

namespace od = simdjson::ondemand;

constexpr std::array<std::string_view, 2> kEnvelopeKeys = {"sig", "body"};
constexpr int kSig = 0;
constexpr int kBody = 1;

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// On-Demand's raw views run up to the next token, so they carry the white
// space after the value; the body ends at its last character.
std::string_view TrimJsonSpaceRight(std::string_view s) {
  while (!s.empty() && IsJsonSpace(s.back())) s.remove_suffix(1);
  return s;
}

plat::Expected<std::string_view> RawValue(od::value& value) {
  od::json_type type;
  if (auto err = value.type().get(type)) return plat::Fail(JsonError(err));
  std::string_view raw;
  simdjson::error_code err = simdjson::SUCCESS;
  if (type == od::json_type::object) {
    od::object object;
    err = value.get_object().get(object);
    if (!err) err = object.raw_json().get(raw);
  } else if (type == od::json_type::array) {
    od::array array;
    err = value.get_array().get(array);
    if (!err) err = array.raw_json().get(raw);
  } else {
    raw = value.raw_json_token();
  }
  if (err) return plat::Fail(JsonError(err));
  return TrimJsonSpaceRight(raw);
}

plat::Status DecodeSig(od::value& value, std::string& out) {
  od::json_type type;
  if (auto err = value.type().get(type)) return plat::Fail(JsonError(err));
  if (type == od::json_type::null) return {};
  if (type != od::json_type::string) return plat::Fail(plat::NewError("sig: esperado texto"));
  std::string_view text;
  if (auto err = value.get_string().get(text)) return plat::Fail(JsonError(err));
  out.assign(text);
  return {};
}

plat::Status DecodeMembers(od::object& object, ParsedEnvelope::Impl& env) {
  for (auto member : object) {
    od::field field;
    if (auto err = std::move(member).get(field)) return plat::Fail(JsonError(err));
    std::string_view name;
    if (auto err = field.unescaped_key().get(name)) return plat::Fail(JsonError(err));
    int which = MatchMember(kEnvelopeKeys, name);
    if (which == kSig) {
      if (auto st = DecodeSig(field.value(), env.sig); !st) return st;
    } else if (which == kBody) {
      auto raw = RawValue(field.value());
      if (!raw) return plat::Fail(raw.error());
      env.raw_body = *raw;
    }
  }
  return {};
}

// Reads `text` from `at` on: true, with `at` past it, when `literal`
// follows after optional white space.
bool Expect(std::string_view text, size_t& at, std::string_view literal) {
  while (at < text.size() && IsJsonSpace(text[at])) ++at;
  if (text.substr(at, literal.size()) != literal) return false;
  at += literal.size();
  return true;
}

// Confirms on the checked tree that `text` is the publisher's layout that
// GuessPlainEnvelope saw: the root holds exactly "sig", with the text seen,
// and then "body", so the body is all that stands between the colon after
// "body" and the closing brace. Fills sig and raw_body and returns true;
// false for any other envelope, which is then walked in full.
bool ReadPlainEnvelope(simdjson::dom::element root, std::string_view text,
                       ParsedEnvelope::Impl& env) {
  const auto guess = GuessPlainEnvelope(text);
  if (!guess) return false;
  simdjson::dom::object object;
  if (root.get_object().get(object) || object.size() != 2) return false;
  auto member = object.begin();
  std::string_view sig;
  if (member.key() != "sig" || member.value().get_string().get(sig) || sig != guess->sig) {
    return false;
  }
  ++member;
  if (member.key() != "body") return false;
  env.sig.assign(sig);
  env.raw_body = guess->body;
  env.plain = true;
  return true;
}

}  // namespace

std::optional<PlainEnvelope> GuessPlainEnvelope(std::string_view text) {
  size_t at = 0;
  if (!Expect(text, at, "{") || !Expect(text, at, "\"sig\"") || !Expect(text, at, ":") ||
      !Expect(text, at, "\"")) {
    return std::nullopt;
  }
  const size_t sig_end = text.find('"', at);
  if (sig_end == std::string_view::npos) return std::nullopt;
  const std::string_view sig = text.substr(at, sig_end - at);
  at = sig_end + 1;
  if (sig.find('\\') != std::string_view::npos || !Expect(text, at, ",") ||
      !Expect(text, at, "\"body\"") || !Expect(text, at, ":")) {
    return std::nullopt;
  }
  while (at < text.size() && IsJsonSpace(text[at])) ++at;
  std::string_view body = TrimJsonSpaceRight(text.substr(at));
  if (body.empty() || body.back() != '}') return std::nullopt;  // the envelope's own brace
  body = TrimJsonSpaceRight(body.substr(0, body.size() - 1));
  if (body.empty()) return std::nullopt;
  return PlainEnvelope{sig, body};
}

ParsedEnvelope::ParsedEnvelope(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ParsedEnvelope::ParsedEnvelope(ParsedEnvelope&&) noexcept = default;
ParsedEnvelope& ParsedEnvelope::operator=(ParsedEnvelope&&) noexcept = default;
ParsedEnvelope::~ParsedEnvelope() = default;

const std::string& ParsedEnvelope::Sig() const { return impl_->sig; }
bool ParsedEnvelope::plain() const { return impl_->plain; }
std::string_view ParsedEnvelope::Body() const { return impl_->raw_body; }

plat::Status ParsedEnvelope::DecodeBody(Manifest& out) const {
  // A body is always a complete value of the checked document.
  if (impl_->raw_body.empty()) return plat::Fail(plat::NewError("envelope sem corpo"));
  return DecodeManifestPart(impl_->input, impl_->raw_body, out);
}

plat::Expected<ParsedEnvelope> ParseEnvelope(std::string_view data, size_t capacity) {
  auto input = JsonInput::Of(data, capacity);
  if (!input) return plat::Fail(input.error());
  auto env = std::make_unique<ParsedEnvelope::Impl>(std::move(*input));
  bool plain = false;
  auto read_plain = [&](simdjson::dom::element root) {
    plain = ReadPlainEnvelope(root, env->input.text(), *env);
  };
  if (auto st = CheckJson(env->input, read_plain); !st) return plat::Fail(st.error());
  if (plain) return ParsedEnvelope(std::move(env));
  od::parser parser;
  od::document doc;
  const std::string_view text = env->input.text();
  if (auto err = parser.iterate(env->input.Padded(text)).get(doc)) {
    return plat::Fail(JsonError(err));
  }
  od::json_type type;
  if (auto err = doc.type().get(type)) return plat::Fail(JsonError(err));
  if (type == od::json_type::null) return ParsedEnvelope(std::move(env));
  if (type != od::json_type::object) return plat::Fail(plat::NewError("envelope: esperado objeto"));
  od::object object;
  if (auto err = doc.get_object().get(object)) return plat::Fail(JsonError(err));
  if (auto st = DecodeMembers(object, *env); !st) return plat::Fail(st.error());
  return ParsedEnvelope(std::move(env));
}

plat::Expected<ParsedEnvelope> ParseEnvelope(std::string_view data) {
  return ParseEnvelope(data, data.size());
}

plat::Expected<Envelope> DecodeEnvelope(std::string_view data) {
  auto parsed = ParseEnvelope(data);
  if (!parsed) return plat::Fail(parsed.error());
  return Envelope{parsed->Sig(), std::string(parsed->Body())};
}

}  // namespace qm::manifest
