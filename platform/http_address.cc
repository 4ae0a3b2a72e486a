#include "platform/http_address.h"

#include <cctype>

namespace qm::plat {
namespace {

// RFC 3986: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." )
bool IsScheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return false;
    }
  }
  return true;
}

// Where the authority starts, or npos when `url` has none.
size_t AuthorityStart(std::string_view url) {
  if (url.starts_with("//")) return 2;
  const size_t colon = url.find(':');
  if (colon == std::string_view::npos || !IsScheme(url.substr(0, colon))) {
    return std::string_view::npos;
  }
  if (url.substr(colon + 1, 2) != "//") return std::string_view::npos;
  return colon + 3;
}

}  // namespace

std::string WithoutCredentials(std::string_view url) {
  const size_t start = AuthorityStart(url);
  if (start == std::string_view::npos) return std::string(url);
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  const size_t at = url.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start));
  out.append(url.substr(start + at + 1));
  return out;
}

}  // namespace qm::plat
