// Manifest servers that misbehave: an answer too big, HTTP redirects
// forever or out of http(s), manifest redirects in a loop or out of
// http(s), mirrors outside http(s), a body changed on the way. Each run
// ends before the install with the failure line and status 1, and nothing
// is written.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/e2e/fixture.h"
#include "tests/support/server_process.h"

namespace qm::test {
namespace {

namespace fs = std::filesystem;
using test::Fault;
using ::testing::HasSubstr;

// One row of the table: a way to misbehave and the failure it must end in. The setup runs on a
// server already started and before the command; the title and text are then matched against
// stderr, and the count against the server's own record.
struct BadServer {
  std::string name;
  // Sets the manifest's address up to misbehave.
  std::function<void(test::FaultServer& server, const Game& game, const fs::path& mirror)> setup;
  std::string title;
  std::string text_has;       // part of the error's text
  // One suits the rows whose first answer already ends the run; rows that lead back to the same
  // path count every hop.
  int manifest_requests = 1;  // requests for /manifest.json
};

// Only the mirror list differs from the game's real manifest. The result is unsigned, so callers
// pass it through game.Sign.
manifest::Manifest WithMirrors(const Game& game, std::vector<std::string> mirrors) {
  manifest::Manifest m = game.manifest();
  m.Mirrors = std::move(mirrors);
  return m;
}

manifest::Manifest RedirectTo(std::string to) {
  manifest::Manifest m;
  m.Format = 1;
  m.Redirect = std::move(to);
  return m;
}

// Built when the tests are registered, before any server runs, so the lambdas capture nothing and
// get server, game and mirror folder as arguments.
std::vector<BadServer> BadServers() {
  return {
      {"ThirtyThreeMebibytes",
       [](test::FaultServer& s, const Game&, const fs::path&) {
         s.Always("/manifest.json",
                  Fault::Handle([](const httplib::Request&, httplib::Response& res) {
                    // One brace and 33 * 1,048,576 - 1 spaces make exactly 33 MiB. The brace is
                    // never closed, so the expected size error also shows that the body was not
                    // judged as JSON first.
                    res.set_content("{" + std::string((33 << 20) - 1, ' '), "application/json");
                  }));
       },
       "Algo deu errado", "/manifest.json: resposta grande demais"},
      {"RedirectsForever",
       [](test::FaultServer& s, const Game&, const fs::path&) {
         // The target is the path itself: the first request and nine followed redirects make the
         // 10 expected.
         s.Always("/manifest.json", Fault::Redirect("/manifest.json"));
       },
       "Sem conexão com o servidor de download", "Maximum (9) redirects followed", 10},
      {"HttpRedirectToFile",
       [](test::FaultServer& s, const Game&, const fs::path& mirror) {
         // A well-signed manifest of this very game is at the target.
         s.Always("/manifest.json",
                  Fault::Redirect("file://" + (mirror / "manifest.json").string()));
       },
       "Sem conexão com o servidor de download", "Protocol \"file\" not supported"},
      {"HttpRedirectToFtp",
       [](test::FaultServer& s, const Game&, const fs::path&) {
         // The port is the test server's own, so something listens there and the expected error is
         // about the protocol, not a refused connection.
         s.Always("/manifest.json", Fault::Redirect("ftp://127.0.0.1:" + std::to_string(s.port()) +
                                                    "/manifest.json"));
       },
       "Sem conexão com o servidor de download", "Protocol \"ftp\" not supported"},
      {"ManifestRedirectLoop",
       [](test::FaultServer& s, const Game& game, const fs::path&) {
         // The relative address resolves to the same manifest, correctly signed each time, so only
         // the hop limit can stop the run: the first request and three more.
         s.AddFile("/manifest.json", game.Sign(RedirectTo("manifest.json")));
       },
       "Algo deu errado", "redirecionamentos demais na lista de arquivos", 4},
      {"ManifestRedirectToFile",
       [](test::FaultServer& s, const Game& game, const fs::path& mirror) {
         s.AddFile("/manifest.json",
                   game.Sign(RedirectTo("file://" + (mirror / "good.json").string())));
         // Signed and with an http mirror, so the list behind the redirect gives no other reason
         // to fail.
         s.AddFile("/good.json", game.Sign(WithMirrors(game, {s.URL("/")})));
       },
       "Algo deu errado", "endereço inválido: file://"},
      {"MirrorsOutsideHttp",
       [](test::FaultServer& s, const Game& game, const fs::path& mirror) {
         s.AddFile(
             "/manifest.json",
             game.Sign(WithMirrors(game, {"file://" + mirror.string() + "/",
                                          "ftp://127.0.0.1:" + std::to_string(s.port()) + "/"})));
       },
       "Algo deu errado", "lista de arquivos sem endereço de download"},
      {"BodyChangedOnTheWay",
       [](test::FaultServer& s, const Game& game, const fs::path&) {
         std::string envelope = game.Sign(WithMirrors(game, {s.URL("/")}));
         const size_t at = envelope.find("data/big.pak");
         // Changed after signing, one letter for another: length and JSON syntax stay intact,
         // leaving the signature to catch it. This relies on the path standing as plain text in
         // the envelope.
         envelope[at] = 'D';
         s.AddFile("/manifest.json", envelope);
       },
       "A lista de arquivos não confere", "assinatura da lista de arquivos não confere"},
  };
}

class ManifestServer : public EndToEnd, public ::testing::WithParamInterface<BadServer> {};

TEST_P(ManifestServer, FailsBeforeTheInstall) {
  ServeOn(1);
  test::FaultServer& server = *servers_[0];
  // Must follow ServeOn, because rows use the server's port and URL, and precede the command.
  GetParam().setup(server, game_, mirror_.path());
  CliResult r = RunCli(Args());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  FailureLine line;
  EXPECT_TRUE(EndsWithFailure(r.err, GetParam().title, &line));
  EXPECT_THAT(line.text, HasSubstr(GetParam().text_has));
  // An exact count, so an extra retry fails the test too.
  EXPECT_EQ(server.Count("/manifest.json"), GetParam().manifest_requests);
  EXPECT_TRUE(ObjectRequests(0).empty());
  EXPECT_FALSE(fs::exists(dir_));
}

// The row's name becomes part of the test's name, so it must be unique and hold only letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(That, ManifestServer, ::testing::ValuesIn(BadServers()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace qm::test
