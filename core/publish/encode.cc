// The manifest body as JSON, and the signed envelope around it.
#include <string>

#include "core/publish/publish.h"
#include "platform/crypto.h"
#include "platform/unicode.h"

namespace qm::publish {
namespace {

void AppendEscapedByte(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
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
    default:
      if (c < 0x20) {
        out += "\\u";
        plat::AppendHex(out, c, 4);
      } else {
        out.push_back(static_cast<char>(c));
      }
  }
}

void AppendString(std::string& out, std::string_view s) {
  out.push_back('"');
  while (!s.empty()) {
    const plat::DecodedRune r = plat::DecodeRune(s);
    // Size and rune are tested together because a broken byte decodes as U+FFFD with size 1, while
    // a genuine U+FFFD in the text is three bytes long and is copied whole by the last branch.
    if (r.size == 1 && r.rune != 0xFFFD) {
      AppendEscapedByte(out, static_cast<unsigned char>(s[0]));
    } else if (r.size == 1) {
      out += "\xEF\xBF\xBD";  // not UTF-8: JSON texts cannot hold it
    } else {
      out.append(s.substr(0, r.size));
    }
    s.remove_prefix(r.size);
  }
  out.push_back('"');
}

// The last byte written decides the comma: right after '{' the key is the object's first,
// otherwise one is due. So out must not be empty, and a '{' inside a text value cannot mislead it,
// since that value ends in a quote.
void AppendKey(std::string& out, std::string_view key) {
  if (out.back() != '{') out.push_back(',');
  AppendString(out, key);
  out.push_back(':');
}

void AppendStringList(std::string& out, const std::vector<std::string>& list) {
  out.push_back('[');
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out.push_back(',');
    AppendString(out, list[i]);
  }
  out.push_back(']');
}

void AppendText(std::string& out, std::string_view key, std::string_view value) {
  AppendKey(out, key);
  AppendString(out, value);
}

void AppendInt(std::string& out, std::string_view key, int64_t value) {
  AppendKey(out, key);
  out += std::to_string(value);
}

// The optional members are left out when empty or false, so "once" and "exec" appear only as true.
void AppendFile(std::string& out, const manifest::File& f) {
  out.push_back('{');
  AppendText(out, "path", f.Path);
  AppendInt(out, "size", f.Size);
  AppendText(out, "sha256", f.SHA256);
  if (!f.Chunks.empty()) {
    AppendKey(out, "chunks");
    AppendStringList(out, f.Chunks);
  }
  if (f.Once) {
    AppendKey(out, "once");
    out += "true";
  }
  if (f.Exec) {
    AppendKey(out, "exec");
    out += "true";
  }
  out.push_back('}');
}

}  // namespace

// Members go out in a fixed order without whitespace, so equal manifests give equal bytes.
// Optional texts and numbers are dropped when empty or zero, whereas "mirrors" and "files" are
// written even as [].
std::string EncodeBody(const manifest::Manifest& m) {
  std::string out = "{";
  AppendInt(out, "format", m.Format);
  AppendText(out, "product", m.Product);
  AppendText(out, "version", m.Version);
  AppendText(out, "created", m.Created);
  if (!m.MinInstaller.empty()) AppendText(out, "minInstaller", m.MinInstaller);
  if (!m.InstallerURL.empty()) AppendText(out, "installerUrl", m.InstallerURL);
  if (!m.Redirect.empty()) AppendText(out, "redirect", m.Redirect);
  AppendKey(out, "mirrors");
  AppendStringList(out, m.Mirrors);
  AppendInt(out, "chunkSize", m.ChunkSize);
  if (m.Parallel != 0) AppendInt(out, "parallel", m.Parallel);
  AppendText(out, "launch", m.Launch);
  if (!m.ShortcutName.empty()) AppendText(out, "shortcutName", m.ShortcutName);
  if (!m.BraskState.empty()) AppendText(out, "braskState", m.BraskState);
  if (m.BraskLastID != 0) AppendInt(out, "braskLastId", m.BraskLastID);
  if (!m.Dirs.empty()) {
    AppendKey(out, "dirs");
    AppendStringList(out, m.Dirs);
  }
  AppendKey(out, "files");
  out.push_back('[');
  // The objects in this array have no key, so AppendKey does not separate them and the loop adds
  // its own commas.
  for (size_t i = 0; i < m.Files.size(); ++i) {
    if (i > 0) out.push_back(',');
    AppendFile(out, m.Files[i]);
  }
  out += "]}";
  return out;
}

// The signature covers exactly the bytes of body, which are then spliced in unchanged: formatting
// or encoding them again would break verification. The wrapper and the final newline lie outside
// it. Body is not checked to be JSON here.
plat::Expected<std::string> SignEnvelope(std::string_view body, std::string_view seed) {
  auto sig = plat::Ed25519Sign(seed, body);
  if (!sig) return plat::Fail(sig.error());
  std::string out = "{\"sig\":\"" + plat::Base64Encode(*sig) + "\",\"body\":";
  out.append(body);
  out += "}\n";
  return out;
}

}  // namespace qm::publish
