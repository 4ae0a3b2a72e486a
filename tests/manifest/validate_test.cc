/*
 * Checks which manifests Validate accepts, and the exact message when it refuses one. Most of the
 * tests are tables: RunCases takes a fresh manifest from Valid, lets the case alter it and hands
 * it to ExpectVerdict. As the base passes every rule, a verdict comes from the case's own change.
 * Since one error is reported at a time, the order of the rules is part of what is tested, as is
 * the spelling of the names quoted. FirstSameName, SafePath and validHash are also called
 * directly.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "manifest/manifest.h"

namespace qm::manifest {
namespace {

const std::string kHash(64, 'a');
const std::string kHash2(64, 'b');

// The default size of 3 is below the smallest chunk size allowed, so an entry made with defaults
// must list no chunks. The final false is the Once flag.
File MakeFile(std::string path, int64_t size = 3, std::string hash = kHash,
              std::vector<std::string> chunks = {}) {
  return File{std::move(path), size, std::move(hash), std::move(chunks), false};
}

// Many cases alter Files[0] and expect "game.exe" in the message, so the base has to keep this one
// entry. Its chunk size is the smallest allowed, which puts the limit between no chunks and two at
// 65536 bytes.
Manifest Valid() {
  Manifest m;
  m.Format = 1;
  m.ChunkSize = 65536;
  m.Launch = "game.exe";
  m.Files = {MakeFile("game.exe")};
  return m;
}

struct ValidateCase {
  const char* name;
  std::function<void(Manifest&)> change;
  std::string want;  // empty: valid
};

// `m` passes validation when `want` is empty; else it fails with exactly
// `want`, an error of its own that wraps nothing.
void ExpectVerdict(const Manifest& m, const std::string& want) {
  auto st = m.Validate();
  if (want.empty()) {
    EXPECT_TRUE(st.has_value()) << st.error()->Message();
    // There is no error to read after a success, so the checks below must not be reached.
    return;
  }
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error()->Message(), want);
  EXPECT_EQ(st.error()->Unwrap(), nullptr);
}

// Applies each case's change to the valid base and checks the verdict.
void RunCases(const std::vector<ValidateCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so that no change carries over into the next.
    Manifest m = Valid();
    c.change(m);
    ExpectVerdict(m, c.want);
  }
}

// The case of the huge size guards the rounding up of the piece count: INT64_MAX in chunks of
// 65536 (2^16) makes 2^47 = 140737488355328 pieces. Adding 65535 to the size before dividing would
// overflow.
TEST(ValidateTest, RulesAndMessages) {
  const std::vector<ValidateCase> cases = {
      {"the base is valid", [](Manifest&) {}, ""},
      {"format 2", [](Manifest& m) { m.Format = 2; }, "formato de lista 2 não suportado"},
      {"format 0", [](Manifest& m) { m.Format = 0; }, "formato de lista 0 não suportado"},
      {"a redirect needs nothing else",
       [](Manifest& m) {
         // Starting from an empty Manifest leaves chunk size 0 and no launch, both of which would
         // be refused without the redirect.
         m = Manifest();
         m.Format = 1;
         m.Redirect = "r";
       },
       ""},
      {"a redirect with format 2",
       [](Manifest& m) {
         m = Manifest();
         m.Format = 2;
         m.Redirect = "r";
       },
       "formato de lista 2 não suportado"},
      {"a redirect skips later rules",
       [](Manifest& m) {
         m.Redirect = "next.json";
         m.ChunkSize = 1;
         m.Launch = "../x";
       },
       ""},
      {"smallest chunk size", [](Manifest& m) { m.ChunkSize = 65536; }, ""},
      {"largest chunk size", [](Manifest& m) { m.ChunkSize = 268435456; }, ""},
      {"chunk size too small", [](Manifest& m) { m.ChunkSize = 65535; },
       "chunkSize inválido: 65535"},
      {"chunk size too large", [](Manifest& m) { m.ChunkSize = 268435457; },
       "chunkSize inválido: 268435457"},
      {"chunk size missing", [](Manifest& m) { m.ChunkSize = 0; }, "chunkSize inválido: 0"},
      {"launch missing", [](Manifest& m) { m.Launch = ""; }, "launch inválido: \"\""},
      {"launch outside", [](Manifest& m) { m.Launch = "../game"; }, "launch inválido: \"../game\""},
      {"launch quoted with escapes", [](Manifest& m) { m.Launch = "a\t\"b\"\x01ç"; },
       "launch inválido: \"a\\t\\\"b\\\"\\x01ç\""},
      {"launch need not be listed", [](Manifest& m) { m.Launch = "other/app"; }, ""},
      {"empty brask state", [](Manifest& m) { m.BraskState = ""; }, ""},
      {"brask state outside", [](Manifest& m) { m.BraskState = "../state"; },
       "braskState inválido: \"../state\""},
      {"dir with trailing slash",
       [](Manifest& m) {
         m.Dirs = {"logs", "saves/"};
       },
       "pasta inválida: \"saves/\""},
      {"dirs may repeat",
       [](Manifest& m) {
         m.Dirs = {"saves", "saves"};
       },
       ""},
      {"a dir may share a file's name",
       [](Manifest& m) {
         // Neither name clashes, though "GAME.EXE" matches a listed file but for its case: the
         // file-and-folder rule takes its folders from file paths, not from Dirs.
         m.Dirs = {"a", "GAME.EXE"};
         m.Files.push_back(MakeFile("a"));
       },
       ""},
      {"unsafe file path", [](Manifest& m) { m.Files.push_back(MakeFile("a//b")); },
       "caminho inválido: \"a//b\""},
      {"duplicate in another case",
       [](Manifest& m) {
         // The message quotes the later of the two entries, in its own spelling.
         m.Files = {MakeFile("Data/A.txt"), MakeFile("data/a.TXT")};
       },
       "arquivo repetido: \"data/a.TXT\""},
      {"duplicate of a path already in lower case",
       [](Manifest& m) {
         m.Files = {MakeFile("data/a.txt"), MakeFile("x/y"), MakeFile("DATA/A.txt")};
       },
       "arquivo repetido: \"DATA/A.txt\""},
      {"duplicate by the Unicode mapping",
       [](Manifest& m) {
         m.Files = {MakeFile("ÄÖ.txt"), MakeFile("äö.txt")};
       },
       "arquivo repetido: \"äö.txt\""},
      {"upper-case hash", [](Manifest& m) { m.Files[0].SHA256 = std::string(64, 'A'); },
       "hash/tamanho inválido em \"game.exe\""},
      {"63-digit hash", [](Manifest& m) { m.Files[0].SHA256 = std::string(63, 'a'); },
       "hash/tamanho inválido em \"game.exe\""},
      {"65-digit hash", [](Manifest& m) { m.Files[0].SHA256 = std::string(65, 'a'); },
       "hash/tamanho inválido em \"game.exe\""},
      {"non-hex hash", [](Manifest& m) { m.Files[0].SHA256 = std::string(63, 'a') + "g"; },
       "hash/tamanho inválido em \"game.exe\""},
      {"negative size", [](Manifest& m) { m.Files[0].Size = -1; },
       "hash/tamanho inválido em \"game.exe\""},
      {"exactly one chunk size, no chunks", [](Manifest& m) { m.Files[0].Size = 65536; }, ""},
      {"exactly one chunk size, one chunk",
       [](Manifest& m) {
         // Chunks are for files larger than one chunk. At exactly 65536 bytes the file's own hash
         // covers the single piece, so the expected count is 0 and never 1.
         m.Files[0].Size = 65536;
         m.Files[0].Chunks = {kHash};
       },
       "\"game.exe\": 1 pedaços, esperado 0"},
      {"one byte more needs two chunks",
       [](Manifest& m) {
         m.Files[0].Size = 65537;
         m.Files[0].Chunks = {kHash};
       },
       "\"game.exe\": 1 pedaços, esperado 2"},
      {"one byte more with two chunks",
       [](Manifest& m) {
         m.Files[0].Size = 65537;
         m.Files[0].Chunks = {kHash, kHash2};
       },
       ""},
      {"huge size does not overflow the count", [](Manifest& m) { m.Files[0].Size = INT64_MAX; },
       "\"game.exe\": 0 pedaços, esperado 140737488355328"},
      {"bad chunk hash",
       [](Manifest& m) {
         m.Files[0].Size = 65537;
         // Still 64 characters, with one capital in front. The count of two is right for this
         // size, so the check of the chunk hashes is reached.
         m.Files[0].Chunks = {kHash, "B" + kHash2.substr(1)};
       },
       "hash de pedaço inválido em \"game.exe\""},
      {"file and folder",
       [](Manifest& m) {
         m.Files = {MakeFile("data"), MakeFile("data/x")};
       },
       "\"data\" é arquivo e pasta ao mesmo tempo"},
      {"file and folder spelled as the later path",
       [](Manifest& m) {
         // The quoted name is the folder as spelled in the path that uses it, "data", not the file
         // entry "DATA".
         m.Files = {MakeFile("DATA"), MakeFile("data/x")};
       },
       "\"data\" é arquivo e pasta ao mesmo tempo"},
      {"file listed after the folder user",
       [](Manifest& m) {
         // The file comes after the path that needs it as a folder, so the rule cannot work by
         // looking at earlier entries alone.
         m.Files = {MakeFile("x/y"), MakeFile("x")};
       },
       "\"x\" é arquivo e pasta ao mesmo tempo"},
      {"folders from the nearest outwards",
       [](Manifest& m) {
         // Both folders of "a/b/c" are listed as files. The search goes from "a/b" outwards to "a"
         // and stops at the first hit, whatever the order of the entries.
         m.Files = {MakeFile("a/b/c"), MakeFile("a"), MakeFile("A/B")};
       },
       "\"a/b\" é arquivo e pasta ao mesmo tempo"},
      {"non-ASCII folder names keep their spelling",
       [](Manifest& m) {
         m.Files = {MakeFile("Éé/k"), MakeFile("ÉÉ")};
       },
       "\"Éé\" é arquivo e pasta ao mesmo tempo"},
      {"a folder beside one checked before",
       [](Manifest& m) {
         // "a/bc" begins with the same bytes as the folder "a/b" checked before it. Passing over
         // folders already seen must compare whole names between slashes, or this clash would be
         // missed.
         m.Files = {MakeFile("a/b/c"), MakeFile("a/b/d"), MakeFile("a/bc/e"), MakeFile("a/bc")};
       },
       "\"a/bc\" é arquivo e pasta ao mesmo tempo"},
      {"a folder that starts the name of one checked before",
       [](Manifest& m) {
         // The same trap the other way round: "a" is the start of "ab" but is a folder not yet
         // checked.
         m.Files = {MakeFile("ab/x/y"), MakeFile("a/z"), MakeFile("a")};
       },
       "\"a\" é arquivo e pasta ao mesmo tempo"},
      {"unlisted folders are fine",
       [](Manifest& m) {
         m.Files = {MakeFile("a/b/c"), MakeFile("a/b/d"), MakeFile("ab")};
       },
       ""},
  };
  RunCases(cases);
}

// Each case breaks two or more rules at once, and the message shows which is tried first. The
// order is format, chunk size, launch, brask state, dirs, then the files; within an entry it is
// path, repeat, hash and size, chunk count, chunk hashes.
TEST(ValidateTest, FirstFailingRuleIsReported) {
  const std::vector<ValidateCase> cases = {
      {"format before everything",
       [](Manifest& m) {
         m.Format = 3;
         m.ChunkSize = 0;
         m.Launch = "";
       },
       "formato de lista 3 não suportado"},
      {"chunk size before launch",
       [](Manifest& m) {
         m.ChunkSize = 5;
         m.Launch = "";
       },
       "chunkSize inválido: 5"},
      {"launch before brask state",
       [](Manifest& m) {
         m.Launch = "/abs";
         m.BraskState = "/abs";
       },
       "launch inválido: \"/abs\""},
      {"brask state before dirs",
       [](Manifest& m) {
         m.BraskState = "a:b";
         m.Dirs = {"c:d"};
       },
       "braskState inválido: \"a:b\""},
      {"dirs before files",
       [](Manifest& m) {
         m.Dirs = {"ok", "c:d"};
         m.Files.push_back(MakeFile("e:f"));
       },
       "pasta inválida: \"c:d\""},
      {"path before hash in one entry",
       [](Manifest& m) { m.Files.push_back(MakeFile("bad/", -1, "x")); },
       "caminho inválido: \"bad/\""},
      {"duplicate before hash in one entry",
       [](Manifest& m) { m.Files.push_back(MakeFile("GAME.exe", -1)); },
       "arquivo repetido: \"GAME.exe\""},
      {"hash before chunk count",
       [](Manifest& m) {
         m.Files[0].SHA256 = "x";
         m.Files[0].Chunks = {kHash};
       },
       "hash/tamanho inválido em \"game.exe\""},
      {"chunk count before chunk hashes", [](Manifest& m) { m.Files[0].Chunks = {"x"}; },
       "\"game.exe\": 1 pedaços, esperado 0"},
      {"earlier entry first",
       [](Manifest& m) {
         // Rules are applied entry by entry: the bad hash of the first entry wins over the bad
         // path of the second, although paths are checked before hashes within an entry.
         m.Files = {MakeFile("a", 3, "x"), MakeFile("b:c")};
       },
       "hash/tamanho inválido em \"a\""},
      {"file-and-folder only after every entry passed",
       [](Manifest& m) {
         // "d" and "d/x" clash, but that rule waits until all entries have passed on their own, so
         // the negative size of "z" is reported.
         m.Files = {MakeFile("d"), MakeFile("d/x"), MakeFile("z", -1)};
       },
       "hash/tamanho inválido em \"z\""},
  };
  RunCases(cases);
}

// On a Mac, names that differ only in letter case or in the Unicode form of
// the same text (composed "é" or "e" + U+0301) are one file, and a file
// ending in the temporary suffix would be taken for another's download.
TEST(ValidateTest, NamesAsTheMacSeesThem) {
  const std::string e_acute = "\u00e9";        // é as one code point
  const std::string e_plus_acute = "e\u0301";  // é as e + combining acute
  const std::vector<ValidateCase> cases = {
      {"composed, then decomposed",
       [&](Manifest& m) {
         m.Files = {MakeFile("caf" + e_acute + ".txt"), MakeFile("caf" + e_plus_acute + ".txt")};
       },
       "arquivo repetido: \"caf" + e_plus_acute + ".txt\""},
      {"decomposed, then composed in upper case",
       [&](Manifest& m) {
         m.Files = {MakeFile("x/" + e_plus_acute), MakeFile("X/\u00c9")};
       },
       "arquivo repetido: \"X/\u00c9\""},
      {"decomposed before lowered: U+0130 and I + U+0307",
       [](Manifest& m) {
         // U+0130 decomposes to I + U+0307 and is then lowered to i + U+0307, the same key as the
         // second name. Lowering first could lose the dot and miss the repeat.
         m.Files = {MakeFile("\u0130.txt"), MakeFile("i\u0307.txt")};
       },
       "arquivo repetido: \"i\u0307.txt\""},
      {"a singleton decomposition: the angstrom sign",
       [](Manifest& m) {
         // U+212B and U+00C5 both decompose to A + U+030A, so both names get the key a + U+030A.
         m.Files = {MakeFile("\u00c5"), MakeFile("\u212b")};
       },
       "arquivo repetido: \"\u212b\""},
      {"marks in another order that means the same",
       [](Manifest& m) {
         // Canonical order puts the mark below (U+0323) before the one above (U+0301), so the
         // second name is reordered into the first.
         m.Files = {MakeFile("a\u0323\u0301"), MakeFile("a\u0301\u0323")};
       },
       "arquivo repetido: \"a\u0301\u0323\""},
      {"file and folder in two forms",
       [&](Manifest& m) {
         m.Files = {MakeFile("Caf" + e_acute), MakeFile("caf" + e_plus_acute + "/menu.txt")};
       },
       "\"caf" + e_plus_acute + "\" é arquivo e pasta ao mesmo tempo"},
      {"folder in two forms, file listed last",
       [&](Manifest& m) {
         m.Files = {MakeFile("a/" + e_plus_acute + "/b"), MakeFile("A/\u00c9")};
       },
       "\"a/" + e_plus_acute + "\" é arquivo e pasta ao mesmo tempo"},
      {"different letters stay different",
       [&](Manifest& m) {
         // The folder's key is "ae" followed by U+0301, so the file "ae" matches its first bytes
         // but is not the same name. Accents take part in the comparison; they are not dropped.
         m.Files = {MakeFile("e.txt"), MakeFile(e_acute + ".txt"), MakeFile("\u00e8.txt"),
                    MakeFile("a" + e_plus_acute + "/x"), MakeFile("ae")};
       },
       ""},
      {"temporary suffix", [](Manifest& m) { m.Files.push_back(MakeFile("x.qmdl")); },
       "caminho inválido: \"x.qmdl\""},
      {"temporary suffix in capitals",
       [](Manifest& m) { m.Files.push_back(MakeFile("data/Y.QMDL")); },
       "caminho inválido: \"data/Y.QMDL\""},
      {"temporary suffix in mixed case after a non-ASCII name",
       [](Manifest& m) { m.Files.push_back(MakeFile("\u00c9.QmDl")); },
       "caminho inválido: \"\u00c9.QmDl\""},
      {"temporary suffix before the duplicate rule",
       [](Manifest& m) {
         // The two names are also repeats of each other, but the suffix makes the first one an
         // invalid path before any repeat can be seen.
         m.Files = {MakeFile("a.qmdl"), MakeFile("A.QMDL")};
       },
       "caminho inválido: \"a.qmdl\""},
      {"the suffix elsewhere is fine",
       [](Manifest& m) {
         // What counts is the end of the whole file path, dot included. The folder "d.qmdl" passes
         // as well, because no file "d" is listed whose temporary it could be.
         m.Files = {MakeFile("x.qmdl.txt"), MakeFile("qmdl"), MakeFile("d.qmdl/y"),
                    MakeFile("x.qmd"), MakeFile("xqmdl")};
       },
       ""},
      {"a folder listed in dirs may end in the suffix",
       [](Manifest& m) { m.Dirs = {"cache.qmdl"}; }, ""},
      // The folder's record of its release.
      {"the release record",
       [](Manifest& m) { m.Files.push_back(MakeFile(".qminstall-release.json")); },
       "caminho inválido: \".qminstall-release.json\""},
      {"the release record in capitals",
       [](Manifest& m) { m.Files.push_back(MakeFile(".QMInstall-Release.JSON")); },
       "caminho inválido: \".QMInstall-Release.JSON\""},
      {"inside a folder named like the release record",
       [](Manifest& m) { m.Files.push_back(MakeFile(".qminstall-release.json/x")); },
       "caminho inválido: \".qminstall-release.json/x\""},
      {"a folder of dirs named like the release record",
       [](Manifest& m) { m.Dirs = {".Qminstall-release.json"}; },
       "pasta inválida: \".Qminstall-release.json\""},
      {"names beside the release record are fine",
       [](Manifest& m) {
         // The name is reserved in full and at the top of the folder: a longer or shorter name, or
         // the same one deeper down, is free.
         m.Files = {MakeFile(".qminstall-release.json.bak"), MakeFile("x/.qminstall-release.json"),
                    MakeFile(".qminstall-release")};
       },
       ""},
      // A folder where a listed file's temporary file goes.
      {"a file's folder named like another file's temporary",
       [](Manifest& m) {
         // The temporary file of "data/x" is "data/x.qmdl", and one path cannot be both that file
         // and a folder.
         m.Files = {MakeFile("data/x"), MakeFile("data/x.qmdl/y")};
       },
       "\"data/x.qmdl\" tem o nome do arquivo temporário de \"data/x\""},
      {"the same listed before the file, in other letter cases",
       [](Manifest& m) {
         // The nearest folder, "data/X.QmDl/y", is harmless, so the outer ones have to be looked
         // at too. The message quotes the folder as the longer path spells it and the file as it
         // is listed.
         m.Files = {MakeFile("data/X.QmDl/y/z"), MakeFile("Data/x")};
       },
       "\"data/X.QmDl\" tem o nome do arquivo temporário de \"Data/x\""},
      {"a folder of dirs named like a file's temporary",
       [](Manifest& m) {
         // Here Dirs do count, unlike in the file-and-folder rule, which lets a folder of Dirs
         // share a file's name.
         m.Files = {MakeFile("x")};
         m.Dirs = {"saves", "X.qmdl"};
       },
       "\"X.qmdl\" tem o nome do arquivo temporário de \"x\""},
      {"a folder of dirs inside a folder named like a temporary",
       [](Manifest& m) {
         // The folders above an entry of Dirs are checked as well as the entry itself, and the
         // message names the one that clashes.
         m.Files = {MakeFile("x")};
         m.Dirs = {"x.qmdl/sub"};
       },
       "\"x.qmdl\" tem o nome do arquivo temporário de \"x\""},
      {"a folder of dirs named like the patcher state's temporary",
       [](Manifest& m) {
         m.Files = {MakeFile("brask.state")};
         m.BraskState = "brask.state";
         m.Dirs = {"brask.state.qmdl"};
       },
       "\"brask.state.qmdl\" tem o nome do arquivo temporário de \"brask.state\""},
  };
  RunCases(cases);
}

TEST(FirstSameNameTest, NamesBothEntries) {
  const std::vector<File> files = {MakeFile("a"), MakeFile("\u00c9"), MakeFile("B"),
                                   MakeFile("e\u0301"), MakeFile("b")};
  // Entries 1 and 3 share the key e + U+0301. Entries 2 and 4 ("B" and "b") are a repeat too, but
  // they come later in the list, so the first pair is the answer.
  const auto same = FirstSameName(files);
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(*same, (std::pair<size_t, size_t>{1, 3}));
  EXPECT_FALSE(FirstSameName({MakeFile("a"), MakeFile("\u00e1"), MakeFile("a/b")}).has_value());
}

// Many entries are judged in two halves at once; the first failing entry in
// list order is still the one reported, wherever the halves meet.
TEST(ValidateTest, ManyEntriesReportTheFirstFailure) {
  constexpr int kFiles = 20000;
  // Gives 20000 entries, d/f0 to d/f19999, all valid and in one folder. A case then spoils a few
  // by index, low for the early half and high for the late one.
  const auto many = [](Manifest& m) {
    m.Files.clear();
    for (int i = 0; i < kFiles; ++i) m.Files.push_back(MakeFile("d/f" + std::to_string(i)));
    m.Launch = "d/f0";
  };
  const std::vector<ValidateCase> cases = {
      {"all valid", many, ""},
      {"a bad hash late",
       [&](Manifest& m) {
         many(m);
         m.Files[19999].SHA256 = "x";
       },
       "hash/tamanho inválido em \"d/f19999\""},
      {"an early error before a late one",
       [&](Manifest& m) {
         many(m);
         // Both entries are bad and may be found in either order when the halves run together; the
         // lower index has to win.
         m.Files[3].Size = -1;
         m.Files[15000].Path = "d/f:";
       },
       "hash/tamanho inválido em \"d/f3\""},
      {"a path error late after content errors never reached",
       [&](Manifest& m) {
         many(m);
         m.Files[12000].Path = "bad//path";
         m.Files[12001].Chunks = {kHash};
       },
       "caminho inválido: \"bad//path\""},
      {"a repeat across the halves",
       [&](Manifest& m) {
         many(m);
         // Its key is "d/f2", the same as entry 2. Each half is free of repeats by itself, so the
         // two have to be compared with each other.
         m.Files[17000].Path = "D/F2";
       },
       "arquivo repetido: \"D/F2\""},
      {"a repeat in the late half with a non-ASCII key",
       [&](Manifest& m) {
         many(m);
         // Both entries are far down the list and have the key "d/e" + U+0301, which neither path
         // equals as written. The key must therefore be worked out, not taken from the path.
         m.Files[11000].Path = "d/\u00e9";
         m.Files[18000].Path = "D/E\u0301";
       },
       "arquivo repetido: \"D/E\u0301\""},
      {"a file that is a folder of an entry in the other half",
       [&](Manifest& m) {
         many(m);
         // The folder "d/f5" is the file at index 5, so folders used in one half must be looked up
         // among the files of both.
         m.Files[16000].Path = "d/f5/x";
       },
       "\"d/f5\" é arquivo e pasta ao mesmo tempo"},
  };
  RunCases(cases);
}

struct SafePathCase {
  std::string path;
  bool safe;
};

// Device names are refused in any letter case, in any part of the path and with anything after the
// first dot, as in "data/nul.tar.gz"; "com0", "lpt10" and "console" are ordinary names. A part may
// start with a space but not end in a space or a dot. Bytes below 0x20 are refused, while 0x7f and
// bytes that are not UTF-8 pass. The entry with a NUL gives its length of 3, since a plain literal
// would end at "a" and be accepted.
TEST(SafePathTest, Table) {
  const std::vector<SafePathCase> cases = {
      {"game.exe", true},  {"data/world.pak", true},
      {"", false},         {"a\\b", false},
      {"a:b", false},      {"a*b", false},
      {"a?b", false},      {"a\"b", false},
      {"a<b", false},      {"a>b", false},
      {"a|b", false},      {std::string("a\0b", 3), false},
      {"/a", false},       {"a//b", false},
      {"a/./b", false},    {"./a", false},
      {"a/b/", false},     {"a/../b", false},
      {"a/..", false},     {"..", false},
      {"../a", false},     {".", false},
      {"Con.txt", false},  {"aux", false},
      {"LPT9.dat", false}, {"data/nul.tar.gz", false},
      {"a/com1/b", false}, {"PRN", false},
      {"com0", true},      {"con_", true},
      {"console", true},   {"lpt10", true},
      {"con ", false},     {"a/b.", false},
      {"a/b ", false},     {" a/b", true},
      {"a/ b", true},      {"a\tb", false},
      {"a\nb", false},     {"a\x1f", false},
      {"a\x7f", true},     {"ação/é.txt", true},
      {"a..b", true},      {".hidden", true},
      {"..x", true},       {"\xff\xfe", true},
      {"a/\xc3", true},    {"UPPER/Mixed.TXT", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SafePath(c.path), c.safe) << '"' << c.path << '"';
  }
}

TEST(ValidHashTest, ExactlySixtyFourLowerHexDigits) {
  EXPECT_TRUE(validHash("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"));
  EXPECT_FALSE(validHash("0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef"));
  EXPECT_FALSE(validHash(std::string(63, 'a')));
  EXPECT_FALSE(validHash(std::string(65, 'a')));
  EXPECT_FALSE(validHash(""));
  EXPECT_FALSE(validHash(std::string(63, 'a') + " "));
  // Every byte value in every position: exactly 0-9 and a-f pass.
  for (size_t at : {0, 15, 16, 31, 40, 63}) {
    for (int c = 0; c < 256; ++c) {
      std::string h(64, '7');
      h[at] = static_cast<char>(c);
      // `c` is compared as an int from 0 to 255. Taken from the string as a char, values from 128
      // up could be negative.
      const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
      EXPECT_EQ(validHash(h), hex) << "byte " << c << " at " << at;
    }
  }
}

// A path of a million folders is checked in one pass over it: looking each
// of its folders up afresh takes time in the square of its length, hours for
// a manifest near the 32 MiB limit (this test would then outlast the test
// runner's time-out).
TEST(ValidateTest, DeepPathsAreCheckedInOnePass) {
  // The capital makes the key differ from the path, so two million bytes have to be lowered before
  // anything can be compared.
  std::string deep = "A";
  for (int i = 0; i < 1'000'000; ++i) deep += "/a";
  // A second deep path that parts from `deep` half-way down.
  const std::string side = deep.substr(0, deep.rfind('/', deep.size() / 2)) + "/b";
  // `deep` has 1,000,001 names, and `side` shares the first 500,000 of them before its own "b". In
  // the third case both "A/a" and "A/a/a/a" are folders of the deep path and also files; the one
  // nearest the file is reported. In the last, the clash lies on the first folder past the shared
  // part, so passing over what was checked before must stop exactly there.
  const struct {
    const char* name;
    std::vector<File> files;
    std::string want;  // empty: valid
  } cases[] = {
      {"a deep path alone", {MakeFile(deep + "/f")}, ""},
      {"deep paths parting half-way", {MakeFile(deep + "/f"), MakeFile(side + deep.substr(1))}, ""},
      {"the nearest of two folders that are files",
       {MakeFile(deep + "/f"), MakeFile("a/a"), MakeFile("a/a/a/a")},
       "\"A/a/a/a\" é arquivo e pasta ao mesmo tempo"},
      {"a file as deep as a folder past the part checked before",
       {MakeFile(deep + "/f"), MakeFile(side + "/x"), MakeFile(side)},
       "\"" + side + "\" é arquivo e pasta ao mesmo tempo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Manifest m = Valid();
    // The launch path "game.exe" is no longer in the list, which is allowed.
    m.Files = c.files;
    ExpectVerdict(m, c.want);
  }
}

}  // namespace
}  // namespace qm::manifest
