// Opening a signed envelope and checking its Ed25519 signature.
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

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

// Runs a check on a thread of its own while the caller goes on; when no
// thread can be started, Wait() runs it on the caller's thread instead.
// The thread is always joined, also when the caller leaves by an exception.
class SideCheck {
 public:
  explicit SideCheck(std::function<plat::Status()> check) : check_(std::move(check)) {
    try {
      thread_ = std::thread([this] { result_ = Run(); });
    } catch (const std::system_error&) {
    } catch (const std::bad_alloc&) {
    }
  }
  SideCheck(const SideCheck&) = delete;
  SideCheck& operator=(const SideCheck&) = delete;
  ~SideCheck() {
    if (thread_.joinable()) thread_.join();
  }

  plat::Status Wait() {
    if (thread_.joinable()) thread_.join();
    if (!result_) result_ = Run();
    return *result_;
  }

 private:
  plat::Status Run() { return WithoutMemoryExceptions(check_); }

  std::function<plat::Status()> check_;
  std::optional<plat::Status> result_;  // written by the thread before it ends
  std::thread thread_;
};

plat::Expected<Manifest> OpenIn(std::string_view data, size_t capacity,
                                const std::vector<std::string>& keys, bool allow_unsigned) {
  return WithoutMemoryExceptions([&]() -> plat::Expected<Manifest> {
    auto env = ParseEnvelope(data, capacity);
    if (!env && IsOutOfMemory(env.error())) return plat::Fail(env.error());
    if (!env || env->Body().empty()) {
      return plat::Fail(plat::NewError("lista de arquivos ilegível"));
    }
    // What Parse(Body()) would build, without copying and checking it again.
    auto parse = [&] { return ParseWith([&](Manifest& m) { return env->DecodeBody(m); }); };
    if (allow_unsigned && keys.empty()) return parse();
    // The signature is checked while the body is decoded and validated, on
    // two cores; nothing of the body counts before the signature over its
    // exact bytes is found good, and a bad one wins over any other error.
    SideCheck signature([&] { return Verify(env->Body(), env->Sig(), keys); });
    auto m = parse();
    if (auto st = signature.Wait(); !st) return plat::Fail(st.error());
    return m;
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
