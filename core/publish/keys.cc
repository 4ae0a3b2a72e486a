// Key files of the publisher.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/publish/publish.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/unicode.h"

namespace qm::publish {
namespace {

constexpr size_t kSeedSize = 32;

// Creates `path` with mode 0600, failing when it exists: a key file that
// someone else could read, or an old key silently replaced, would be worse
// than no key.
plat::Status WriteNewPrivateFile(const std::string& path, std::string_view data) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return plat::Fail(plat::PathErrno("open", path, errno));
  auto st = plat::WriteAt(fd, std::as_bytes(std::span(data.data(), data.size())), 0, path);
  auto closed = plat::Close(fd, path);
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
  auto fd = plat::OpenRead(path);
  if (!fd) return plat::Fail(fd.error());
  std::string text(256, '\0');
  auto n = plat::ReadAt(*fd, std::as_writable_bytes(std::span(text.data(), text.size())), 0, path);
  (void)plat::Close(*fd, path);
  if (!n) return plat::Fail(n.error());
  text.resize(*n);
  auto seed = plat::Base64Decode(plat::TrimSpace(text));
  if (!seed || seed->size() != kSeedSize) {
    return plat::Fail(plat::NewError("chave privada inválida em " + path));
  }
  return *seed;
}

}  // namespace qm::publish
