// Proxy selection from the environment, for the HTTP client.
//
// Rules (read again for every request, so a change of the environment
// applies to the next request):
//
//  - An http address uses the proxy in http_proxy, else HTTP_PROXY; an
//    https address uses https_proxy, else HTTPS_PROXY. When both spellings
//    are set and non-empty, the lower-case one wins. An empty value counts as
//    unset. No other variable (ALL_PROXY, ...) is read.
//  - A proxy value without a scheme ("proxy:3128") means an http proxy.
//  - no_proxy (else NO_PROXY) is a comma-separated list; blanks around
//    entries are ignored and case does not matter. "*" sends every address
//    direct. Any other entry is a host name, a domain or an IP address,
//    optionally followed by ":port" (IPv6 addresses in brackets when a port
//    follows, "[::1]:8080"). A name entry matches that host and every
//    subdomain of it; a leading "." or "*." changes nothing ("example.com",
//    ".example.com" and "*.example.com" all match example.com and
//    a.example.com, never notexample.com). An IP entry matches that address
//    only. With ":port" the entry matches only that port (the default port
//    of the scheme when the address names none).
//  - Loopback addresses get no special treatment: they are proxied unless
//    no_proxy names them.
//  - The proxy is chosen for the address as requested and kept for the
//    redirects of that request.
#ifndef QM_PLATFORM_HTTP_PROXY_H_
#define QM_PLATFORM_HTTP_PROXY_H_

#include <string>

namespace qm::plat {

struct ProxyEnvironment {
  std::string http_proxy;
  std::string https_proxy;
  std::string no_proxy;
};

// The proxy variables as they are set now.
ProxyEnvironment ProxyEnvironmentNow();

// The proxy for `url` under `env`, or "" to connect directly (also for an
// address that does not parse or has another scheme).
std::string ProxyFor(const ProxyEnvironment& env, const std::string& url);

}  // namespace qm::plat

#endif  // QM_PLATFORM_HTTP_PROXY_H_
