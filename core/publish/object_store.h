// The object store of a mirror being published: <root>/objects/xx/HASH.
#ifndef QM_CORE_PUBLISH_OBJECT_STORE_H_
#define QM_CORE_PUBLISH_OBJECT_STORE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <unordered_set>

#include "platform/error.h"
#include "platform/file.h"

namespace qm::publish {

// Thread-safe. Each distinct hash is stored at most once per run.
//
// Objects are only ever written through a temporary name and renamed into
// place once whole, so a publish that fails or is killed never leaves a
// partial object under a hash's name. An object found present is still
// never trusted by its name and size alone (a copy from elsewhere, a disk
// fault or a power cut before the data reached the disk may have left
// other bytes there): it is kept only when its content is found right, and
// is otherwise replaced.
class ObjectStore {
 public:
  explicit ObjectStore(std::string root) : root_(std::move(root)) {}

  // Makes sure the object `hash` holds exactly `bytes`, which the caller
  // read once and hashed to `hash`. An object already present is compared
  // with `bytes` (read, not hashed again); when equal it is kept and its
  // modification time set to now, so that a prune honours it as fresh.
  // Otherwise `bytes` are written to a temporary name and renamed into
  // place.
  plat::Status Put(std::span<const std::byte> bytes, const std::string& hash);

  // The same for bytes [offset, offset + size) of the open file `src`,
  // read from it in blocks: for an object too large to hold in memory. A
  // present object is kept when its content hashes to `hash`; a new one is
  // checked against `hash` while it is copied (a source file that changes
  // under us must not put wrong bytes under a hash's name).
  plat::Status PutRange(const plat::File& src, const std::string& hash, int64_t offset,
                        int64_t size);

  int64_t written() const { return written_; }
  int64_t kept() const { return kept_; }

 private:
  using ContentCheck = std::function<plat::Expected<bool>(const plat::File& object)>;

  bool Claim(const std::string& hash);
  plat::Expected<bool> KeepPresent(const std::string& path, int64_t size,
                                   const ContentCheck& right);
  plat::Status EnsureFolder(const std::string& folder);
  // Writes a new object at `path` through a temporary name; `fill` writes
  // its content into the temporary file.
  plat::Status Write(const std::string& path,
                     const std::function<plat::Status(const plat::File& out)>& fill);

  const std::string root_;
  std::mutex mu_;
  std::unordered_set<std::string> claimed_;  // guarded by mu_
  std::unordered_set<std::string> folders_;  // guarded by mu_
  std::atomic<int64_t> written_{0};
  std::atomic<int64_t> kept_{0};
};

}  // namespace qm::publish

#endif  // QM_CORE_PUBLISH_OBJECT_STORE_H_
