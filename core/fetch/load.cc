/*
 * Tries the given addresses in order until one yields a usable manifest, and returns it with its
 * raw body and its mirror bases. LoadManifest starts each address at depth 0, and loadOne calls
 * itself to follow a manifest redirect. A failure normally moves the walk to the next address; a
 * too old installer ends it at once.
 */
#include <memory>

#include "core/fetch/address_loop.h"
#include "core/fetch/fetch.h"
#include "core/fetch/load_one.h"
#include "core/fetch/url.h"
#include "platform/gofmt.h"

namespace qm::fetch {
namespace {

// 32 MiB: a body of exactly 33554432 bytes passes, one byte more fails in get.
constexpr int64_t kMaxManifestBytes = 32 << 20;
constexpr int kMaxManifestRedirects = 3;

// Only the error's own kind counts, not a cause wrapped inside it.
bool IsInstallerTooOld(const plat::Error& err) {
  return std::dynamic_pointer_cast<const ErrInstallerTooOld>(err) != nullptr;
}

// The manifest's mirror entries (or "./" when it lists none) resolved
// against its address; entries that do not resolve to http or https are
// dropped without a word.
std::vector<std::string> MirrorBases(const std::string& url, const manifest::Manifest& m) {
  std::vector<std::string> entries = m.Mirrors;
  if (entries.empty()) entries.push_back("./");
  std::vector<std::string> out;
  for (const auto& entry : entries) {
    auto base = resolve(url, entry);
    if (!base) continue;
    // Object paths are appended to a base as plain text, so it must end in a slash.
    if (base->empty() || base->back() != '/') base->push_back('/');
    out.push_back(std::move(*base));
  }
  return out;
}

}  // namespace

// A bad signature lets the walk go on even when `ctx` is done; at the last address LoadManifest
// then returns that error, not the cancellation.
bool cancellationEndsWalk(const plat::Error& err, const plat::Context& ctx) {
  return err != manifest::ErrBadSignature && ctx.Done();
}

plat::Expected<Loaded> loadOne(const plat::ContextPtr& ctx, Client& client, const std::string& url,
                               int depth, const std::vector<std::string>& keys, bool allow_unsigned,
                               const std::string& installer_version) {
  auto body = get(ctx, client, url, kMaxManifestBytes);
  if (!body) return plat::Fail(body.error());
  auto m = manifest::Open(*body, keys, allow_unsigned);
  if (!m) return plat::Fail(m.error());

  if (!m->Redirect.empty()) {
    // Depths 0, 1 and 2 may redirect; the manifest read at depth 3 must be final.
    if (depth >= kMaxManifestRedirects) {
      return plat::Fail(plat::NewError("redirecionamentos demais na lista de arquivos"));
    }
    auto next = resolve(url, m->Redirect);
    if (!next) return plat::Fail(next.error());
    return loadOne(ctx, client, *next, depth + 1, keys, allow_unsigned, installer_version);
  }

  if (!m->MinInstaller.empty() && !installer_version.empty() &&
      manifest::CompareVersions(installer_version, m->MinInstaller) < 0) {
    return plat::Fail(std::make_shared<ErrInstallerTooOld>(m->InstallerURL));
  }

  Loaded loaded;
  loaded.URL = url;
  // `url` is the address after any redirects, so "./" in a manifest at /b/list gives /b/. This
  // must run before `m` is moved from below.
  loaded.Mirrors = MirrorBases(url, *m);
  if (loaded.Mirrors.empty()) {
    return plat::Fail(plat::NewError("lista de arquivos sem endereço de download"));
  }
  loaded.M = std::move(*m);
  loaded.Envelope = std::move(*body);
  return loaded;
}

plat::Expected<Loaded> LoadManifest(const plat::ContextPtr& ctx, Client& client,
                                    const std::vector<std::string>& urls,
                                    const std::vector<std::string>& keys, bool allow_unsigned,
                                    const std::string& installer_version) {
  plat::Error last;
  for (const auto& url : urls) {
    auto loaded = loadOne(ctx, client, url, 0, keys, allow_unsigned, installer_version);
    if (loaded) return loaded;
    plat::Error err = loaded.error();
    if (IsInstallerTooOld(err)) return plat::Fail(err);
    last = err;
    // This is the caller's context, not get's 60-second child, so one address timing out does not
    // end the walk.
    if (cancellationEndsWalk(err, *ctx)) return plat::Fail(ctx->Err());
  }
  if (last) return plat::Fail(last);
  return plat::Fail(plat::NewError("nenhum endereço de download configurado"));
}

}  // namespace qm::fetch
