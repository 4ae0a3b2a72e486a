#include "core/publish/object_store.h"

#include <algorithm>

#include "core/publish/mirror_files.h"
#include "manifest/manifest.h"
#include "platform/atomic_write.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/gofmt.h"
#include "platform/path.h"

namespace qm::publish {
namespace {

constexpr size_t kCopyBlock = 1 << 20;

// Marks a reused object as just written, so that a prune running at the
// same time keeps it through its grace period. False when the object is
// gone (a prune removed it): it must then be written again.
plat::Expected<bool> Touch(const std::string& path) {
  plat::Status touched = plat::Touch(path);
  if (touched) return true;
  if (plat::IsNotExist(touched.error())) return false;
  return plat::Fail(touched.error());
}

}  // namespace

bool ObjectStore::Claim(const std::string& hash) {
  std::lock_guard lock(mu_);
  return claimed_.insert(hash).second;
}

plat::Status ObjectStore::EnsureFolder(const std::string& folder) {
  {
    std::lock_guard lock(mu_);
    if (folders_.contains(folder)) return {};
  }
  // Served folders must be readable by the web server whatever the umask.
  for (const std::string& dir : {plat::Dir(folder), folder}) {
    if (auto st = plat::MkdirAllExact(dir, 0755); !st) return st;
  }
  std::lock_guard lock(mu_);
  folders_.insert(folder);
  return {};
}

plat::Status ObjectStore::CopyChecked(const plat::File& src, const std::string& hash,
                                      int64_t offset, int64_t size, const plat::File& out) {
  plat::Sha256 digest;
  const std::string changed = plat::Format("%s mudou durante a publicação", {src.name()});
  auto st = ReadRange(src, offset, size, kCopyBlock, changed,
                      [&](std::span<const std::byte> piece, int64_t at) {
                        digest.Update(piece);
                        return out.WriteAt(piece, at);
                      });
  if (st && digest.HexDigest() != hash) st = plat::Fail(plat::NewError(changed));
  return st;
}

plat::Status ObjectStore::Put(const plat::File& src, const std::string& hash, int64_t offset,
                              int64_t size) {
  if (!Claim(hash)) return {};
  const std::string path = root_ + "/" + manifest::ObjectPath(hash);
  auto info = plat::Stat(path);
  if (info && info->kind == plat::FileKind::kRegular && info->size == size) {
    auto touched = Touch(path);
    if (!touched) return plat::Fail(touched.error());
    if (*touched) {
      ++kept_;
      return {};
    }
  }
  if (!info && !plat::IsNotExist(info.error())) return plat::Fail(info.error());
  if (auto st = EnsureFolder(plat::Dir(path)); !st) return st;
  auto out = plat::AtomicFile::Create(path, ServedFile(path));
  if (!out) return plat::Fail(out.error());
  if (auto st = CopyChecked(src, hash, offset, size, out->file()); !st) return st;
  if (auto st = out->Commit(); !st) return st;
  ++written_;
  return {};
}

}  // namespace qm::publish
