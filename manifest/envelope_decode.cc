// The lenient reading of an envelope. simdjson's DOM parser first checks the
// whole document (exactly one value, valid throughout, nothing after it);
// the On-Demand parser then walks the members and hands back the chosen
// body's bytes as they stand in the input.
#include <simdjson.h>

#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "manifest/decode.h"

namespace qm::manifest {
namespace {

namespace od = simdjson::ondemand;

constexpr std::array<std::string_view, 2> kEnvelopeKeys = {"sig", "body"};
constexpr int kSig = 0;
constexpr int kBody = 1;

plat::Error JsonError(simdjson::error_code err) {
  return plat::NewError(simdjson::error_message(err));
}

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

plat::Status DecodeMembers(od::object& object, Envelope& env) {
  for (auto member : object) {
    od::field field;
    if (auto err = std::move(member).get(field)) return plat::Fail(JsonError(err));
    std::string_view name;
    if (auto err = field.unescaped_key().get(name)) return plat::Fail(JsonError(err));
    int which = MatchMember(kEnvelopeKeys, name);
    if (which == kSig) {
      if (auto st = DecodeSig(field.value(), env.Sig); !st) return st;
    } else if (which == kBody) {
      auto raw = RawValue(field.value());
      if (!raw) return plat::Fail(raw.error());
      env.Body.assign(*raw);
    }
  }
  return {};
}

}  // namespace

plat::Expected<Envelope> DecodeEnvelope(std::string_view data) {
  simdjson::padded_string padded(data);
  {
    simdjson::dom::parser checker;
    if (auto err = checker.parse(padded).error()) return plat::Fail(JsonError(err));
  }
  od::parser parser;
  od::document doc;
  if (auto err = parser.iterate(padded).get(doc)) return plat::Fail(JsonError(err));
  od::json_type type;
  if (auto err = doc.type().get(type)) return plat::Fail(JsonError(err));
  Envelope env;
  if (type == od::json_type::null) return env;
  if (type != od::json_type::object) return plat::Fail(plat::NewError("envelope: esperado objeto"));
  od::object object;
  if (auto err = doc.get_object().get(object)) return plat::Fail(JsonError(err));
  if (auto st = DecodeMembers(object, env); !st) return plat::Fail(st.error());
  return env;
}

}  // namespace qm::manifest
