// Opening a signed envelope and checking its Ed25519 signature.
#include <optional>
#include <string>

#include "manifest/decode.h"
#include "manifest/manifest.h"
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
  for (const std::string& key : keys) {
    const auto public_key = DecodeExact(key, kPublicKeySize);
    if (!public_key) continue;  // an unusable entry must not hide the good ones
    if (plat::Ed25519Verify(*public_key, body, *signature)) return {};
  }
  return plat::Fail(ErrBadSignature);
}

namespace {

plat::Expected<Manifest> OpenIn(std::string_view data, size_t capacity,
                                const std::vector<std::string>& keys, bool allow_unsigned) {
  return WithoutMemoryExceptions([&]() -> plat::Expected<Manifest> {
    auto env = ParseEnvelope(data, capacity);
    if (!env && IsOutOfMemory(env.error())) return plat::Fail(env.error());
    if (!env || env->Body().empty()) {
      return plat::Fail(plat::NewError("lista de arquivos ilegível"));
    }
    if (!(allow_unsigned && keys.empty())) {
      if (auto st = Verify(env->Body(), env->Sig(), keys); !st) return plat::Fail(st.error());
    }
    // What Parse(Body()) would build, without copying and checking it again.
    return ParseWith([&](Manifest& m) { return env->DecodeBody(m); });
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
