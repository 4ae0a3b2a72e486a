// The JSON input of the two readers, and decoding a manifest from a part of
// it. Shared by the envelope and body readers only.
//
// Reading is done in two steps. simdjson's DOM parser first checks the whole
// input (exactly one value, valid throughout, nothing after it) and its tree
// is dropped at once. The On-Demand parser then walks what the readers use,
// building the records directly: no tree of the whole document is kept
// while the records are built, and texts without escapes are copied
// straight from the input.
#ifndef QM_MANIFEST_JSON_INPUT_H_
#define QM_MANIFEST_JSON_INPUT_H_

#include <simdjson.h>

#include <functional>
#include <string_view>

#include "manifest/manifest.h"
#include "platform/error.h"

namespace qm::manifest {

// Bytes that simdjson may read SIMDJSON_PADDING bytes beyond: the caller's
// own buffer when it has that room allocated after the text, else a copy.
class JsonInput {
 public:
  // `capacity` is the number of bytes allocated from data.data() on, at
  // least data.size(). Fails only when a copy is needed and memory runs out.
  static plat::Expected<JsonInput> Of(std::string_view data, size_t capacity);

  std::string_view text() const { return text_; }
  // The bytes allocated from text().data() on, padding included.
  size_t capacity() const { return capacity_; }

  // `part`, a view into text(), with the room that follows it.
  simdjson::padded_string_view Padded(std::string_view part) const;

 private:
  JsonInput() = default;

  simdjson::padded_string copy_;  // empty when the caller's bytes are used
  std::string_view text_;
  size_t capacity_ = 0;
};

// simdjson's error as a value; running out of memory is plat::ErrOutOfMemory.
plat::Error JsonError(simdjson::error_code err);

// Succeeds when the whole input is exactly one JSON value, valid
// throughout: the check every reading starts with. `inspect`, when given,
// sees the checked document's root before its tree is dropped.
plat::Status CheckJson(const JsonInput& input,
                       const std::function<void(simdjson::dom::element root)>& inspect = {});

// Fills `out` from `part`, a complete JSON value of an input that passed
// CheckJson. The error is the decoder's own: a member of the wrong type.
plat::Status DecodeManifestPart(const JsonInput& input, std::string_view part, Manifest& out);

}  // namespace qm::manifest

#endif  // QM_MANIFEST_JSON_INPUT_H_
