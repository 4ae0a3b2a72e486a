// The name keys of a manifest's file paths as one set, for the rules that
// compare entries with each other: an entry that repeats an earlier one,
// and a folder of a path that is itself a listed file.
//
// A manifest may list hundreds of thousands of files, and Open must stay
// fast on them, so the set is built for speed:
//   - each path's key (manifest/name_key.h) and its 64-bit hash are made
//     in one pass over all entries, the second half on a thread of its own
//     from kSplitEntries entries on;
//   - a hash comes from 128-bit products under keys drawn once per process,
//     so no text can be made to collide in advance, and a path's hash is
//     its folder's hash combined with its last part's, so the hashes of all
//     the folders of a path come out of one pass over it;
//   - the set is open addressing over entry indexes, eight bytes a slot,
//     and Insert loads ahead the slot of the entry kAhead places later.
//
//   PathSet set;
//   set.Build(files, judge);                    // judge(i, key) for every entry
//   for (i in order) if (!set.Insert(i)) ...    // entry i repeats an earlier one
//   for (i in order) set.FolderThatIsAFile(i, cursor)
//
// One thread uses a set; only Build runs a helper thread, and joins it
// before it returns.
#ifndef QM_MANIFEST_PATH_SET_H_
#define QM_MANIFEST_PATH_SET_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "manifest/manifest.h"
#include "platform/error.h"

namespace qm::manifest {

class PathSet {
 public:
  // From this many entries on, Build makes the second half of the keys on a
  // thread of its own.
  static constexpr size_t kSplitEntries = 8192;

  PathSet();
  PathSet(const PathSet&) = delete;
  PathSet& operator=(const PathSet&) = delete;

  // Makes the key and hash of every path of `files`, which must outlive the
  // set, and calls judge(i, key) for each entry, on the thread that made
  // the key: at most two threads call it at once, for different entries.
  // Fails only when memory runs out (ErrOutOfMemory); the set is then not
  // to be used.
  plat::Status Build(const std::vector<File>& files,
                     const std::function<void(size_t i, std::string_view key)>& judge);

  // Adds entry `i`; false when an entry added before has the same key.
  // Call for the entries in increasing order.
  bool Insert(size_t i);

  // The nearest folder of entry `i` that is an entry added to the set, as
  // the number of the "/" that ends it (counted from 1); 0 when none is.
  // `cursor` carries what the call for the entry before learnt (start with
  // an empty one and pass it along in order): a folder whose every parent
  // is known to be no file, so the folders a path shares with the entry
  // before (files of one folder usually follow each other) are not looked
  // up again.
  size_t FolderThatIsAFile(size_t i, std::string_view& cursor) const;

  // The entry added to the set whose key is `key`, or -1 when there is none.
  int64_t EntryWithKey(std::string_view key) const;
  // The key of entry `i`, made by Build.
  std::string_view Key(size_t i) const { return keys_[i]; }

 private:
  struct Slot {
    uint32_t tag = 0;    // the upper half of the path's hash
    uint32_t index = 0;  // the entry's index + 1; 0: the slot is free
  };

  uint64_t Root() const;
  uint64_t Child(uint64_t folder, std::string_view part) const;
  uint64_t HashOf(std::string_view key) const;
  uint64_t HashPart(std::string_view part) const;
  bool Contains(std::string_view key, uint64_t hash) const;
  Slot& Find(std::string_view key, uint64_t hash);
  void Grow();
  void MakeKeys(size_t begin, size_t end, std::deque<std::string>& owned,
                const std::function<void(size_t, std::string_view)>& judge);

  const std::vector<File>* files_ = nullptr;
  std::array<uint64_t, 6> hash_keys_;
  std::vector<std::string_view> keys_;  // views into the paths or into owned_
  std::vector<uint64_t> hashes_;
  std::deque<std::string> owned_, owned_by_helper_;  // keys that are not their path
  std::vector<Slot> slots_;
  size_t used_ = 0;
};

}  // namespace qm::manifest

#endif  // QM_MANIFEST_PATH_SET_H_
