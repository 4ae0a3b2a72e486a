/*
 * Turns a body into a validated Manifest and derives from it what to fetch. Parse hands ParseWith
 * a decoder; validation runs only once decoding succeeds. Objects and ObjectPath then map a file
 * to its pieces and their mirror paths.
 */
#include "manifest/manifest.h"

#include <cerrno>

#include "manifest/decode.h"
#include "platform/gofmt.h"

namespace qm::manifest {

std::vector<Object> Manifest::Objects(size_t i) const {
  const File& f = Files[i];
  // An uncut file is a single object under its own hash.
  if (f.Chunks.empty()) return {Object{f.SHA256, 0, f.Size}};
  std::vector<Object> objects;
  objects.reserve(f.Chunks.size());
  for (size_t k = 0; k < f.Chunks.size(); ++k) {
    const int64_t offset = static_cast<int64_t>(k) * ChunkSize;
    // The last piece takes the remainder: Size 10 with ChunkSize 4 gives 4, 4 and 2 at offsets 0,
    // 4 and 8.
    const int64_t size = f.Size - offset >= ChunkSize ? ChunkSize : f.Size - offset;
    objects.push_back(Object{f.Chunks[k], offset, size});
  }
  return objects;
}

int64_t Manifest::TotalSize() const {
  int64_t total = 0;
  for (const File& f : Files) total += f.Size;
  return total;
}

const File* Manifest::BraskStateFile() const {
  const File* found = nullptr;
  for (const File& f : Files) {
    // No early exit, so the last match wins; the pointer is into Files.
    if (f.Path == BraskState) found = &f;
  }
  return found;
}

std::string ObjectPath(std::string_view hash) {
  std::string path = "objects/";
  path.append(hash.substr(0, 2));
  path.push_back('/');
  path.append(hash);
  return path;
}

plat::Expected<Manifest> ParseWith(const std::function<plat::Status(Manifest&)>& decode) {
  Manifest m;
  if (auto st = decode(m); !st) {
    // Passed on unwrapped, so memory exhaustion isn't reported as an unreadable list.
    if (IsOutOfMemory(st.error())) return plat::Fail(st.error());
    return plat::Fail(plat::Errorf("lista de arquivos ilegível: %w", {st.error()}));
  }
  if (auto st = m.Validate(); !st) return plat::Fail(st.error());
  return m;
}

plat::Expected<Manifest> Parse(std::string_view body) {
  return plat::CatchOutOfMemory(
      [body] { return ParseWith([body](Manifest& m) { return DecodeManifest(body, m); }); });
}

bool IsOutOfMemory(const plat::Error& err) { return plat::FirstErrnoIs(err, ENOMEM); }

}  // namespace qm::manifest
