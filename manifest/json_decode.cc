// The lenient reading of a manifest body, on simdjson's On-Demand parser:
// members are walked in document order and decoded straight into the
// records. The input has been checked as a whole before (CheckJson), so the
// walk only has to tell the types apart.
#include <simdjson.h>

#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "manifest/decode.h"
#include "manifest/json_input.h"
#include "platform/gofmt.h"

namespace qm::manifest {
namespace {

namespace od = simdjson::ondemand;

std::string_view KindOfNumber(od::value& v) {
  od::number_type type;
  if (v.get_number_type().get(type)) return "número";
  switch (type) {
    case od::number_type::signed_integer:
      return "número inteiro";
    case od::number_type::unsigned_integer:
      return "número inteiro além do limite de 64 bits com sinal";
    case od::number_type::floating_point_number:
      return "número com fração ou expoente";
  }
  return "número";
}

template <class Value>
std::string_view KindOf(Value& v) {
  od::json_type type;
  if (v.type().get(type)) return "valor desconhecido";
  switch (type) {
    case od::json_type::array:
      return "lista";
    case od::json_type::object:
      return "objeto";
    case od::json_type::number:
      if constexpr (std::is_same_v<Value, od::value>) return KindOfNumber(v);
      return "número";
    case od::json_type::string:
      return "texto";
    case od::json_type::boolean:
      return "true ou false";
    case od::json_type::null:
      return "null";
  }
  return "valor desconhecido";
}

// Where a value stands in the document ("files[3].chunks[0]"), written out
// only when an error names it: a large manifest has many thousands of values.
struct Where {
  const Where* parent = nullptr;  // none: the document's root
  std::string_view key;           // a member's field key, or empty for a list element
  size_t index = 0;               // the list element's index

  static Where Member(const Where& parent, std::string_view key) { return {&parent, key, 0}; }
  static Where Element(const Where& parent, size_t index) { return {&parent, {}, index}; }

  std::string Text() const {
    if (parent == nullptr) return "";
    std::string text = parent->Text();
    if (key.empty()) return text + "[" + std::to_string(index) + "]";
    return text.empty() ? std::string(key) : text + "." + std::string(key);
  }
};

template <class Value>
plat::Error TypeError(const Where& where, std::string_view want, Value& got) {
  std::string text =
      plat::Format("esperado %s, encontrado %s", {std::string(want), std::string(KindOf(got))});
  const std::string path = where.Text();
  if (!path.empty()) text = path + ": " + text;
  return plat::NewError(std::move(text));
}

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The first character of the value: which kind it is, without reading it.
char Lead(od::value& v) {
  const std::string_view token = v.raw_json_token();
  return token.empty() ? '\0' : token[0];
}

// The text between the quotes of a string token when it holds no escape;
// else nullopt. A token runs up to the next one, white space included.
std::optional<std::string_view> PlainString(std::string_view token) {
  while (!token.empty() && IsJsonSpace(token.back())) token.remove_suffix(1);
  if (token.size() < 2) return std::nullopt;
  const std::string_view inner = token.substr(1, token.size() - 2);
  if (std::memchr(inner.data(), '\\', inner.size()) != nullptr) return std::nullopt;
  return inner;
}

plat::Status DecodeText(od::value v, std::string& out, const Where& path) {
  const char lead = Lead(v);
  if (lead == 'n') return {};  // a checked input: this is null
  if (lead != '"') return plat::Fail(TypeError(path, "texto", v));
  if (auto plain = PlainString(v.raw_json_token())) {
    out.assign(*plain);
    od::raw_json_string consumed;
    if (auto err = v.get_raw_json_string().get(consumed)) return plat::Fail(JsonError(err));
    return {};
  }
  std::string_view s;
  if (auto err = v.get_string().get(s)) return plat::Fail(JsonError(err));
  out.assign(s);
  return {};
}

// simdjson reads a number without fraction or exponent as int64 when it
// fits: only that is an integer field's value.
plat::Status DecodeInt(od::value v, int64_t& out, const Where& path) {
  if (Lead(v) == 'n') return {};
  int64_t n;
  if (v.get_int64().get(n)) return plat::Fail(TypeError(path, "número inteiro", v));
  out = n;
  return {};
}

plat::Status DecodeBool(od::value v, bool& out, const Where& path) {
  if (Lead(v) == 'n') return {};
  bool b;
  if (v.get_bool().get(b)) return plat::Fail(TypeError(path, "true ou false", v));
  out = b;
  return {};
}

// Decodes a list element by element into a new list that replaces `out`;
// null empties the list. `reserve`: count the elements first, for lists
// that may be long.
template <class T, class DecodeElement>
plat::Status DecodeList(od::value v, std::vector<T>& out, const Where& path,
                        DecodeElement decode_element, bool reserve = false) {
  const char lead = Lead(v);
  if (lead == 'n') {
    out.clear();
    return {};
  }
  if (lead != '[') return plat::Fail(TypeError(path, "lista", v));
  od::array array;
  if (auto err = v.get_array().get(array)) return plat::Fail(JsonError(err));
  std::vector<T> items;
  if (reserve) {
    size_t n = 0;
    if (auto err = array.count_elements().get(n)) return plat::Fail(JsonError(err));
    items.reserve(n);
  }
  size_t i = 0;
  for (auto element : array) {
    od::value item;
    if (auto err = element.get(item)) return plat::Fail(JsonError(err));
    items.emplace_back();
    if (auto st = decode_element(item, items.back(), Where::Element(path, i)); !st) return st;
    ++i;
  }
  out = std::move(items);
  return {};
}

plat::Status DecodeTextList(od::value v, std::vector<std::string>& out, const Where& path) {
  return DecodeList(v, out, path, DecodeText);
}

template <class T>
struct Field {
  std::string_view key;
  plat::Status (*decode)(od::value value, T& out, const Where& path);
};

// The member's name as written between its quotes, unescaped only when it
// holds an escape.
plat::Expected<std::string_view> MemberName(od::field& field) {
  const char* start = field.key().raw();
  const char* end = start;
  while (*end != '"' && *end != '\\') ++end;  // a checked input: the quote comes
  if (*end == '"') return std::string_view(start, static_cast<size_t>(end - start));
  std::string_view name;
  if (auto err = field.unescaped_key().get(name)) return plat::Fail(JsonError(err));
  return name;
}

template <class T, size_t N>
plat::Status DecodeMembers(od::object& object, const std::array<Field<T>, N>& fields, T& out,
                           const Where& path) {
  std::array<std::string_view, N> keys;
  for (size_t i = 0; i < N; ++i) keys[i] = fields[i].key;
  for (auto member : object) {
    od::field field;
    if (auto err = std::move(member).get(field)) return plat::Fail(JsonError(err));
    auto name = MemberName(field);
    if (!name) return plat::Fail(name.error());
    const int which = MatchMember(keys, *name);
    if (which < 0) continue;  // skipped by the next step of the walk
    const Field<T>& f = fields[static_cast<size_t>(which)];
    if (auto st = f.decode(field.value(), out, Where::Member(path, f.key)); !st) return st;
  }
  return {};
}

template <class T, size_t N>
plat::Status DecodeObject(od::value v, const std::array<Field<T>, N>& fields, T& out,
                          const Where& path) {
  const char lead = Lead(v);
  if (lead == 'n') return {};
  if (lead != '{') return plat::Fail(TypeError(path, "objeto", v));
  od::object object;
  if (auto err = v.get_object().get(object)) return plat::Fail(JsonError(err));
  return DecodeMembers(object, fields, out, path);
}

const std::array<Field<File>, 6> kFileFields = {{
    {"path", [](od::value v, File& f, const Where& p) { return DecodeText(v, f.Path, p); }},
    {"size", [](od::value v, File& f, const Where& p) { return DecodeInt(v, f.Size, p); }},
    {"sha256", [](od::value v, File& f, const Where& p) { return DecodeText(v, f.SHA256, p); }},
    {"chunks", [](od::value v, File& f, const Where& p) { return DecodeTextList(v, f.Chunks, p); }},
    {"once", [](od::value v, File& f, const Where& p) { return DecodeBool(v, f.Once, p); }},
    {"exec", [](od::value v, File& f, const Where& p) { return DecodeBool(v, f.Exec, p); }},
}};

plat::Status DecodeFile(od::value v, File& out, const Where& path) {
  return DecodeObject(v, kFileFields, out, path);
}

using M = Manifest;
const std::array<Field<M>, 16> kManifestFields = {{
    {"format", [](od::value v, M& m, const Where& p) { return DecodeInt(v, m.Format, p); }},
    {"product", [](od::value v, M& m, const Where& p) { return DecodeText(v, m.Product, p); }},
    {"version", [](od::value v, M& m, const Where& p) { return DecodeText(v, m.Version, p); }},
    {"created", [](od::value v, M& m, const Where& p) { return DecodeText(v, m.Created, p); }},
    {"minInstaller",
     [](od::value v, M& m, const Where& p) { return DecodeText(v, m.MinInstaller, p); }},
    {"installerUrl",
     [](od::value v, M& m, const Where& p) { return DecodeText(v, m.InstallerURL, p); }},
    {"redirect", [](od::value v, M& m, const Where& p) { return DecodeText(v, m.Redirect, p); }},
    {"mirrors", [](od::value v, M& m, const Where& p) { return DecodeTextList(v, m.Mirrors, p); }},
    {"chunkSize", [](od::value v, M& m, const Where& p) { return DecodeInt(v, m.ChunkSize, p); }},
    {"parallel", [](od::value v, M& m, const Where& p) { return DecodeInt(v, m.Parallel, p); }},
    {"launch", [](od::value v, M& m, const Where& p) { return DecodeText(v, m.Launch, p); }},
    {"shortcutName",
     [](od::value v, M& m, const Where& p) { return DecodeText(v, m.ShortcutName, p); }},
    {"braskState",
     [](od::value v, M& m, const Where& p) { return DecodeText(v, m.BraskState, p); }},
    {"braskLastId",
     [](od::value v, M& m, const Where& p) { return DecodeInt(v, m.BraskLastID, p); }},
    {"dirs", [](od::value v, M& m, const Where& p) { return DecodeTextList(v, m.Dirs, p); }},
    {"files",
     [](od::value v, M& m, const Where& p) {
       return DecodeList(v, m.Files, p, DecodeFile, /*reserve=*/true);
     }},
}};

// The document's root: null leaves the manifest empty, anything but an
// object is a type error.
plat::Status DecodeRoot(od::document& doc, Manifest& out) {
  od::json_type type;
  if (auto err = doc.type().get(type)) return plat::Fail(JsonError(err));
  if (type == od::json_type::null) return {};
  if (type != od::json_type::object) return plat::Fail(TypeError(Where{}, "objeto", doc));
  od::object object;
  if (auto err = doc.get_object().get(object)) return plat::Fail(JsonError(err));
  return DecodeMembers(object, kManifestFields, out, Where{});
}

}  // namespace

plat::Status DecodeManifestPart(const JsonInput& input, std::string_view part, Manifest& out) {
  od::parser parser;
  od::document doc;
  if (auto err = parser.iterate(input.Padded(part)).get(doc)) return plat::Fail(JsonError(err));
  return DecodeRoot(doc, out);
}

plat::Status DecodeManifest(std::string_view body, Manifest& out) {
  auto input = JsonInput::Of(body, body.size());
  if (!input) return plat::Fail(input.error());
  if (auto st = CheckJson(*input); !st) return st;
  return DecodeManifestPart(*input, input->text(), out);
}

}  // namespace qm::manifest
