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

#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "manifest/manifest.h"
#include "platform/error.h"
#include "platform/out_of_memory.h"

namespace qm::manifest {

// Fills `out` from the JSON text `body`. The error is the decoder's own
// (syntax, or a member of the wrong type), with no wording of the caller.
plat::Status DecodeManifest(std::string_view body, Manifest& out);

// Reads an envelope. Body holds the exact bytes of the chosen "body" value,
// from its first to its last character; it stays empty when no "body"
// member is present.
plat::Expected<Envelope> DecodeEnvelope(std::string_view data);

// An envelope read for opening. The document is checked once; the chosen
// body is decoded in place, only after the signature over its exact bytes
// has been checked, without being copied or checked again.
class ParsedEnvelope {
 public:
  struct Impl;
  explicit ParsedEnvelope(std::unique_ptr<Impl> impl);
  ParsedEnvelope(ParsedEnvelope&&) noexcept;
  ParsedEnvelope& operator=(ParsedEnvelope&&) noexcept;
  ~ParsedEnvelope();

  const std::string& Sig() const;
  // True when the envelope was read as the publisher's layout (see
  // GuessPlainEnvelope): Sig() and Body() are then what the guess gives.
  bool plain() const;
  // The exact bytes of the chosen "body" value, as in DecodeEnvelope.
  std::string_view Body() const;
  // Fills `out` from the body exactly as DecodeManifest(Body(), out) would.
  plat::Status DecodeBody(Manifest& out) const;

 private:
  std::unique_ptr<Impl> impl_;
};

// The sig and body of an envelope in the publisher's layout,
// {"sig":"<text without escapes>","body":<value>}, from the text alone:
// the body is taken to be all between the colon after "body" and the
// closing brace, white space aside. Only the check of the whole document
// in ParseEnvelope (plain()) shows that the text really is one such
// envelope. None when the text does not begin and end that way.
struct PlainEnvelope {
  std::string_view sig;
  std::string_view body;
};
std::optional<PlainEnvelope> GuessPlainEnvelope(std::string_view text);

// Reads an envelope as DecodeEnvelope does, with the same errors.
// `capacity`: the bytes allocated from data.data() on; when they leave room
// for the parser's padding, the document is read in place, not copied.
plat::Expected<ParsedEnvelope> ParseEnvelope(std::string_view data, size_t capacity);
plat::Expected<ParsedEnvelope> ParseEnvelope(std::string_view data);

// Parse's steps around a decoder that fills the manifest: a decoding error
// comes back as "lista de arquivos ilegível: " and the cause, then the
// manifest is validated.
plat::Expected<Manifest> ParseWith(const std::function<plat::Status(Manifest&)>& decode);

// Running out of memory while reading a manifest is plat::ErrOutOfMemory
// (the system's ENOMEM), never an unreadable manifest: simdjson reports it
// as MEMALLOC, the standard library as std::bad_alloc, which the readers
// catch with plat::CatchOutOfMemory.
bool IsOutOfMemory(const plat::Error& err);

// The index in `keys` of the field that the member `name` fills, or -1: an
// exact match first, else a match without regard to case.
int MatchMember(std::span<const std::string_view> keys, std::string_view name);

}  // namespace qm::manifest

#endif  // QM_MANIFEST_DECODE_H_
