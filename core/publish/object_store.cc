#include "core/publish/object_store.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "core/publish/mirror_files.h"
#include "manifest/manifest.h"
#include "platform/atomic_write.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/gofmt.h"
#include "platform/out_of_memory.h"
#include "platform/path.h"

namespace qm::publish {
namespace {

constexpr size_t kCopyBlock = 1 << 20;
constexpr size_t kCompareBlock = 256 << 10;

// Marks a reused object as just written, so that a prune running at the
// same time keeps it through its grace period. False when the object is
// gone (a prune removed it): it must then be written again.
plat::Expected<bool> Touch(const std::string& path) {
  plat::Status touched = plat::Touch(path);
  if (touched) return true;
  if (plat::IsNotExist(touched.error())) return false;
  return plat::Fail(touched.error());
}

// Reads the first `size` bytes of the open object in blocks and hands each
// to `use` with its place; `use` returns false to stop. True when every
// block was read and accepted; false when the object is shorter or `use`
// stopped.
plat::Expected<bool> ReadObject(
    const plat::File& object, int64_t size,
    const std::function<bool(std::span<const std::byte> block, int64_t at)>& use) {
  std::unique_ptr<std::byte[]> buf(new (std::nothrow) std::byte[kCompareBlock]);
  if (!buf) return plat::Fail(plat::ErrOutOfMemory);
  for (int64_t done = 0; done < size;) {
    const auto n = static_cast<size_t>(std::min<int64_t>(kCompareBlock, size - done));
    auto got = object.ReadAt(std::span(buf.get(), n), done);
    if (!got) return plat::Fail(got.error());
    if (*got < n || !use(std::span<const std::byte>(buf.get(), n), done)) return false;
    done += static_cast<int64_t>(n);
  }
  return true;
}

// True when the open object holds exactly `want` (its size is known to
// match). Stops at the first difference.
plat::Expected<bool> SameBytes(const plat::File& object, std::span<const std::byte> want) {
  return ReadObject(object, static_cast<int64_t>(want.size()),
                    [&](std::span<const std::byte> block, int64_t at) {
                      return std::memcmp(block.data(), want.data() + at, block.size()) == 0;
                    });
}

// True when the open object's first `size` bytes hash to `hash`.
plat::Expected<bool> HashesTo(const plat::File& object, int64_t size, const std::string& hash) {
  plat::Sha256 digest;
  auto whole = ReadObject(object, size, [&](std::span<const std::byte> block, int64_t) {
    digest.Update(block);
    return true;
  });
  if (!whole || !*whole) return whole;
  return digest.HexDigest() == hash;
}

plat::Status CopyChecked(const plat::File& src, const std::string& hash, int64_t offset,
                         int64_t size, const plat::File& out) {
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

// True when the object at `path` is present, a regular file of `size`
// bytes that `right` accepts, and now marked as just written. False when
// it must be written (missing, of another size or content, or removed by a
// prune meanwhile).
plat::Expected<bool> ObjectStore::KeepPresent(const std::string& path, int64_t size,
                                              const ContentCheck& right) {
  auto info = plat::Stat(path);
  if (!info) {
    if (plat::IsNotExist(info.error())) return false;
    return plat::Fail(info.error());
  }
  if (info->kind != plat::FileKind::kRegular || info->size != size) return false;
  auto object = plat::OpenRegular(path, plat::Access::kRead, plat::Links::kFollow);
  if (!object) {
    if (plat::IsNotExist(object.error())) return false;
    return plat::Fail(object.error());
  }
  auto same = right(*object);
  if (!same || !*same) return same;
  auto touched = Touch(path);
  if (touched && *touched) ++kept_;
  return touched;
}

plat::Status ObjectStore::Write(const std::string& path,
                                const std::function<plat::Status(const plat::File&)>& fill) {
  if (auto st = EnsureFolder(plat::Dir(path)); !st) return st;
  auto out = plat::AtomicFile::Create(path, ServedFile(path));
  if (!out) return plat::Fail(out.error());
  if (auto st = fill(out->file()); !st) return st;
  if (auto st = out->Commit(); !st) return st;
  ++written_;
  return {};
}

plat::Status ObjectStore::Put(std::span<const std::byte> bytes, const std::string& hash) {
  if (!Claim(hash)) return {};
  const std::string path = root_ + "/" + manifest::ObjectPath(hash);
  auto kept = KeepPresent(path, static_cast<int64_t>(bytes.size()),
                          [&](const plat::File& object) { return SameBytes(object, bytes); });
  if (!kept) return plat::Fail(kept.error());
  if (*kept) return {};
  return Write(path, [&](const plat::File& out) { return out.WriteAt(bytes, 0); });
}

plat::Status ObjectStore::PutRange(const plat::File& src, const std::string& hash, int64_t offset,
                                   int64_t size) {
  if (!Claim(hash)) return {};
  const std::string path = root_ + "/" + manifest::ObjectPath(hash);
  auto kept = KeepPresent(path, size,
                          [&](const plat::File& object) { return HashesTo(object, size, hash); });
  if (!kept) return plat::Fail(kept.error());
  if (*kept) return {};
  return Write(path,
               [&](const plat::File& out) { return CopyChecked(src, hash, offset, size, out); });
}

}  // namespace qm::publish
