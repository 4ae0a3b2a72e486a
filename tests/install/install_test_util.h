// Small helpers shared by the install engine's tests: options around a
// fixture's manifest and a mirror served next to the installation folder
// (files are read and written with tests/support/folder_contents.h).
#ifndef QM_TESTS_INSTALL_INSTALL_TEST_UTIL_H_
#define QM_TESTS_INSTALL_INSTALL_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "core/install/install.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fault_server.h"
#include "tests/support/folder_contents.h"
#include "tests/support/mirror_fixture.h"
#include "tests/support/served_dir.h"

namespace qm::install::test_util {

// The piece size of the layouts that these tests build.
inline constexpr int64_t kChunk = 65536;

// Waits (10 s at most, then fails the test) until `clock` has recorded `n`
// pauses and a thread is blocked on it again.
inline void WaitForPause(test::FakeClock& clock, size_t n) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (clock.Pauses().size() < n || clock.Waiters() < 1) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "no pause " << n;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

inline bool Exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

// Open descriptors of this process that lead into `dir`.
inline int OpenFdsUnder(const std::filesystem::path& dir) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_ec;
    std::filesystem::path to = std::filesystem::read_symlink(e.path(), link_ec);
    if (!link_ec && to.string().starts_with(dir.string())) ++n;
  }
  return n;
}

// The manifest of `layout` without a mirror, for tests that fetch nothing.
inline fetch::Loaded LoadedOf(const test::MirrorSpec& layout) {
  fetch::Loaded loaded;
  loaded.M = test::BuildManifest(layout);
  loaded.Mirrors = {"http://127.0.0.1:9/"};
  return loaded;
}

// Options for installing `loaded` into `dir`, with a client of their own.
inline Options OptionsFor(fetch::Loaded loaded, const std::filesystem::path& dir) {
  Options opts;
  opts.Dir = dir.string();
  opts.Loaded = std::make_shared<const fetch::Loaded>(std::move(loaded));
  return opts;
}

// The mirror of `layout` served over HTTP from a fresh folder, a manifest
// that lists that one mirror, and an installation folder in the same
// folder (`game`, not yet made).
struct ServedGame {
  test::ServedDir root;
  test::MirrorSpec layout;
  fetch::Loaded loaded;
  std::unique_ptr<test::FaultServer> server;
  std::filesystem::path game;

  explicit ServedGame(test::MirrorSpec s, const std::filesystem::path& gameRel = "game")
      : layout(std::move(s)) {
    loaded = test::BuildMirror(layout, root.path() / "mirror");
    server = std::make_unique<test::FaultServer>(root.path() / "mirror");
    loaded.Mirrors = {server->URL("/")};
    game = root.path() / gameRel;
  }

  // Puts every manifest file in the folder as the mirror has it.
  void InstallAllLocally() const {
    for (const auto& f : layout.files) test::WriteFileText(game / f.path, f.content);
  }
};

}  // namespace qm::install::test_util

#endif  // QM_TESTS_INSTALL_INSTALL_TEST_UTIL_H_
