// The form of a file path under which names that the Mac's file systems
// take for one file are equal.
//
// APFS and HFS+ (as they are set up by default) ignore letter case and do
// not tell canonically equivalent Unicode texts apart: "é" written as one
// code point and as "e" + U+0301 name the same file there. Two manifest
// entries with the same key would overwrite each other on a Mac.
#ifndef QM_MANIFEST_NAME_KEY_H_
#define QM_MANIFEST_NAME_KEY_H_

#include <string>
#include <string_view>

namespace qm::manifest {

// True when `path` is its own key: ASCII without capitals, as most paths
// are, so that no key needs to be built for it.
bool IsOwnNameKey(std::string_view path);

// The key of `path`: decomposed (NFD), each code point mapped by the simple
// lower-case mapping, decomposed again. Decomposing first makes every pair
// of canonically equivalent texts equal before their letters are lowered
// (U+0130 and "I" + U+0307 both lower to "i" + U+0307); the second pass
// puts what lowering produced back in canonical order. Bytes that are not
// valid UTF-8 count as U+FFFD. Every "/" of `path` stays, in order, and no
// other "/" appears, so the key's folders are the keys of `path`'s folders.
// Throws std::bad_alloc when memory runs out.
std::string NameKey(std::string_view path);

}  // namespace qm::manifest

#endif  // QM_MANIFEST_NAME_KEY_H_
