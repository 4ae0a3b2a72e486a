/*
 * Checks and resolves URI references with uriparser, passing plain strings in and out.
 * resolveReference parses both texts, merges them into a third structure and has ToString write
 * that out.
 */
#include "core/fetch/url.h"

#include <uriparser/Uri.h>

#include <cctype>
#include <cstring>
#include <memory>

#include "platform/gofmt.h"
#include "platform/http_address.h"

namespace qm::fetch {
namespace {

// Two steps: uriparser frees what it allocated inside the structure, delete frees the structure
// itself.
struct UriFree {
  void operator()(UriUriA* u) const {
    uriFreeUriMembersA(u);
    delete u;
  }
};
using Uri = std::unique_ptr<UriUriA, UriFree>;

plat::Error ParseError(const std::string& text, const char* why) {
  return plat::NewError(
      plat::Format("parse %q: %s", {plat::WithoutCredentials(text), std::string(why)}));
}

// The result points into `text` instead of copying it, so `text` must outlive it.
plat::Expected<Uri> Parse(const std::string& text) {
  auto* raw = new UriUriA{};
  const char* error_pos = nullptr;
  if (uriParseSingleUriExA(raw, text.data(), text.data() + text.size(), &error_pos) !=
      URI_SUCCESS) {
    delete raw;  // uriparser frees the members itself on failure
    return plat::Fail(ParseError(text, "invalid URI"));
  }
  return Uri(raw);
}

plat::Expected<std::string> ToString(const UriUriA& u) {
  int chars = 0;
  if (uriToStringCharsRequiredA(&u, &chars) != URI_SUCCESS) {
    return plat::Fail(plat::NewError("cannot write a resolved address"));
  }
  // The required count leaves out the terminating zero: 20 characters need a buffer of 21. The
  // resize below drops the zero again.
  std::string out(static_cast<size_t>(chars) + 1, '\0');
  if (uriToStringA(out.data(), &u, chars + 1, nullptr) != URI_SUCCESS) {
    return plat::Fail(plat::NewError("cannot write a resolved address"));
  }
  out.resize(std::strlen(out.c_str()));
  return out;
}

}  // namespace

plat::Status parseCheck(const std::string& text) {
  auto u = Parse(text);
  if (!u) return plat::Fail(u.error());
  return {};
}

plat::Expected<std::string> resolveReference(const std::string& base, const std::string& ref) {
  auto b = Parse(base);
  if (!b) return plat::Fail(b.error());
  auto r = Parse(ref);
  if (!r) return plat::Fail(r.error());
  UriUriA resolved{};
  // Fails when `base` has no scheme of its own, hence the error names `base`.
  if (uriAddBaseUriExA(&resolved, r->get(), b->get(), URI_RESOLVE_STRICTLY) != URI_SUCCESS) {
    uriFreeUriMembersA(&resolved);
    return plat::Fail(ParseError(base, "not an absolute URI"));
  }
  // A shallow copy: `owned` now frees the members, so `resolved` must not be freed as well.
  Uri owned(new UriUriA(resolved));
  auto text = ToString(*owned);
  if (!text) return text;
  // Schemes are case-insensitive; the canonical form is lower case.
  for (char& c : *text) {
    // Stops at the first colon, because the case of a path matters.
    if (c == ':') break;
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return text;
}

}  // namespace qm::fetch
