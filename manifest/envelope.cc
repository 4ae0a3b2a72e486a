// Opening a signed envelope and checking its Ed25519 signature.
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "manifest/decode.h"
#include "manifest/json_input.h"
#include "manifest/manifest.h"
#include "manifest/side_check.h"
#include "platform/crypto.h"
#include "platform/unicode.h"

namespace qm::manifest {
namespace {

constexpr size_t kSignatureSize = 64;
constexpr size_t kPublicKeySize = 32;

std::optional<std::string> DecodeExact(std::string_view text, size_t size) {
  auto bytes = plat::Base64Decode(plat::TrimSpace(text));
  if (!bytes || bytes->size() != size) return std::nullopt;
  return bytes;
}

}  // namespace

const plat::Error ErrBadSignature = plat::NewError("assinatura da lista de arquivos não confere");

plat::Status Verify(std::string_view body, std::string_view sig,
                    const std::vector<std::string>& keys) {
  const auto signature = DecodeExact(sig, kSignatureSize);
  if (!signature) return plat::Fail(ErrBadSignature);
  // A check that could not be made (out of memory) is no verdict: it is
  // reported as itself unless another key finds the signature good.
  plat::Error unchecked;
  for (const std::string& key : keys) {
    const auto public_key = DecodeExact(key, kPublicKeySize);
    if (!public_key) continue;  // an unusable entry must not hide the good ones
    auto verdict = plat::Ed25519Verify(*public_key, body, *signature);
    if (!verdict) {
      if (!unchecked) unchecked = verdict.error();
    } else if (*verdict == plat::Signature::kValid) {
      return {};
    }
  }
  return plat::Fail(unchecked ? unchecked : ErrBadSignature);
}

namespace {

plat::Error Unreadable(const plat::Error& cause) {
  if (cause && IsOutOfMemory(cause)) return cause;
  return plat::NewError("lista de arquivos ilegível");
}

// Opens in turn: the envelope is checked and read, the signature checked,
// then the body decoded and validated (while the signature is checked).
plat::Expected<Manifest> OpenInTurn(const JsonInput& input, const std::vector<std::string>& keys,
                                    bool allow_unsigned) {
  auto env = ParseEnvelope(input.text(), input.capacity());
  if (!env) return plat::Fail(Unreadable(env.error()));
  if (env->Body().empty()) return plat::Fail(Unreadable(nullptr));
  // What Parse(Body()) would build, without copying and checking it again.
  auto parse = [&] { return ParseWith([&](Manifest& m) { return env->DecodeBody(m); }); };
  if (allow_unsigned && keys.empty()) return parse();
  // Nothing of the body counts before the signature over its exact bytes
  // is found good, and a bad one wins over any error of the body.
  SideCheck signature([&] { return Verify(env->Body(), env->Sig(), keys); });
  auto m = parse();
  if (auto st = signature.Wait(); !st) return plat::Fail(st.error());
  return m;
}

// Above this size the document's check is not run beside the decoding: its
// tree and the records together would take more memory than the rest of
// the run may count on.
constexpr size_t kOverlapLimit = 16 << 20;

// Opens an envelope that looks like the publisher's layout with its three
// steps side by side: the check of the whole document, the signature over
// the guessed body, and the decoding and validation of that body. What was
// done on the guess is kept only when the check confirms it; otherwise
// (nullopt) the envelope is to be opened in turn. The result is the same as
// OpenInTurn's either way.
std::optional<plat::Expected<Manifest>> OpenOverlapped(const JsonInput& input,
                                                       const PlainEnvelope& guess,
                                                       const std::vector<std::string>& keys,
                                                       bool allow_unsigned) {
  std::optional<ParsedEnvelope> env;
  SideCheck check([&]() -> plat::Status {
    auto parsed = ParseEnvelope(input.text(), input.capacity());
    if (!parsed) return plat::Fail(parsed.error());
    env.emplace(std::move(*parsed));
    return {};
  });
  std::optional<SideCheck> signature;
  if (!(allow_unsigned && keys.empty())) {
    signature.emplace([&] { return Verify(guess.body, guess.sig, keys); });
  }
  // Decoding a body that is not yet known to be valid JSON is safe: the
  // On-Demand parser fails cleanly on anything, and such a result is
  // thrown away below.
  auto m = ParseWith([&](Manifest& out) { return DecodeManifestPart(input, guess.body, out); });
  if (auto st = check.Wait(); !st) return plat::Fail(Unreadable(st.error()));
  const bool confirmed = env->plain() && env->Body().data() == guess.body.data() &&
                         env->Body().size() == guess.body.size() && env->Sig() == guess.sig;
  if (!confirmed) return std::nullopt;
  if (signature) {
    if (auto st = signature->Wait(); !st) return plat::Fail(st.error());
  }
  return m;
}

plat::Expected<Manifest> OpenIn(std::string_view data, size_t capacity,
                                const std::vector<std::string>& keys, bool allow_unsigned) {
  return plat::CatchOutOfMemory([&]() -> plat::Expected<Manifest> {
    auto input = JsonInput::Of(data, capacity);
    if (!input) return plat::Fail(input.error());
    if (input->text().size() <= kOverlapLimit) {
      if (auto guess = GuessPlainEnvelope(input->text())) {
        if (auto opened = OpenOverlapped(*input, *guess, keys, allow_unsigned)) {
          return std::move(*opened);
        }
      }
    }
    return OpenInTurn(*input, keys, allow_unsigned);
  });
}

}  // namespace

plat::Expected<Manifest> Open(std::string_view data, const std::vector<std::string>& keys,
                              bool allow_unsigned) {
  return OpenIn(data, data.size(), keys, allow_unsigned);
}

plat::Expected<Manifest> Open(const std::string& data, const std::vector<std::string>& keys,
                              bool allow_unsigned) {
  return OpenIn(data, data.capacity(), keys, allow_unsigned);
}

plat::Expected<Manifest> Open(const char* data, const std::vector<std::string>& keys,
                              bool allow_unsigned) {
  return OpenIn(data, std::string_view(data).size(), keys, allow_unsigned);
}

}  // namespace qm::manifest
