/*
 * Turns files in memory into a manifest and the objects, named by hash, that it refers to.
 * BuildManifest hashes each whole file and, above the chunk size, each piece. BuildMirror calls
 * it, then writes the bytes behind those hashes, cutting with the same Piece helper and the same
 * rounding so that each listed chunk has its object. chunk_size must be positive, since the piece
 * count divides by it.
 */
#include "tests/support/mirror_fixture.h"

#include <algorithm>
#include <fstream>
#include <stdexcept>

#include "platform/crypto.h"

namespace qm::test {
namespace {

void WriteObject(const std::filesystem::path& mirror_dir, std::string_view bytes) {
  std::string hash = plat::Sha256Hex(bytes);
  // The mirror layout, spelled out here so the fixture does not lean on the
  // code under test.
  std::filesystem::path path = mirror_dir / "objects" / hash.substr(0, 2) / hash;
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("mirror fixture: cannot write " + path.string());
}

// The piece k of `content` cut at `chunk_size`.
std::string_view Piece(const std::string& content, int64_t chunk_size, size_t k) {
  size_t offset = k * static_cast<size_t>(chunk_size);
  // substr stops at the end of the content, so the last piece may be short. The view points into
  // `content` and must not outlive it.
  return std::string_view(content).substr(offset, static_cast<size_t>(chunk_size));
}

}  // namespace

std::string Bytes(size_t n, uint32_t seed) {
  std::string out(n, '\0');
  // The +1 gives seed 0 a nonzero state; an xorshift state of zero would stay zero and fill the
  // string with zero bytes.
  uint64_t x = 0x9E3779B97F4A7C15ull * (seed + 1);
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    out[i] = static_cast<char>(x & 0xff);
  }
  return out;
}

manifest::Manifest BuildManifest(const MirrorSpec& layout) {
  manifest::Manifest m;
  m.Format = 1;
  m.Product = "Quillmere";
  m.Version = "1.0.0";
  m.Created = "2024-01-01T00:00:00Z";
  m.ChunkSize = layout.chunk_size;
  m.Parallel = layout.parallel;
  m.Launch = layout.files.empty() ? "game.app" : layout.files.front().path;
  m.BraskState = layout.brask_state;
  m.Dirs = layout.dirs;
  for (const MirrorFile& mf : layout.files) {
    manifest::File f;
    f.Path = mf.path;
    f.Size = static_cast<int64_t>(mf.content.size());
    f.SHA256 = plat::Sha256Hex(mf.content);
    f.Once = mf.once;
    f.Exec = mf.exec;
    if (f.Size > layout.chunk_size) {
      // Rounds up: 200000 bytes at 65536 give (200000 + 65535) / 65536 = 4 pieces, the last of
      // 3392 bytes. A file of exactly chunk_size does not get here and keeps an empty chunk list.
      size_t n = static_cast<size_t>((f.Size + layout.chunk_size - 1) / layout.chunk_size);
      for (size_t k = 0; k < n; ++k) {
        f.Chunks.push_back(plat::Sha256Hex(Piece(mf.content, layout.chunk_size, k)));
      }
    }
    m.Files.push_back(std::move(f));
  }
  return m;
}

fetch::Loaded BuildMirror(const MirrorSpec& layout, const std::filesystem::path& mirror_dir) {
  fetch::Loaded loaded;
  loaded.M = BuildManifest(layout);
  loaded.URL = "http://127.0.0.1/manifest.json";
  std::filesystem::create_directories(mirror_dir);
  for (const MirrorFile& mf : layout.files) {
    // Must agree with the test in BuildManifest: a file without a chunk list can only be fetched
    // by its whole-file hash.
    bool chunked = static_cast<int64_t>(mf.content.size()) > layout.chunk_size;
    if (!chunked || mf.path == layout.brask_state) WriteObject(mirror_dir, mf.content);
    if (!chunked) continue;
    size_t n = (mf.content.size() + static_cast<size_t>(layout.chunk_size) - 1) /
               static_cast<size_t>(layout.chunk_size);
    for (size_t k = 0; k < n; ++k) WriteObject(mirror_dir, Piece(mf.content, layout.chunk_size, k));
  }
  return loaded;
}

}  // namespace qm::test
