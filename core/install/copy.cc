// Pieces that are already on disk are copied, not downloaded: from an
// intact place in this release's files, from a file the recorded release
// placed where the new one has nothing (a renamed or moved file), or from
// the one place a piece that several places need was downloaded to. A copy
// is proven by size and SHA-256 as it is written, exactly as a download
// is, and a source that proves wrong leaves the piece to the mirrors.
#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/install/internal.h"
#include "manifest/name_key.h"
#include "platform/crypto.h"
#include "platform/file.h"
#include "platform/path.h"

namespace qm::install {
namespace {

// Copies are read and written in blocks of this size.
constexpr size_t kCopyBlock = 1 << 20;

using sourceMap = std::unordered_map<std::string, pieceSource>;  // by piece hash

// Pieces the check found intact in this release's files, where they stay:
// an intact piece is never written in this run.
void addIntactPieces(const CheckOutput& checked, const manifest::Manifest& m, sourceMap& sources) {
  std::vector<std::unordered_set<int64_t>> bad(checked.states.size());
  for (const job& j : checked.jobs) bad[static_cast<size_t>(j.file)].insert(j.obj.Offset);
  for (size_t i = 0; i < checked.states.size(); ++i) {
    const fileState& st = *checked.states[i];
    if (!st.verified) continue;
    const plat::Links links = st.temp ? plat::Links::kRefuse : plat::Links::kFollow;
    for (const manifest::Object& obj : m.Objects(i)) {
      if (bad[i].contains(obj.Offset)) continue;
      sources.try_emplace(obj.Hash, pieceSource{st.target, obj.Offset, links});
    }
  }
}

// Pieces of the files the recorded release placed at paths the new one
// does not use: nothing of this run writes or removes them before the
// install has succeeded. Unproven: each is checked as it is copied.
void addRecordedPieces(const manifest::Manifest& before, const manifest::Manifest& now,
                       const Options& opts, sourceMap& sources) {
  std::unordered_set<std::string> used;
  for (const manifest::File& f : now.Files) used.insert(manifest::NameKey(f.Path));
  for (size_t i = 0; i < before.Files.size(); ++i) {
    if (used.contains(manifest::NameKey(before.Files[i].Path))) continue;
    const std::string path = plat::Join(opts.Dir, before.Files[i].Path);
    for (const manifest::Object& obj : before.Objects(i)) {
      sources.try_emplace(obj.Hash, pieceSource{path, obj.Offset, plat::Links::kRefuse});
    }
  }
}

}  // namespace

std::vector<job> planCopies(CheckOutput& checked, const std::optional<manifest::Manifest>& before,
                            const Options& opts) {
  // Nothing to fetch, nothing to copy: an intact folder of many files
  // would otherwise pay for a map of every piece it has.
  if (checked.jobs.empty()) return {};
  const manifest::Manifest& m = opts.Loaded->M;
  sourceMap sources;
  addIntactPieces(checked, m, sources);
  if (before) addRecordedPieces(*before, m, opts, sources);

  // The first job of a piece that no place has is downloaded; the others
  // copy from where it lands, once the download phase is over.
  std::unordered_map<std::string, size_t> downloaded;  // hash: index into `first`
  std::vector<job> first;
  std::vector<job> later;
  for (job& j : checked.jobs) {
    if (auto found = sources.find(j.obj.Hash); found != sources.end()) {
      j.copyFrom = found->second;
      first.push_back(std::move(j));
    } else if (auto seen = downloaded.find(j.obj.Hash); seen != downloaded.end()) {
      const job& landing = first[seen->second];
      const fileState& st = *checked.states[static_cast<size_t>(landing.file)];
      j.copyFrom = pieceSource{st.target, landing.obj.Offset,
                               st.temp ? plat::Links::kRefuse : plat::Links::kFollow};
      later.push_back(std::move(j));
    } else {
      downloaded.emplace(j.obj.Hash, first.size());
      first.push_back(std::move(j));
    }
  }
  checked.jobs = std::move(first);
  return later;
}

bool copyPiece(const fileState& state, const job& j, std::atomic<int64_t>& doneBytes) {
  const pieceSource& from = *j.copyFrom;
  auto src = plat::OpenRegular(from.path, plat::Access::kRead, from.links);
  if (!src) return false;
  plat::Sha256 hash;
  std::string buf(static_cast<size_t>(std::min<int64_t>(j.obj.Size, kCopyBlock)), '\0');
  int64_t counted = 0;
  bool proven = true;
  for (int64_t done = 0; done < j.obj.Size && proven;) {
    const auto want = static_cast<size_t>(std::min<int64_t>(j.obj.Size - done, buf.size()));
    const auto block = std::as_writable_bytes(std::span(buf.data(), want));
    auto n = src->ReadAt(block, from.offset + done);
    proven = n && *n == want && state.fh.WriteAt(block, j.obj.Offset + done);
    if (!proven) break;
    hash.Update(block);
    done += static_cast<int64_t>(want);
    doneBytes.fetch_add(static_cast<int64_t>(want));
    counted += static_cast<int64_t>(want);
  }
  if (proven && hash.HexDigest() == j.obj.Hash) return true;
  doneBytes.fetch_sub(counted);  // the mirrors bring the piece instead
  return false;
}

}  // namespace qm::install
