// The command's arguments and the failures before any file is touched.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "tests/support/e2e/fixture.h"

namespace qm::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

// The build-time defaults this file's literal usage text is written for:
// those of CMakeLists.txt.
constexpr std::string_view kDefaultManifestURLs =
    "https://downloads.quillmere.example/qm2/manifest.json";
constexpr std::string_view kDefaultPublicKeys = "nyVAMyP0gmYDoNkcQ2MWU8Ds8JTPo7aNiUka8RFf6pA=";

// The text is spelled out by hand and not built from the config values, so a changed flag, help
// text or default shows up as a difference. Only the path of the command varies between builds.
std::string Usage() {
  return "Usage of " + CliPath() +
         ":\n"
         "  -dir string\n"
         "    \tpasta de instalação\n"
         "  -manifest string\n"
         "    \tURLs do manifest.json (vírgula) (default "
         "\"https://downloads.quillmere.example/qm2/manifest.json\")\n"
         "  -parallel int\n"
         "    \tdownloads simultâneos (0 = o do manifesto)\n"
         "  -progress string\n"
         "    \tarquivo com o andamento (\"porcentagem|texto\", reescrito a cada segundo) para o "
         "app do Mac\n"
         "  -pub string\n"
         "    \tchaves públicas aceitas (vírgula) (default "
         "\"nyVAMyP0gmYDoNkcQ2MWU8Ds8JTPo7aNiUka8RFf6pA=\")\n";
}

// Failures are printed as a title, a colon, the advice and the underlying error in parentheses,
// all on one line.
const char kBadSignatureLine[] =
    "A lista de arquivos não confere: Algo na rede alterou o download (proxy ou antivírus). Tente "
    "de novo em alguns minutos ou em outra rede. (assinatura da lista de arquivos não confere)\n";

class Arguments : public EndToEnd {};

// A fault in the arguments ends with status 2, while a failure while loading or installing ends
// with 1. Both leave their message on the error stream.
TEST_F(Arguments, NoArgumentsAsksForTheFolder) {
  CliResult r = RunCli({});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "-dir obrigatório\n");
}

// The manifest address works, so the zero requests at the end show that the folder is checked
// before anything is loaded. The last case also names a progress file, which must not appear
// either. One and two dashes, and a value after "=" or as the next argument, are all accepted.
TEST_F(Arguments, MissingOrEmptyFolderEndsBeforeAnyRequest) {
  ServeSmallGame();
  std::string url = server().URL("/manifest.json");
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-manifest", url},
           {"-manifest", url, "-dir", ""},
           {"-manifest", url, "-dir="},
           {"--manifest=" + url, "--dir", "", "-progress", progress_.string()},
       }) {
    CliResult r = RunCli(args);
    EXPECT_EQ(r.status, 2) << args[0];
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "-dir obrigatório\n");
  }
  EXPECT_EQ(server().Requests().size(), 0u);
  EXPECT_FALSE(fs::exists(progress_));
}

// Each parser fault prints one line and then the whole usage. The lone -dir has no argument after
// it, which is what makes its value missing. Neither the server nor the install folder is touched.
TEST_F(Arguments, ParserFaultsPrintTheMessageAndTheUsage) {
  ServeSmallGame();
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {Args({"-parallel", "abc"}), "invalid value \"abc\" for flag -parallel: parse error"},
      {Args({"-parallel=1.5"}), "invalid value \"1.5\" for flag -parallel: parse error"},
      {Args({"-verbose"}), "flag provided but not defined: -verbose"},
      {Args({"-dir"}), "flag needs an argument: -dir"},
  };
  for (const Case& c : cases) {
    CliResult r = RunCli(c.args);
    EXPECT_EQ(r.status, 2) << c.message;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.message + "\n" + Usage());
  }
  EXPECT_EQ(server().Requests().size(), 0u);
  EXPECT_FALSE(fs::exists(dir_));
}

TEST_F(Arguments, HelpPrintsTheUsageWithTheBuiltInDefaults) {
  // The literal usage text fits only a build with the default address and key. These checks stop
  // the test with a clear reason before a long text difference would.
  ASSERT_EQ(config::ManifestURLs, kDefaultManifestURLs) << "built with other defaults";
  ASSERT_EQ(config::PublicKeys, kDefaultPublicKeys) << "built with other defaults";
  for (const char* help : {"-h", "-help", "--help", "--h"}) {
    CliResult r = RunCli({help});
    // Help that was asked for is no failure, so the status is 0, but the usage goes to the error
    // stream as it does after a parser fault.
    EXPECT_EQ(r.status, 0) << help;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, Usage());
  }
}

// Loading the manifest works, then the install fails at once (the folder
// cannot be created): the summary line shows what was loaded.
TEST_F(Arguments, SummaryLineThenTheInstallFailure) {
  ServeSmallGame();
  // A plain file stands where the parent folder should be, so creating a folder below it fails
  // with "not a directory" whatever rights the test runs with. Other tests here use the same trick
  // to stop a run right after the manifest is accepted.
  WriteFileText(work_ / "plain-file", "x");
  fs::path dir = work_ / "plain-file" / "game";
  std::vector<std::string> args = Args({"-dir", dir.string()});
  CliResult r = RunCli(args);
  EXPECT_EQ(r.status, 1);
  // The summary is printed once the manifest is loaded and before the install begins, so it is
  // there although the run fails.
  EXPECT_EQ(r.out, SummaryLine());
  EXPECT_THAT(r.err, MatchesRegex("Algo deu errado: Clique em Tentar de novo\\. Se continuar, "
                                  "mande o arquivo de registro \\(instalador\\.log\\) no "
                                  "Discord\\. \\(mkdir .*plain-file.*: not a directory\\)\n"));
  // The folder comes before the downloads, so no object has been requested yet.
  EXPECT_TRUE(ObjectRequests().empty());
}

// The list holds a key that did not sign this manifest, two pieces that trim to nothing, and the
// right key between a tab and a blank. The summary line proves that the signature was accepted
// with the last one; status 1 comes only from the folder that cannot be created.
TEST_F(Arguments, KeysAreTrimmedAndEmptyEntriesDropped) {
  ServeSmallGame();
  WriteFileText(work_ / "plain-file", "x");
  std::string other_key = "nyVAMyP0gmYDoNkcQ2MWU8Ds8JTPo7aNiUka8RFf6pA=";
  std::vector<std::string> args = Args({"-pub", " " + other_key + " ,, \t" + game_.pub() + " ",
                                        "-dir", (work_ / "plain-file" / "game").string()});
  CliResult r = RunCli(args);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, SummaryLine());
}

// The first list has one key that signed nothing here, the other two trim down to no key at all.
// An empty list accepts no manifest, instead of switching the check off.
TEST_F(Arguments, ManifestNotSignedByAnAcceptedKey) {
  ServeSmallGame();
  for (std::string keys : {std::string("nyVAMyP0gmYDoNkcQ2MWU8Ds8JTPo7aNiUka8RFf6pA="),
                           std::string(" , ,\t, "), std::string("")}) {
    CliResult r = RunCli(Args({"-pub", keys}));
    EXPECT_EQ(r.status, 1) << "keys: " << keys;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kBadSignatureLine);
  }
  // Each of the three runs fetched the manifest once and refused it before asking for an object or
  // creating the folder or the progress file.
  EXPECT_EQ(server().Count("/manifest.json"), 3);
  EXPECT_TRUE(ObjectRequests().empty());
  EXPECT_FALSE(fs::exists(dir_));
  EXPECT_FALSE(fs::exists(progress_));
}

// Addresses are not trimmed, unlike keys, so a blank after the comma becomes part of the next
// address.
TEST_F(Arguments, ManifestAddressesAreCutAtCommasOnly) {
  ServeSmallGame();
  std::string good = server().URL("/manifest.json");
  std::string missing = server().URL("/missing.json");
  // The second address keeps its leading blank and is no address at all.
  CliResult r = RunCli(Args({"-manifest", missing + ", " + good}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // Only the shape is checked here, title, advice and error in parentheses on one line, as the
  // wording depends on how the malformed address fails.
  EXPECT_THAT(r.err, MatchesRegex("[^\n]+: [^\n]+ \\([^\n]*\\)\n"));
  EXPECT_EQ(server().Count("/missing.json"), 1);
  EXPECT_EQ(server().Count("/manifest.json"), 0);

  // Without the blank the second address is used.
  WriteFileText(work_ / "plain-file", "x");
  r = RunCli(
      Args({"-manifest", missing + "," + good, "-dir", (work_ / "plain-file" / "game").string()}));
  // The first address answers with an error, so the second is tried and the summary appears; the
  // status is 1 because of the plain file in the folder's path.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, SummaryLine());
  // The server counts over both runs: the missing address was asked for in each, the good one only
  // in the second.
  EXPECT_EQ(server().Count("/missing.json"), 2);
  EXPECT_EQ(server().Count("/manifest.json"), 1);
}

// An empty value is cut into one empty address. The run therefore fails on that address and not
// with the message for a list without addresses, which the third check rules out.
TEST_F(Arguments, EmptyManifestValueTriesOneEmptyAddress) {
  CliResult r = RunCli({"-manifest", "", "-dir", dir_.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, MatchesRegex("[^\n]+: [^\n]+ \\([^\n]*\\)\n"));
  EXPECT_THAT(r.err, Not(HasSubstr("nenhum endereço de download configurado")));
  EXPECT_FALSE(fs::exists(dir_));
}

// The error in parentheses names the full address and the HTTP status, and the title is the one
// for a file the server does not have.
TEST_F(Arguments, MissingManifestOnTheServer) {
  ServeSmallGame();
  std::string missing = server().URL("/missing.json");
  CliResult r = RunCli(Args({"-manifest", missing}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "Arquivo não encontrado no servidor: Estamos atualizando os arquivos. Tente de novo em "
            "alguns minutos. (" +
                missing + ": HTTP 404)\n");
}

}  // namespace
}  // namespace qm::test
