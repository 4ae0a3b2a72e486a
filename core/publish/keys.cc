// Key files of the publisher.
#include <string>

#include "core/publish/publish.h"
#include "platform/crypto.h"
#include "platform/file.h"
#include "platform/unicode.h"

namespace qm::publish {
namespace {

constexpr size_t kSeedSize = 32;

// Creates `path` with mode 0600, failing when it exists: a key file that
// someone else could read, or an old key silently replaced, would be worse
// than no key.
plat::Status WriteNewPrivateFile(const std::string& path, std::string_view data) {
  auto file = plat::CreateExclusive(path, 0600);
  if (!file) return plat::Fail(file.error());
  auto st = file->WriteAt(std::as_bytes(std::span(data.data(), data.size())), 0);
  auto closed = file->Close();
  if (!st) return st;
  return closed;
}

}  // namespace

plat::Expected<std::string> PublicKeyText(std::string_view seed) {
  auto pub = plat::Ed25519PublicKey(seed);
  if (!pub) return plat::Fail(pub.error());
  return plat::Base64Encode(*pub);
}

plat::Expected<std::string> GenerateKeyFile(const std::string& path) {
  auto pair = plat::Ed25519Generate();
  if (!pair) return plat::Fail(pair.error());
  if (auto st = WriteNewPrivateFile(path, plat::Base64Encode(pair->private_key) + "\n"); !st) {
    return plat::Fail(st.error());
  }
  return plat::Base64Encode(pair->public_key);
}

plat::Expected<std::string> ReadKeyFile(const std::string& path) {
  auto file = plat::OpenRegular(path, plat::Access::kRead, plat::Links::kFollow);
  if (!file) return plat::Fail(file.error());
  std::string text(256, '\0');
  auto n = file->ReadAt(std::as_writable_bytes(std::span(text.data(), text.size())), 0);
  if (!n) return plat::Fail(n.error());
  text.resize(*n);
  auto seed = plat::Base64Decode(plat::TrimSpace(text));
  if (!seed || seed->size() != kSeedSize) {
    return plat::Fail(plat::NewError("chave privada inválida em " + path));
  }
  return *seed;
}

}  // namespace qm::publish
