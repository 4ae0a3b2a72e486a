// URL parsing for the fetch module (uriparser, RFC 3986).
#ifndef QM_CORE_FETCH_URL_H_
#define QM_CORE_FETCH_URL_H_

#include <string>

#include "platform/error.h"

namespace qm::fetch {

// Succeeds when `text` is a URI reference by RFC 3986; else the error
// "parse \"<text>\": invalid URI".
plat::Status parseCheck(const std::string& text);

// `ref` resolved against `base` by RFC 3986 section 5.2 (strict: a ref
// with a scheme stands for itself), written back as text with the scheme
// in lower case. Either text failing to parse gives parseCheck's error.
plat::Expected<std::string> resolveReference(const std::string& base, const std::string& ref);

// The absolute address of `ref` relative to `base` (resolveReference);
// only http and https results are accepted, others fail with
// "endereço inválido: <ref>" (shown without credentials).
plat::Expected<std::string> resolve(const std::string& base, const std::string& ref);

}  // namespace qm::fetch

#endif  // QM_CORE_FETCH_URL_H_
