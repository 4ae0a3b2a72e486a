/*
 * Holds the values that the build passes in as macros and cuts the comma-separated ones into
 * lists. The build stops if a macro is undefined; the lists are cut anew on each call.
 */
#include "config/config.h"

#include "platform/unicode.h"

#ifndef QM_MANIFEST_URLS
#error "QM_MANIFEST_URLS must be set by the build"
#endif
#ifndef QM_PUBLIC_KEYS
#error "QM_PUBLIC_KEYS must be set by the build"
#endif
#ifndef QM_INSTALLER_VERSION
#error "QM_INSTALLER_VERSION must be set by the build"
#endif
#ifndef QM_PRODUCT_NAME
#error "QM_PRODUCT_NAME must be set by the build"
#endif

namespace qm::config {

// The extern declarations in config.h give these constants external linkage; constinit guarantees
// that they are ready before any dynamic initialisation.
constinit const std::string_view ManifestURLs = QM_MANIFEST_URLS;
constinit const std::string_view PublicKeys = QM_PUBLIC_KEYS;
constinit const std::string_view InstallerVersion = QM_INSTALLER_VERSION;
constinit const std::string_view ProductName = QM_PRODUCT_NAME;

std::vector<std::string> split(std::string_view s) {
  std::vector<std::string> out;
  while (true) {
    const size_t comma = s.find(',');
    // Without a comma, substr(0, npos) takes the whole rest. " a,,b" gives "a", a dropped empty
    // piece, then "b".
    const std::string_view piece = plat::TrimSpace(s.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return out;
}

std::vector<std::string> URLs() { return split(ManifestURLs); }

std::vector<std::string> Keys() { return split(PublicKeys); }

}  // namespace qm::config
