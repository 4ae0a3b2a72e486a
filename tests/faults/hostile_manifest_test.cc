// Manifests that a compromised publisher could sign: paths that leave the
// folder or that Windows cannot hold, sizes at the edge of 64 bits, wrong
// piece counts, piece sizes at and beyond their bounds, a huge number of
// files and pieces. Each is signed with the accepted key, so only the
// command's own rules stand between it and the disk.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <limits>
#include <regex>

#include "platform/crypto.h"
#include "tests/support/e2e/fixture.h"

namespace qm::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

struct Hostile {
  std::string name;
  std::function<void(manifest::Manifest&)> edit;
  std::string refusal;  // the error's text
};

manifest::File& FileNamed(manifest::Manifest& m, std::string_view path) {
  for (manifest::File& f : m.Files) {
    if (f.Path == path) return f;
  }
  throw std::runtime_error("no file " + std::string(path));
}

// The entry of readme.txt renamed to `path`.
Hostile Renamed(std::string name, std::string path, std::string refusal) {
  return {std::move(name),
          [path](manifest::Manifest& m) { FileNamed(m, "readme.txt").Path = path; },
          std::move(refusal)};
}

// A copy of the entry of data/empty.dat added at `path`.
Hostile AddedAs(std::string name, std::string path, std::string refusal) {
  return {std::move(name),
          [path](manifest::Manifest& m) {
            manifest::File f = FileNamed(m, "data/empty.dat");
            f.Path = path;
            m.Files.push_back(f);
          },
          std::move(refusal)};
}

std::vector<Hostile> HostileManifests() {
  return {
      Renamed("DotDot", "../escape.txt", R"(caminho inválido: "../escape.txt")"),
      Renamed("Absolute", "/tmp/escape.txt", R"(caminho inválido: "/tmp/escape.txt")"),
      Renamed("Backslashes", R"(data\..\..\escape.txt)",
              R"(caminho inválido: "data\\..\\..\\escape.txt")"),
      Renamed("DriveLetter", "C:/Windows/escape.dll",
              R"(caminho inválido: "C:/Windows/escape.dll")"),
      Renamed("DeviceName", "data/NUL.txt", R"(caminho inválido: "data/NUL.txt")"),
      Renamed("DeviceFolder", "lpt1/x.bin", R"(caminho inválido: "lpt1/x.bin")"),
      Renamed("ParentInside", "data/../../escape.txt",
              R"(caminho inválido: "data/../../escape.txt")"),
      Renamed("DotPart", "data/./x", R"(caminho inválido: "data/./x")"),
      Renamed("EmptyPart", "data//x", R"(caminho inválido: "data//x")"),
      Renamed("TrailingSlash", "data/x/", R"(caminho inválido: "data/x/")"),
      Renamed("TrailingDot", "readme.txt.", R"(caminho inválido: "readme.txt.")"),
      Renamed("ControlCharacter", "evil\x01name", R"(caminho inválido: "evil\x01name")"),
      {"FolderOutside", [](manifest::Manifest& m) { m.Dirs.push_back("../outside"); },
       R"(pasta inválida: "../outside")"},
      {"StateOutside", [](manifest::Manifest& m) { m.BraskState = "../brask.state"; },
       R"(braskState inválido: "../brask.state")"},
      {"LaunchOutside", [](manifest::Manifest& m) { m.Launch = "../../bin/sh"; },
       R"(launch inválido: "../../bin/sh")"},
      AddedAs("FileAndFolder", "readme.txt/inside",
              R"("readme.txt" é arquivo e pasta ao mesmo tempo)"),
      AddedAs("SameNameOtherCase", "README.TXT", R"(arquivo repetido: "README.TXT")"),
      // Sizes: the piece count is checked by arithmetic alone, so a size
      // that would need 1.4e14 pieces is refused without making them.
      {"SizeAtTheLimit", [](manifest::Manifest& m) { m.Files[0].Size = kMax; },
       R"("config/user.cfg": 0 pedaços, esperado 140737488355328)"},
      {"SizeAtTheLimitLargestPieces",
       [](manifest::Manifest& m) {
         m.ChunkSize = 256 << 20;
         m.Files[0].Size = kMax;
       },
       R"("config/user.cfg": 0 pedaços, esperado 34359738368)"},
      {"NegativeSize", [](manifest::Manifest& m) { m.Files[0].Size = -1; },
       R"(hash/tamanho inválido em "config/user.cfg")"},
      {"LowestSize",
       [](manifest::Manifest& m) { m.Files[0].Size = std::numeric_limits<int64_t>::min(); },
       R"(hash/tamanho inválido em "config/user.cfg")"},
      {"OnePieceTooFew",
       [](manifest::Manifest& m) { FileNamed(m, "data/big.pak").Chunks.pop_back(); },
       R"("data/big.pak": 6 pedaços, esperado 7)"},
      {"OnePieceTooMany",
       [](manifest::Manifest& m) {
         auto& chunks = FileNamed(m, "data/big.pak").Chunks;
         chunks.push_back(chunks.front());
       },
       R"("data/big.pak": 8 pedaços, esperado 7)"},
      {"PieceHashUpperCase",
       [](manifest::Manifest& m) {
         std::string& h = FileNamed(m, "data/big.pak").Chunks[3];
         for (char& c : h) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       },
       R"(hash de pedaço inválido em "data/big.pak")"},
      {"PiecesBelowTheBound", [](manifest::Manifest& m) { m.ChunkSize = 65535; },
       "chunkSize inválido: 65535"},
      {"PiecesAboveTheBound", [](manifest::Manifest& m) { m.ChunkSize = (256 << 20) + 1; },
       "chunkSize inválido: 268435457"},
      {"PiecesOfTheLargestSize", [](manifest::Manifest& m) { m.ChunkSize = kMax; },
       "chunkSize inválido: 9223372036854775807"},
  };
}

class HostileManifest : public EndToEnd {
 protected:
  void SetUp() override { ServeOn(1); }
  // Serves `m`, signed with the accepted key, as the manifest.
  void Serve(manifest::Manifest m) {
    m.Mirrors = MirrorURLs();
    WriteFileText(mirror_.path() / "manifest.json", game_.Sign(m));
  }
};

class Refused : public HostileManifest, public ::testing::WithParamInterface<Hostile> {};

TEST_P(Refused, BeforeAnythingIsWritten) {
  manifest::Manifest m = game_.manifest();
  GetParam().edit(m);
  Serve(m);
  CliResult r = RunCli(Args());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  FailureLine line;
  EXPECT_TRUE(EndsWithFailure(r.err, "Algo deu errado", &line));
  EXPECT_EQ(line.text, GetParam().refusal);
  EXPECT_TRUE(fs::is_empty(work_));  // no folder, nothing beside it
  EXPECT_TRUE(ObjectRequests(0).empty());
}

INSTANTIATE_TEST_SUITE_P(Manifest, Refused, ::testing::ValuesIn(HostileManifests()),
                         [](const auto& info) { return info.param.name; });

TEST_F(HostileManifest, PieceSizesAtTheirBoundsInstall) {
  for (int64_t chunk : {int64_t{64} << 10, int64_t{256} << 20}) {
    SCOPED_TRACE(chunk);
    test::MirrorSpec layout = Game::DefaultSpec();
    layout.chunk_size = chunk;
    game_ = Game(layout);
    game_.Publish(mirror_.path(), MirrorURLs());
    fs::remove_all(dir_);
    ExpectComplete(RunCli(Args()));
  }
}

TEST_F(HostileManifest, HugeSizesAndCountsAreSummedExactly) {
  // 30,000 one-byte files and one file of 100,000 pieces of 256 MiB: a
  // 10 MB manifest for 25,000 GB, refused by the free-space rule with the
  // exact sum.
  manifest::Manifest m = game_.manifest();
  m.ChunkSize = 256 << 20;
  m.BraskState.clear();
  m.Dirs.clear();
  m.Files.clear();
  const std::string one_byte = plat::Sha256Hex("x");
  for (int i = 0; i < 30000; ++i) {
    m.Files.push_back({"many/f" + std::to_string(i) + ".bin", 1, one_byte, {}, false});
  }
  manifest::File huge{
      "huge.pak", int64_t{100000} * m.ChunkSize, plat::Sha256Hex("huge"), {}, false};
  for (int k = 0; k < 100000; ++k) huge.Chunks.push_back(plat::Sha256Hex(std::to_string(k)));
  m.Files.push_back(std::move(huge));
  m.Launch = "huge.pak";
  Serve(m);
  const int64_t total = 30000 + int64_t{100000} * (256 << 20);

  CliResult r = RunCli(Args());
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.starts_with("versão " + m.Version + ", 30001 arquivos, 25000 GB, espelhos [" +
                                MirrorURLs()[0] + "]\n"))
      << r.out;
  FailureLine line;
  ASSERT_TRUE(EndsWithFailure(r.err, "Espaço insuficiente no disco", &line));
  std::smatch free;
  const std::string need = std::to_string(total + (64 << 20));
  ASSERT_TRUE(std::regex_match(
      line.text, free, std::regex("espaço insuficiente: precisa " + need + ", livre (\\d+)")))
      << line.text;
  // What is missing depends on this machine's disk: far above 100 GiB, it
  // is shown in whole gigabytes, the nearest to the bytes missing.
  std::smatch missing;
  ASSERT_TRUE(std::regex_match(
      line.advice, missing,
      std::regex("Faltam (\\d+) GB\\. Libere espaço ou escolha uma pasta em outro disco\\.")))
      << line.advice;
  const int64_t short_by = total + (64 << 20) - std::stoll(free[1]);
  const int64_t shown = std::stoll(missing[1]) << 30;
  EXPECT_LE(shown - (int64_t{1} << 29), short_by) << line.advice;
  EXPECT_GT(shown + (int64_t{1} << 29), short_by) << line.advice;
  EXPECT_TRUE(ObjectRequests(0).empty());
}

TEST_F(HostileManifest, PathThroughALocalFileFails) {
  WriteFileText(dir_ / "data", "a file where the manifest has a folder\n");
  CliResult r = RunCli(Args());
  EXPECT_EQ(r.status, 1);
  FailureLine line;
  EXPECT_TRUE(EndsWithFailure(r.err, "Algo deu errado", &line));
  EXPECT_THAT(line.text, HasSubstr((dir_ / "data").string() + "/"));
  EXPECT_THAT(line.text, HasSubstr("not a directory"));
  EXPECT_EQ(ReadFileText(dir_ / "data"), "a file where the manifest has a folder\n");
  EXPECT_TRUE(ObjectRequests(0).empty());
}

TEST_F(HostileManifest, LinkTheFolderOwnerMadeIsFollowed) {
  // The manifest cannot make links; a link that the folder's owner put
  // there (a data folder on another disk) is used as the owner meant it.
  fs::create_directories(dir_);
  fs::create_directories(work_ / "other-disk");
  fs::create_directory_symlink(work_ / "other-disk", dir_ / "data");
  CliResult r = RunCli(Args());
  EXPECT_EQ(r.status, 0) << r.err;
  FolderContents want;
  for (const auto& [path, content] : game_.Expected().files) {
    if (path.starts_with("data/")) want.files[path.substr(5)] = content;
  }
  EXPECT_EQ(ReadFolder(work_ / "other-disk"), want);
  EXPECT_TRUE(fs::is_symlink(dir_ / "data"));
}

TEST_F(HostileManifest, HugeParallelCountIsBounded) {
  // A manifest may ask for any number of simultaneous downloads. Run as an
  // unprivileged user allowed a few hundred threads, the command must
  // still finish instead of dying when the system refuses a thread.
  if (!RunsAsRoot()) GTEST_SKIP() << "needs root to run the command as nobody with a thread limit";
  manifest::Manifest m = game_.manifest();
  m.Parallel = 1000000000;
  Serve(m);
  fs::permissions(work_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
  fs::create_directories(dir_);
  ASSERT_EQ(::chown(dir_.c_str(), 65534, 65534), 0);
  CliOptions opts;
  opts.as_nobody = true;
  opts.max_processes = 300;
  CliResult r = RunCli(Args(), opts);
  EXPECT_EQ(r.signal, 0) << r.err;
  ExpectComplete(r);
}

}  // namespace
}  // namespace qm::test
