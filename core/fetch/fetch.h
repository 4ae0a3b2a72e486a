// Manifest retrieval: the run's HTTP client, the bounded GET, and loading the
// manifest with fail-over between addresses, manifest redirects, the
// minimum-installer check and the mirror list.
//
// Every function here may be called from any thread, several at once on
// one client (the client is thread-safe). Errors are values: the client's
// (plat::NetworkError), the context's (ErrCanceled, ErrDeadlineExceeded)
// and the manifest's (manifest::Open's) pass up unchanged; the kinds below
// are added only where this module makes a judgement of its own.
#ifndef QM_CORE_FETCH_FETCH_H_
#define QM_CORE_FETCH_FETCH_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "manifest/manifest.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/http.h"

namespace qm::fetch {

using Client = plat::HttpClient;

// The User-Agent of every request.
inline constexpr std::string_view kUserAgent = "QuillmereInstalador/1.0";

// A response whose status the caller does not accept: "<URL>: HTTP <Status>".
// URL is the address as requested, not where redirects led.
class HTTPError : public plat::ErrorValue {
 public:
  HTTPError(std::string url, int64_t status) : URL(std::move(url)), Status(status) {}
  std::string Message() const override;
  std::string URL;
  int64_t Status;
};

// The client of a run, trusting the system's certificates. Cannot fail.
std::shared_ptr<Client> NewClient();

// Fetches `url` whole into memory: a 60 s deadline over the whole exchange,
// the headers User-Agent and Cache-Control: no-cache, status 200 only
// (else HTTPError), at most `max` bytes (else "<url>: resposta grande
// demais"). Client and context errors come back unchanged.
plat::Expected<std::string> get(const plat::ContextPtr& ctx, Client& client, const std::string& url,
                                int64_t max);

// A manifest with the address it came from and its mirror base addresses
// (absolute http/https, each ending in "/", never empty).
struct Loaded {
  manifest::Manifest M;
  std::string URL;
  std::vector<std::string> Mirrors;
  // The signed document M was opened from, byte for byte as served: what
  // an installation folder keeps as the record of its release.
  std::string Envelope;
};

// The manifest demands a newer installer; URL is where one can be had.
// Text: "instalador desatualizado".
class ErrInstallerTooOld : public plat::ErrorValue {
 public:
  explicit ErrInstallerTooOld(std::string url) : URL(std::move(url)) {}
  std::string Message() const override { return "instalador desatualizado"; }
  std::string URL;
};

// Tries each address in order until one yields a usable manifest: fetched
// whole (at most 32 MiB), opened with `keys` (unsigned ones only with
// `allow_unsigned`), its redirects followed (at most 3 deep), demanding no
// newer installer than `installer_version`, and listing at least one
// mirror that resolves to http or https. Returns the first such manifest
// with its address and mirror bases. An ErrInstallerTooOld ends the walk
// at once; when `ctx` ends, the walk ends with the context's error; else
// the last address's error, or "nenhum endereço de download configurado"
// when `urls` is empty.
plat::Expected<Loaded> LoadManifest(const plat::ContextPtr& ctx, Client& client,
                                    const std::vector<std::string>& urls,
                                    const std::vector<std::string>& keys, bool allow_unsigned,
                                    const std::string& installer_version);

}  // namespace qm::fetch

#endif  // QM_CORE_FETCH_FETCH_H_
