// The values fixed when the program is built, and the splitting of the
// comma-separated lists among them.
#ifndef QM_CONFIG_CONFIG_H_
#define QM_CONFIG_CONFIG_H_

#include <string>
#include <string_view>
#include <vector>

namespace qm::config {

// Comma-separated default manifest addresses.
extern const std::string_view ManifestURLs;
// Comma-separated accepted Ed25519 public keys, standard base64 each.
extern const std::string_view PublicKeys;
// This installer's own version, for the manifest's minimum-version check.
extern const std::string_view InstallerVersion;
// The product's display name, for user-facing advice.
extern const std::string_view ProductName;

// Cuts `s` at every "," (no quoting or escaping), trims Unicode White_Space
// from both ends of each piece, and drops the pieces left empty. A blank
// text, or one of only commas and blanks, gives an empty list.
std::vector<std::string> split(std::string_view s);

// split(ManifestURLs).
std::vector<std::string> URLs();
// split(PublicKeys).
std::vector<std::string> Keys();

}  // namespace qm::config

#endif  // QM_CONFIG_CONFIG_H_
