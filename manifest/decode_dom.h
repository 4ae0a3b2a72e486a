// What the envelope reader keeps of a parsed envelope, and decoding a
// manifest from an already parsed value. Shared by the two readers only.
#ifndef QM_MANIFEST_DECODE_DOM_H_
#define QM_MANIFEST_DECODE_DOM_H_

#include <simdjson.h>

#include <optional>
#include <string>
#include <string_view>

#include "manifest/decode.h"

namespace qm::manifest {

struct ParsedEnvelope::Impl {
  simdjson::padded_string text;                // the document; Body views into it
  simdjson::dom::parser parser;                // owns the tree that `body` lives in
  std::optional<simdjson::dom::element> body;  // the chosen "body" value
  std::string sig;
  std::string_view raw_body;
};

// DecodeManifest on a value parsed before.
plat::Status DecodeManifestValue(simdjson::dom::element root, Manifest& out);

}  // namespace qm::manifest

#endif  // QM_MANIFEST_DECODE_DOM_H_
