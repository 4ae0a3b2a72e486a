/*
 * Feeds JSON texts to Parse and checks the Manifest that comes back, then tests the lookups that
 * work on a finished Manifest. Parse can fail in two ways, told apart by the error's cause: a
 * decoding failure puts a fixed prefix before the decoder's error and wraps it, while a refusal by
 * validation comes back bare. Many JSON cases start from Body, whose text passes both steps by
 * default, so what a case adds decides its outcome. The lookup tests fill a Manifest by hand and
 * go through neither step.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "manifest/manifest.h"
#include "platform/crypto.h"

namespace qm::manifest {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

// SHA-256 of the three bytes "abc" and, below it, of empty input. Nothing here hashes any content;
// the tests need two different, well-formed digests.
const std::string kAbcHash = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
const std::string kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// A valid body with `extra` members spliced in after the required ones.
std::string Body(const std::string& extra = "",
                 const std::string& files = R"([{"path":"game.exe","size":3,"sha256":")" +
                                            kAbcHash + R"("}])") {
  // `extra` has to begin with a comma, as it is pasted between the file list and the closing
  // brace. Coming last, a member repeated in it, such as "version", is the later one and overrides
  // the value given here. A `files` argument instead takes the place of the default list, so the
  // text still has one "files" member.
  return R"({"format":1,"product":"Q","version":"1.2","created":"today","mirrors":["m/"],)"
         R"("chunkSize":65536,"launch":"game.exe","files":)" +
         files + extra + "}";
}

// `check` is called once Parse has succeeded, so it may read fields at once. An ASSERT_ macro that
// fails inside it leaves the lambda, not the test.
struct ParseOk {
  const char* name;
  std::string body;
  std::function<void(const Manifest&)> check;
};

TEST(ParseTest, LenientReading) {
  const std::vector<ParseOk> cases = {
      {"missing files gives no files", R"({"format":1,"chunkSize":65536,"launch":"a"})",
       [](const Manifest& m) {
         EXPECT_TRUE(m.Files.empty());
         EXPECT_EQ(m.TotalSize(), 0);
       }},
      {"names differing in case fill the same fields",
       R"({"FORMAT":1,"ChunkSize":65536,"LAUNCH":"a","Files":[{"PATH":"a","Size":3,"SHA256":")" +
           kAbcHash + R"(","ONCE":true}],"minINSTALLER":"2.0"})",
       [](const Manifest& m) {
         ASSERT_EQ(m.Files.size(), 1u);
         EXPECT_EQ(m.Files[0].Path, "a");
         EXPECT_EQ(m.Files[0].Size, 3);
         EXPECT_TRUE(m.Files[0].Once);
         EXPECT_EQ(m.MinInstaller, "2.0");
       }},
      {"escaped names and Unicode folding: U+017F is s, U+212A is k",
       Body(R"(,"ver\u017Fion":"9","files":[{"path":"a","size":3,"sha256":")" + kAbcHash +
            R"(","chun\u212As":null}])"),
       [](const Manifest& m) {
         EXPECT_EQ(m.Version, "9");
         // One entry, not two: the second list took the place of Body's, and the path "a" instead
         // of "game.exe" shows which of them stayed.
         ASSERT_EQ(m.Files.size(), 1u);
         EXPECT_EQ(m.Files[0].Path, "a");
       }},
      {"U+0130 lower-cases to i but does not fold to it", Body(R"(,"m\u0130rrors":["x/"])"),
       [](const Manifest& m) { EXPECT_THAT(m.Mirrors, ElementsAre("m/")); }},
      {"unknown members are ignored",
       Body(R"(,"comment":{"nested":[1,2.5,"x",null]},"extra":-1.5e3)"),
       [](const Manifest& m) { EXPECT_EQ(m.Version, "1.2"); }},
      {"the later of repeated members wins, whatever its case",
       Body(R"(,"version":"a","VERSION":"b")"),
       [](const Manifest& m) { EXPECT_EQ(m.Version, "b"); }},
      {"a repeated list replaces the earlier one",
       Body(R"(,"mirrors":["a/","b/"],"Mirrors":["c/"])"),
       [](const Manifest& m) { EXPECT_THAT(m.Mirrors, ElementsAre("c/")); }},
      {"null leaves a text and empties a list", Body(R"(,"version":null,"mirrors":null)"),
       [](const Manifest& m) {
         EXPECT_EQ(m.Version, "1.2");
         EXPECT_TRUE(m.Mirrors.empty());
       }},
      {"null members keep their empty values", Body(R"(,"redirect":null,"parallel":null)"),
       [](const Manifest& m) {
         EXPECT_EQ(m.Redirect, "");
         EXPECT_EQ(m.Parallel, 0);
       }},
      {"integers span the signed 64-bit range, -0 is 0",
       Body(R"(,"braskLastId":-9223372036854775808,"parallel":9223372036854775807)",
            R"([{"path":"e","size":-0,"sha256":")" + kEmptyHash + R"("}])"),
       [](const Manifest& m) {
         // These are -2^63 and 2^63-1. A double cannot hold the second exactly, so reading numbers
         // through one would break this case.
         EXPECT_EQ(m.BraskLastID, INT64_MIN);
         EXPECT_EQ(m.Parallel, INT64_MAX);
         ASSERT_EQ(m.Files.size(), 1u);
         EXPECT_EQ(m.Files[0].Size, 0);
       }},
      {"every field",
       Body(R"(,"minInstaller":"1.1","installerUrl":"u","shortcutName":"S",)"
            R"("braskState":"game.exe","braskLastId":7,"parallel":3,"dirs":["d"])"),
       [](const Manifest& m) {
         EXPECT_EQ(m.Format, 1);
         EXPECT_EQ(m.Product, "Q");
         EXPECT_EQ(m.Created, "today");
         EXPECT_EQ(m.InstallerURL, "u");
         EXPECT_EQ(m.ShortcutName, "S");
         EXPECT_EQ(m.BraskState, "game.exe");
         EXPECT_EQ(m.BraskLastID, 7);
         EXPECT_EQ(m.Parallel, 3);
         EXPECT_THAT(m.Dirs, ElementsAre("d"));
         // The entry is Body's own, since this case adds no second "files".
         EXPECT_EQ(m.Files[0].SHA256, kAbcHash);
       }},
      {"white space around the value", "  \n" + Body() + "\t\r\n ",
       [](const Manifest& m) { EXPECT_EQ(m.Files.size(), 1u); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = Parse(c.body);
    ASSERT_TRUE(m.has_value()) << m.error()->Message();
    c.check(*m);
  }
}

struct ParseBad {
  const char* name;
  std::string body;
};

// Some bodies, such as "once as string", also lack a hash, yet the decoding error is the one
// expected: validation comes after decoding. Whole values written as 1.0 or 1e2 are refused too,
// as an integer may have neither fraction nor exponent. 9223372036854775808 is one more than
// INT64_MAX.
TEST(ParseTest, DecodingErrorsKeepTheDecoderErrorAsCause) {
  const std::vector<ParseBad> cases = {
      {"format as string", Body(R"(,"format":"1")")},
      {"size with fraction", Body("", R"([{"path":"a","size":1.5,"sha256":")" + kAbcHash + "\"}]")},
      {"size 1.0", Body("", R"([{"path":"a","size":1.0,"sha256":")" + kAbcHash + "\"}]")},
      {"size with exponent", Body("", R"([{"path":"a","size":1e2,"sha256":")" + kAbcHash + "\"}]")},
      {"integer above int64", Body(R"(,"parallel":9223372036854775808)")},
      {"integer beyond 64 bits", Body(R"(,"parallel":100000000000000000000)")},
      {"once as string", Body("", R"([{"path":"a","size":3,"once":"true"}])")},
      {"text as number", Body(R"(,"version":12)")},
      {"list as text", Body(R"(,"mirrors":"m/")")},
      {"list entry as number", Body(R"(,"dirs":["a",1])")},
      {"files as object", Body(R"(,"files":{})")},
      {"file entry as number", Body(R"(,"files":[1])")},
      {"chunk as bool", Body("", R"([{"path":"a","size":3,"chunks":[true]}])")},
      {"wrong type in a later duplicate", Body(R"(,"launch":false)")},
      {"top-level array", "[]"},
      {"top-level string", "\"x\""},
      {"cut short", R"({"format":1,)"},
      {"not JSON", "format=1"},
      {"empty", ""},
      {"second value after the first", Body() + " {}"},
      {"invalid UTF-8 in a string", Body(",\"comment\":\"\xff\"")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = Parse(c.body);
    ASSERT_FALSE(m.has_value());
    const plat::Error& err = m.error();
    // Fatal on purpose, because the lines below read through the cause.
    ASSERT_NE(err->Unwrap(), nullptr);
    EXPECT_EQ(err->Message(), "lista de arquivos ilegível: " + err->Unwrap()->Message());
    EXPECT_FALSE(err->Unwrap()->Message().empty());
  }
}

TEST(ParseTest, ValidationErrorsComeBackUnwrapped) {
  // A bare null decodes without error and leaves the Manifest at its empty values. Format is then
  // 0, which the format rule refuses, so the failure is one of validation.
  auto null_body = Parse("null");
  ASSERT_FALSE(null_body.has_value());
  EXPECT_EQ(null_body.error()->Message(), "formato de lista 0 não suportado");
  EXPECT_EQ(null_body.error()->Unwrap(), nullptr);

  // A null entry of "files" is an empty entry, which validation refuses.
  auto null_file = Parse(Body(R"(,"files":[null])"));
  ASSERT_FALSE(null_file.has_value());
  EXPECT_EQ(null_file.error()->Message(), "caminho inválido: \"\"");
}

// The message gives the member's standard name, not the input's spelling: "SIZE" is reported as
// size. List positions count from zero, so the third mirror is mirrors[2].
TEST(ParseTest, TypeErrorNamesTheMember) {
  struct Case {
    std::string body;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {Body("",
            R"([{"path":"a","size":3,"sha256":")" + kAbcHash + R"("},{"path":"b","SIZE":1.5}])"),
       "lista de arquivos ilegível: files[1].size: esperado número inteiro"},
      {Body(R"(,"FORMAT":"1")"), "lista de arquivos ilegível: format: esperado número inteiro"},
      {Body(R"(,"mirrors":["a/","b/",3])"),
       "lista de arquivos ilegível: mirrors[2]: esperado texto"},
      {Body("", R"([{"path":"a","chunks":["x",false]}])"),
       "lista de arquivos ilegível: files[0].chunks[1]: esperado texto"},
  };
  for (const Case& c : cases) {
    auto m = Parse(c.body);
    ASSERT_FALSE(m.has_value()) << c.body;
    EXPECT_THAT(m.error()->Message(), StartsWith(c.prefix)) << c.body;
  }
}

// Each wanted Object reads as hash, offset in the file, length.
struct ObjectsCase {
  const char* name;
  int64_t size;
  std::vector<std::string> chunks;
  std::vector<Object> want;
};

// A file no larger than one chunk is a single object under its own hash, even when empty. Above
// that, each chunk hash names one piece and the last takes the rest: 300000 bytes in chunks of
// 131072 give offsets 0, 131072 and 262144, and 300000 - 262144 = 37856 bytes remain.
TEST(ObjectsTest, PiecesFollowTheChunkSize) {
  const std::string h1(64, '1'), h2(64, '2'), h3(64, '3');
  const std::vector<ObjectsCase> cases = {
      {"empty file", 0, {}, {{kEmptyHash, 0, 0}}},
      {"exactly one chunk", 131072, {}, {{kEmptyHash, 0, 131072}}},
      {"one byte more", 131073, {h1, h2}, {{h1, 0, 131072}, {h2, 131072, 1}}},
      {"three pieces",
       300000,
       {h1, h2, h3},
       {{h1, 0, 131072}, {h2, 131072, 131072}, {h3, 262144, 37856}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Manifest m;
    m.ChunkSize = 131072;
    m.Files.push_back(File{"x", c.size, kEmptyHash, c.chunks, false});
    // A second file shows that Objects goes by the index it is given and that TotalSize adds up
    // both files.
    m.Files.push_back(File{"y", 5, kAbcHash, {}, false});
    EXPECT_EQ(m.Objects(0), c.want);
    EXPECT_EQ(m.Objects(1), (std::vector<Object>{{kAbcHash, 0, 5}}));
    EXPECT_EQ(m.TotalSize(), c.size + 5);
  }
}

TEST(ObjectPathTest, FirstTwoDigitsNameTheFolder) {
  EXPECT_EQ(ObjectPath("00" + std::string(62, 'a')), "objects/00/00" + std::string(62, 'a'));
  EXPECT_EQ(ObjectPath(kAbcHash), "objects/ba/" + kAbcHash);
  // The length is not checked: two digits are enough to form the folder, and the whole text is
  // then repeated as the name.
  EXPECT_EQ(ObjectPath("3f"), "objects/3f/3f");
}

// The state file is found by its exact path; of two entries with that path
// (which Validate refuses) the later one counts.
TEST(BraskStateFileTest, TheLastEntryWithTheNamedPath) {
  Manifest m;
  m.Files = {File{"state.dat", 1, kEmptyHash, {}, false},
             File{"State.dat", 2, kEmptyHash, {}, false},
             File{"state.dat", 3, kEmptyHash, {}, false}};
  EXPECT_EQ(m.BraskStateFile(), nullptr) << "no state file named";
  m.BraskState = "state.dat";
  // Compares addresses: the result points into m.Files, so changing that vector can leave it
  // dangling.
  EXPECT_EQ(m.BraskStateFile(), &m.Files[2]);
  m.BraskState = "STATE.DAT";
  EXPECT_EQ(m.BraskStateFile(), nullptr) << "letter case counts here";
}

}  // namespace
}  // namespace qm::manifest
