#include "manifest/path_set.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>
#include <random>

#include "manifest/name_key.h"
#include "manifest/side_check.h"

namespace qm::manifest {
namespace {

__extension__ typedef unsigned __int128 Product;

uint64_t Mix(uint64_t a, uint64_t b) {
  const Product product = static_cast<Product>(a) * b;
  return static_cast<uint64_t>(product) ^ static_cast<uint64_t>(product >> 64);
}

// Drawn once per process.
std::array<uint64_t, 6> HashKeys() {
  static const std::array<uint64_t, 6> keys = [] {
    std::random_device seed;
    std::mt19937_64 random((uint64_t{seed()} << 32) | seed());
    std::array<uint64_t, 6> k;
    for (uint64_t& key : k) key = random() | 1;  // odd: never a zero factor
    return k;
  }();
  return keys;
}

uint32_t Tag(uint64_t hash) { return static_cast<uint32_t>(hash >> 32); }

// How many entries ahead Insert loads a slot: the set is larger than the
// caches, and its slots are visited in random order.
constexpr size_t kAhead = 16;

}  // namespace

PathSet::PathSet() : hash_keys_(HashKeys()) {}

// The hash of the empty path, the folder of a path without "/".
uint64_t PathSet::Root() const { return hash_keys_[0]; }

// The hash of `folder` + "/" + `part` (of `part` alone when `folder` is
// Root()), from the folder's hash.
uint64_t PathSet::Child(uint64_t folder, std::string_view part) const {
  return Mix(folder ^ hash_keys_[1], HashPart(part) ^ hash_keys_[2]);
}

uint64_t PathSet::HashOf(std::string_view key) const {
  uint64_t h = Root();
  for (size_t start = 0;;) {
    const size_t end = key.find('/', start);
    h = Child(h, key.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return h;
    start = end + 1;
  }
}

// Eight bytes per multiplication.
uint64_t PathSet::HashPart(std::string_view s) const {
  uint64_t h = hash_keys_[3] ^ s.size();
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, s.data() + i, 8);
    h = Mix(h ^ word, hash_keys_[4]);
  }
  uint64_t tail = 0;
  std::memcpy(&tail, s.data() + i, s.size() - i);
  return Mix(h ^ tail, hash_keys_[5]);
}

void PathSet::MakeKeys(size_t begin, size_t end, std::deque<std::string>& owned,
                       const std::function<void(size_t, std::string_view)>& judge) {
  for (size_t i = begin; i < end; ++i) {
    const std::string& path = (*files_)[i].Path;
    // Most paths are their own key.
    if (IsOwnNameKey(path)) {
      keys_[i] = path;
    } else {
      owned.push_back(NameKey(path));
      keys_[i] = owned.back();
    }
    hashes_[i] = HashOf(keys_[i]);
    judge(i, keys_[i]);
  }
}

plat::Status PathSet::Build(const std::vector<File>& files,
                            const std::function<void(size_t i, std::string_view key)>& judge) {
  files_ = &files;
  const size_t n = files.size();
  keys_.resize(n);
  hashes_.resize(n);
  slots_.assign(std::bit_ceil(std::max<size_t>(16, 2 * n)), Slot{});
  const size_t half = n >= kSplitEntries ? n / 2 : n;
  std::optional<SideCheck> helper;
  if (half < n) {
    helper.emplace([&]() -> plat::Status {
      MakeKeys(half, n, owned_by_helper_, judge);
      return {};
    });
  }
  MakeKeys(0, half, owned_, judge);
  if (helper) return helper->Wait();
  return {};
}

bool PathSet::Insert(size_t i) {
  if (i + kAhead < hashes_.size()) {
    __builtin_prefetch(&slots_[hashes_[i + kAhead] & (slots_.size() - 1)]);
  }
  if (2 * (used_ + 1) > slots_.size()) Grow();
  Slot& slot = Find(keys_[i], hashes_[i]);
  if (slot.index != 0) return false;
  slot = Slot{Tag(hashes_[i]), static_cast<uint32_t>(i + 1)};
  ++used_;
  return true;
}

bool PathSet::Contains(std::string_view key, uint64_t hash) const {
  return const_cast<PathSet*>(this)->Find(key, hash).index != 0;
}

int64_t PathSet::EntryWithKey(std::string_view key) const {
  if (slots_.empty()) return -1;
  return static_cast<int64_t>(const_cast<PathSet*>(this)->Find(key, HashOf(key)).index) - 1;
}

// The slot that holds `key`, or the free slot where it belongs.
PathSet::Slot& PathSet::Find(std::string_view key, uint64_t hash) {
  const size_t mask = slots_.size() - 1;
  const uint32_t tag = Tag(hash);
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    Slot& slot = slots_[i];
    if (slot.index == 0) return slot;
    if (slot.tag == tag && keys_[slot.index - 1] == key) return slot;
  }
}

void PathSet::Grow() {
  std::vector<Slot> old(2 * slots_.size());
  old.swap(slots_);
  for (const Slot& slot : old) {
    if (slot.index != 0) Find(keys_[slot.index - 1], hashes_[slot.index - 1]) = slot;
  }
}

// Walks the entry's key only: a key keeps every "/" and makes none, so the
// n-th "/" of a path and of its key end the same folder. One pass from the
// start extends the hash of the folder part by part; the nearest folder
// that is a file is the last one found.
size_t PathSet::FolderThatIsAFile(size_t i, std::string_view& cursor) const {
  const std::string_view key = keys_[i];
  // Most often the entry before was in the same folder: nothing to look up.
  const size_t known_size = cursor.size();
  if (known_size != 0 && key.size() > known_size && key[known_size] == '/' &&
      std::memcmp(key.data(), cursor.data(), known_size) == 0 &&
      std::memchr(key.data() + known_size + 1, '/', key.size() - known_size - 1) == nullptr) {
    return 0;
  }
  // The folders of `key` no longer than this are `cursor` or its parents.
  const size_t common = static_cast<size_t>(
      std::mismatch(key.begin(), key.end(), cursor.begin(), cursor.end()).first - key.begin());
  uint64_t hash = Root();
  size_t slashes = 0;
  size_t nearest_file = 0;
  size_t last_slash = std::string_view::npos;
  for (size_t start = 0, k = key.find('/'); k != std::string_view::npos; k = key.find('/', k + 1)) {
    hash = Child(hash, key.substr(start, k - start));
    start = k + 1;
    last_slash = k;
    ++slashes;
    const bool known = k <= common && (k == cursor.size() || cursor[k] == '/');
    if (!known && Contains(key.substr(0, k), hash)) nearest_file = slashes;
  }
  if (nearest_file == 0 && last_slash != std::string_view::npos) {
    cursor = key.substr(0, last_slash);
  }
  return nearest_file;
}

}  // namespace qm::manifest
