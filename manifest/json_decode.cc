// The lenient reading of a manifest body, on simdjson's DOM: the parser
// checks the whole document (also the members no field reads), then the tree
// is walked member by member in document order.
#include <simdjson.h>

#include <array>
#include <string>
#include <string_view>

#include "manifest/decode.h"
#include "manifest/decode_dom.h"
#include "platform/gofmt.h"

namespace qm::manifest {
namespace {

namespace dom = simdjson::dom;

std::string_view KindOf(dom::element e) {
  switch (e.type()) {
    case dom::element_type::ARRAY:
      return "lista";
    case dom::element_type::OBJECT:
      return "objeto";
    case dom::element_type::INT64:
      return "número inteiro";
    case dom::element_type::UINT64:
      return "número inteiro além do limite de 64 bits com sinal";
    case dom::element_type::DOUBLE:
      return "número com fração ou expoente";
    case dom::element_type::STRING:
      return "texto";
    case dom::element_type::BOOL:
      return "true ou false";
    case dom::element_type::NULL_VALUE:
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

plat::Error TypeError(const Where& where, std::string_view want, dom::element got) {
  std::string text =
      plat::Format("esperado %s, encontrado %s", {std::string(want), std::string(KindOf(got))});
  const std::string path = where.Text();
  if (!path.empty()) text = path + ": " + text;
  return plat::NewError(std::move(text));
}

plat::Status DecodeText(dom::element e, std::string& out, const Where& path) {
  if (e.is_null()) return {};
  std::string_view s;
  if (e.get_string().get(s)) return plat::Fail(TypeError(path, "texto", e));
  out.assign(s);
  return {};
}

// simdjson reads a number without fraction or exponent as int64 when it fits,
// as uint64 above that, and any other number as double: only int64 is ours.
plat::Status DecodeInt(dom::element e, int64_t& out, const Where& path) {
  if (e.is_null()) return {};
  if (e.type() != dom::element_type::INT64) return plat::Fail(TypeError(path, "número inteiro", e));
  out = int64_t(e);
  return {};
}

plat::Status DecodeBool(dom::element e, bool& out, const Where& path) {
  if (e.is_null()) return {};
  if (e.get_bool().get(out)) return plat::Fail(TypeError(path, "true ou false", e));
  return {};
}

// Decodes a list element by element into a new list that replaces `out`;
// null empties the list.
template <class T, class DecodeElement>
plat::Status DecodeList(dom::element e, std::vector<T>& out, const Where& path,
                        DecodeElement decode_element) {
  if (e.is_null()) {
    out.clear();
    return {};
  }
  dom::array array;
  if (e.get_array().get(array)) return plat::Fail(TypeError(path, "lista", e));
  std::vector<T> items;
  items.reserve(array.size());
  size_t i = 0;
  for (dom::element item : array) {
    items.emplace_back();
    if (auto st = decode_element(item, items.back(), Where::Element(path, i)); !st) return st;
    ++i;
  }
  out = std::move(items);
  return {};
}

plat::Status DecodeTextList(dom::element e, std::vector<std::string>& out, const Where& path) {
  return DecodeList(e, out, path, DecodeText);
}

template <class T>
struct Field {
  std::string_view key;
  plat::Status (*decode)(dom::element value, T& out, const Where& path);
};

template <class T, size_t N>
plat::Status DecodeObject(dom::element e, const std::array<Field<T>, N>& fields, T& out,
                          const Where& path) {
  if (e.is_null()) return {};
  dom::object object;
  if (e.get_object().get(object)) return plat::Fail(TypeError(path, "objeto", e));
  std::array<std::string_view, N> keys;
  for (size_t i = 0; i < N; ++i) keys[i] = fields[i].key;
  for (dom::key_value_pair member : object) {
    int which = MatchMember(keys, member.key);
    if (which < 0) continue;
    const Field<T>& field = fields[static_cast<size_t>(which)];
    if (auto st = field.decode(member.value, out, Where::Member(path, field.key)); !st) return st;
  }
  return {};
}

const std::array<Field<File>, 5> kFileFields = {{
    {"path", [](dom::element v, File& f, const Where& p) { return DecodeText(v, f.Path, p); }},
    {"size", [](dom::element v, File& f, const Where& p) { return DecodeInt(v, f.Size, p); }},
    {"sha256", [](dom::element v, File& f, const Where& p) { return DecodeText(v, f.SHA256, p); }},
    {"chunks",
     [](dom::element v, File& f, const Where& p) { return DecodeTextList(v, f.Chunks, p); }},
    {"once", [](dom::element v, File& f, const Where& p) { return DecodeBool(v, f.Once, p); }},
}};

plat::Status DecodeFile(dom::element e, File& out, const Where& path) {
  return DecodeObject(e, kFileFields, out, path);
}

using M = Manifest;
const std::array<Field<M>, 16> kManifestFields = {{
    {"format", [](dom::element v, M& m, const Where& p) { return DecodeInt(v, m.Format, p); }},
    {"product", [](dom::element v, M& m, const Where& p) { return DecodeText(v, m.Product, p); }},
    {"version", [](dom::element v, M& m, const Where& p) { return DecodeText(v, m.Version, p); }},
    {"created", [](dom::element v, M& m, const Where& p) { return DecodeText(v, m.Created, p); }},
    {"minInstaller",
     [](dom::element v, M& m, const Where& p) { return DecodeText(v, m.MinInstaller, p); }},
    {"installerUrl",
     [](dom::element v, M& m, const Where& p) { return DecodeText(v, m.InstallerURL, p); }},
    {"redirect", [](dom::element v, M& m, const Where& p) { return DecodeText(v, m.Redirect, p); }},
    {"mirrors",
     [](dom::element v, M& m, const Where& p) { return DecodeTextList(v, m.Mirrors, p); }},
    {"chunkSize",
     [](dom::element v, M& m, const Where& p) { return DecodeInt(v, m.ChunkSize, p); }},
    {"parallel", [](dom::element v, M& m, const Where& p) { return DecodeInt(v, m.Parallel, p); }},
    {"launch", [](dom::element v, M& m, const Where& p) { return DecodeText(v, m.Launch, p); }},
    {"shortcutName",
     [](dom::element v, M& m, const Where& p) { return DecodeText(v, m.ShortcutName, p); }},
    {"braskState",
     [](dom::element v, M& m, const Where& p) { return DecodeText(v, m.BraskState, p); }},
    {"braskLastId",
     [](dom::element v, M& m, const Where& p) { return DecodeInt(v, m.BraskLastID, p); }},
    {"dirs", [](dom::element v, M& m, const Where& p) { return DecodeTextList(v, m.Dirs, p); }},
    {"files",
     [](dom::element v, M& m, const Where& p) { return DecodeList(v, m.Files, p, DecodeFile); }},
}};

}  // namespace

plat::Status DecodeManifestValue(dom::element root, Manifest& out) {
  return DecodeObject(root, kManifestFields, out, Where{});
}

plat::Status DecodeManifest(std::string_view body, Manifest& out) {
  simdjson::padded_string padded(body);
  dom::parser parser;
  dom::element root;
  if (auto err = parser.parse(padded).get(root)) {
    return plat::Fail(plat::NewError(simdjson::error_message(err)));
  }
  return DecodeManifestValue(root, out);
}

}  // namespace qm::manifest
