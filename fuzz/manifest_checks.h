// What every manifest that Parse or Open hands out must satisfy, checked on
// each accepted input of the manifest and envelope targets.
#ifndef QM_FUZZ_MANIFEST_CHECKS_H_
#define QM_FUZZ_MANIFEST_CHECKS_H_

#include <cstdint>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "manifest/manifest.h"

namespace qm::fuzz {

// The pieces of file i start at 0, follow each other without a gap, are at
// most ChunkSize long, carry valid hashes and add up to the file's size.
inline void CheckObjects(const manifest::Manifest& m, size_t i) {
  const manifest::File& f = m.Files[i];
  int64_t next = 0;
  const auto objects = m.Objects(i);
  FUZZ_CHECK(!objects.empty());
  for (const manifest::Object& o : objects) {
    FUZZ_CHECK(o.Offset == next);
    FUZZ_CHECK(o.Size >= 0 && o.Size <= m.ChunkSize);
    FUZZ_CHECK(o.Size > 0 || f.Size == 0);
    FUZZ_CHECK(manifest::validHash(o.Hash));
    next += o.Size;
  }
  FUZZ_CHECK(next == f.Size);
}

inline void CheckAccepted(const manifest::Manifest& m) {
  FUZZ_CHECK(m.Format == 1);
  FUZZ_CHECK(m.Validate().has_value());
  if (!m.Redirect.empty()) return;  // a redirecting manifest need hold nothing else
  FUZZ_CHECK(m.ChunkSize >= 65536 && m.ChunkSize <= 268435456);
  FUZZ_CHECK(manifest::SafePath(m.Launch));
  FUZZ_CHECK(m.BraskState.empty() || manifest::SafePath(m.BraskState));
  int64_t total = 0;
  for (size_t i = 0; i < m.Files.size(); ++i) {
    FUZZ_CHECK(manifest::SafePath(m.Files[i].Path));
    FUZZ_CHECK(!__builtin_add_overflow(total, m.Files[i].Size, &total));
    CheckObjects(m, i);
  }
  FUZZ_CHECK(m.TotalSize() == total);
}

inline bool SameFiles(const std::vector<manifest::File>& a, const std::vector<manifest::File>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].Path != b[i].Path || a[i].Size != b[i].Size || a[i].SHA256 != b[i].SHA256 ||
        a[i].Chunks != b[i].Chunks || a[i].Once != b[i].Once) {
      return false;
    }
  }
  return true;
}

// Every field equal.
inline bool SameManifest(const manifest::Manifest& a, const manifest::Manifest& b) {
  return a.Format == b.Format && a.Product == b.Product && a.Version == b.Version &&
         a.Created == b.Created && a.MinInstaller == b.MinInstaller &&
         a.InstallerURL == b.InstallerURL && a.Redirect == b.Redirect && a.Mirrors == b.Mirrors &&
         a.ChunkSize == b.ChunkSize && a.Parallel == b.Parallel && a.Launch == b.Launch &&
         a.ShortcutName == b.ShortcutName && a.BraskState == b.BraskState &&
         a.BraskLastID == b.BraskLastID && a.Dirs == b.Dirs && SameFiles(a.Files, b.Files);
}

}  // namespace qm::fuzz

#endif  // QM_FUZZ_MANIFEST_CHECKS_H_
