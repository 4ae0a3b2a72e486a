// A mirror and its manifest built from files held in memory, for tests of
// the install engine.
//
//   MirrorSpec layout;
//   layout.files = {{"data/a.bin", Bytes(200000, 1)}, {"readme.txt", "hi"}};
//   fetch::Loaded loaded = BuildMirror(layout, dir / "mirror");
//   FaultServer server(dir / "mirror");
//   loaded.Mirrors = {server.URL("/")};
//
// BuildMirror computes every hash and chunk list, so the manifest passes
// validation, and writes each object to <mirror>/objects/xx/HASH. The whole
// file of the patcher state (BraskState) is written under its whole-file hash
// too, as the state reset fetches it that way. Mirrors is left empty: the
// test knows its servers' addresses.
#ifndef QM_TESTS_SUPPORT_MIRROR_FIXTURE_H_
#define QM_TESTS_SUPPORT_MIRROR_FIXTURE_H_

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/fetch/fetch.h"
#include "manifest/manifest.h"

namespace qm::test {

struct MirrorFile {
  std::string path;     // manifest path
  std::string content;  // the file's bytes
  bool once = false;
  bool exec = false;
};

struct MirrorSpec {
  std::vector<MirrorFile> files;  // manifest order
  int64_t chunk_size = 65536;     // the smallest a valid manifest allows
  std::string brask_state;        // manifest path of the patcher state, or empty
  std::vector<std::string> dirs;
  int64_t parallel = 0;
};

// The manifest of `layout`, with every object written under `mirror_dir`.
fetch::Loaded BuildMirror(const MirrorSpec& layout, const std::filesystem::path& mirror_dir);

// The manifest of `layout` alone; nothing is written.
manifest::Manifest BuildManifest(const MirrorSpec& layout);

// `n` bytes of a repeatable pattern that differs with `seed`, so that no two
// chunks of one file, or of files with different seeds, are alike.
std::string Bytes(size_t n, uint32_t seed);

}  // namespace qm::test

#endif  // QM_TESTS_SUPPORT_MIRROR_FIXTURE_H_
