// The object store of a mirror being published: <root>/objects/xx/HASH.
#ifndef QM_CORE_PUBLISH_OBJECT_STORE_H_
#define QM_CORE_PUBLISH_OBJECT_STORE_H_

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_set>

#include "platform/error.h"
#include "platform/file.h"

namespace qm::publish {

// Thread-safe. Each distinct hash is stored at most once per run.
class ObjectStore {
 public:
  explicit ObjectStore(std::string root) : root_(std::move(root)) {}

  // Makes sure the object `hash` holds bytes [offset, offset + size) of the
  // open file `fd` (named `name` in messages). An object already present
  // with the right size is kept, and its modification time set to now so
  // that a prune honours it as fresh. A new one is copied to a temporary name,
  // checked against its hash (a source file that changes under us must not
  // put wrong bytes under a hash's name) and renamed into place.
  plat::Status Put(const plat::File& src, const std::string& hash, int64_t offset,
                   int64_t size);

  int64_t written() const { return written_; }
  int64_t kept() const { return kept_; }

 private:
  bool Claim(const std::string& hash);
  plat::Status EnsureFolder(const std::string& folder);
  plat::Status CopyChecked(const plat::File& src, const std::string& hash, int64_t offset,
                           int64_t size, const plat::File& out);

  const std::string root_;
  std::mutex mu_;
  std::unordered_set<std::string> claimed_;  // guarded by mu_
  std::unordered_set<std::string> folders_;  // guarded by mu_
  std::atomic<int64_t> written_{0};
  std::atomic<int64_t> kept_{0};
};

}  // namespace qm::publish

#endif  // QM_CORE_PUBLISH_OBJECT_STORE_H_
