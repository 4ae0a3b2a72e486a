// The lenient JSON reading of envelopes and manifest bodies.
//
// Both readers accept exactly one JSON value (white space around it allowed)
// and apply the same lenient rules: a member fills the field whose key it
// equals, or else the field whose key it equals without regard to case
// (Unicode simple case folding, independent of the locale); members that
// match no field are ignored; a repeated member overwrites the earlier one
// (a repeated list replaces it); null leaves a text, number or flag as it is
// and empties a list; a value of the wrong type is an error.
#ifndef QM_MANIFEST_DECODE_H_
#define QM_MANIFEST_DECODE_H_

#include <span>
#include <string_view>

#include "manifest/manifest.h"
#include "platform/error.h"

namespace qm::manifest {

// Fills `out` from the JSON text `body`. The error is the decoder's own
// (syntax, or a member of the wrong type), with no wording of the caller.
plat::Status DecodeManifest(std::string_view body, Manifest& out);

// Reads an envelope. Body holds the exact bytes of the chosen "body" value,
// from its first to its last character; it stays empty when no "body"
// member is present.
plat::Expected<Envelope> DecodeEnvelope(std::string_view data);

// The index in `keys` of the field that the member `name` fills, or -1: an
// exact match first, else a match without regard to case.
int MatchMember(std::span<const std::string_view> keys, std::string_view name);

}  // namespace qm::manifest

#endif  // QM_MANIFEST_DECODE_H_
