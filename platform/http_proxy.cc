/*
 * Decides whether a request goes through a proxy. ProxyEnvironmentNow takes a snapshot of the
 * variables, and ProxyFor works from that snapshot and a URL alone. libcurl's URL parser splits
 * the URL into a normalised scheme, host and port; the scheme picks the candidate proxy, and the
 * bypass list can then veto it. No state is kept between calls, and failures to parse surface as
 * an empty result rather than an error.
 */
#include "platform/http_proxy.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

namespace qm::plat {
namespace {

std::string EnvEither(const char* lower, const char* upper) {
  for (const char* name : {lower, upper}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return "";
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char above 0x7f can be.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

struct Target {
  std::string scheme;
  std::string host;  // lower case, IPv6 without brackets
  std::string port;  // decimal, the scheme's default when none is given
};

std::optional<Target> ParseTarget(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  // With flags 0 libcurl guesses no scheme, so "example.com/x" is refused here.
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto part = [&](CURLUPart which, unsigned flags) -> std::optional<std::string> {
    char* v = nullptr;
    if (curl_url_get(u.get(), which, &v, flags) != CURLUE_OK) return std::nullopt;
    // The text belongs to libcurl, so it is copied before curl_free releases it.
    std::string s(v);
    curl_free(v);
    return s;
  };
  auto scheme = part(CURLUPART_SCHEME, 0);
  auto host = part(CURLUPART_HOST, 0);
  auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return std::nullopt;
  Target t{Lower(*scheme), Lower(*host), *port};
  // inet_pton takes no brackets, so "[::1]" must become "::1" before ParseIP sees it.
  if (t.host.size() >= 2 && t.host.front() == '[' && t.host.back() == ']') {
    t.host = t.host.substr(1, t.host.size() - 2);
  }
  while (!t.host.empty() && t.host.back() == '.') t.host.pop_back();
  return t;
}

// The binary form of an IPv4 or IPv6 address, or nothing for a name.
std::optional<std::array<unsigned char, 16>> ParseIP(const std::string& s) {
  std::array<unsigned char, 16> out{};
  in_addr v4;
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    out[10] = out[11] = 0xff;  // as an IPv4-mapped IPv6 address
    std::memcpy(out.data() + 12, &v4, 4);
    return out;
  }
  std::string bare = s;
  if (auto pct = bare.find('%'); pct != std::string::npos) bare.resize(pct);  // zone
  if (inet_pton(AF_INET6, bare.c_str(), out.data()) == 1) return out;
  return std::nullopt;
}

struct Entry {
  std::string host;
  std::string port;  // empty: any port
};

// Splits host from port by counting colons: "a.com:8080" has one and is split, while "::1" has
// several and stays whole. An empty port, as in "a.com:", matches any port.
Entry SplitEntry(std::string_view e) {
  Entry out;
  if (e.starts_with('[')) {
    size_t close = e.find(']');
    if (close == std::string_view::npos) return Entry{std::string(e), ""};
    out.host = std::string(e.substr(1, close - 1));
    if (close + 1 < e.size() && e[close + 1] == ':') out.port = std::string(e.substr(close + 2));
    return out;
  }
  size_t colon = e.find(':');
  if (colon != std::string_view::npos && e.find(':', colon + 1) == std::string_view::npos) {
    out.host = std::string(e.substr(0, colon));
    out.port = std::string(e.substr(colon + 1));
    return out;
  }
  out.host = std::string(e);  // a name, or an IPv6 address without port
  return out;
}

bool EntryMatches(std::string_view raw, const Target& t) {
  Entry e = SplitEntry(raw);
  // Ports are compared as text, so "0443" does not match "443".
  if (!e.port.empty() && e.port != t.port) return false;
  std::string host = e.host;
  while (!host.empty() && host.back() == '.') host.pop_back();
  auto entry_ip = ParseIP(host);
  auto target_ip = ParseIP(t.host);
  if (entry_ip || target_ip) return entry_ip && target_ip && *entry_ip == *target_ip;
  if (host.starts_with("*.")) {
    host.erase(0, 2);
  } else if (host.starts_with('.')) {
    host.erase(0, 1);
  }
  if (host.empty()) return false;
  if (t.host == host) return true;
  // The character before the suffix must be a dot. For "example.com" (11 characters),
  // "a.example.com" (13) has a dot at index 1 and matches; "notexample.com" (14) has "t" at index
  // 2 and does not.
  return t.host.size() > host.size() && t.host.ends_with(host) &&
         t.host[t.host.size() - host.size() - 1] == '.';
}

bool Bypassed(const std::string& no_proxy, const Target& t) {
  std::string_view rest = no_proxy;
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string entry = Lower(Trim(rest.substr(0, comma)));
    // Without a comma, the substr above took the whole remainder, and emptying rest ends the loop.
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (entry.empty()) continue;
    // Tested here because EntryMatches would treat a bare "*" as a literal host name.
    if (entry == "*") return true;
    if (EntryMatches(entry, t)) return true;
  }
  return false;
}

}  // namespace

ProxyEnvironment ProxyEnvironmentNow() {
  return ProxyEnvironment{EnvEither("http_proxy", "HTTP_PROXY"),
                          EnvEither("https_proxy", "HTTPS_PROXY"),
                          EnvEither("no_proxy", "NO_PROXY")};
}

std::string ProxyFor(const ProxyEnvironment& env, const std::string& url) {
  auto target = ParseTarget(url);
  if (!target) return "";
  std::string proxy;
  if (target->scheme == "http") {
    proxy = env.http_proxy;
  } else if (target->scheme == "https") {
    proxy = env.https_proxy;
  }
  // Trim returns a view into proxy, so a separate string is built before proxy is overwritten.
  proxy = std::string(Trim(proxy));
  if (proxy.empty() || Bypassed(env.no_proxy, *target)) return "";
  return proxy;
}

}  // namespace qm::plat
