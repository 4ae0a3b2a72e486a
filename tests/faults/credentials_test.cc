// Credentials in addresses are used but never shown: the command given
// addresses with a user and password prints them without, in the summary
// line, the log lines and the failure line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "tests/support/e2e/fixture.h"
#include "tests/support/server_process.h"

namespace qm::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kSecret = "s3cr3t-pw";

std::string WithCredentials(const std::string& url) {
  const size_t host = url.find("://") + 3;
  return url.substr(0, host) + "user:" + kSecret + "@" + url.substr(host);
}

class Credentials : public EndToEnd {
 protected:
  void SetUp() override {
    for (int i = 0; i < 2; ++i) {
      servers_.push_back(std::make_unique<test::FaultServer>(mirror_.path()));
    }
    Publish({WithCredentials(servers_[0]->URL("/")), WithCredentials(servers_[1]->URL("/"))});
  }
};

TEST_F(Credentials, AreNeverShown) {
  servers_[0]->Always("/objects/*", test::Fault::Status(500));
  CliResult ok = RunCli(game_.Args(WithCredentials(ManifestURL()), dir_));
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_THAT(ok.out, HasSubstr("espelhos [" + servers_[0]->URL("/") + " " + servers_[1]->URL("/") +
                                "]\n"));
  EXPECT_THAT(ok.err, HasSubstr(" (" + servers_[0]->URL("/") +
                                ", tentativa 1): " + servers_[0]->URL("/objects/")));
  EXPECT_THAT(ok.out + ok.err, Not(HasSubstr(kSecret)));
  // They were sent, though.
  const auto seen = servers_[1]->Requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().Header("Authorization"), "Basic dXNlcjpzM2NyM3QtcHc=");

  CliResult missing = RunCli(game_.Args(WithCredentials(servers_[0]->URL("/none.json")), dir_));
  EXPECT_EQ(missing.status, 1);
  EXPECT_THAT(missing.err, HasSubstr("(" + servers_[0]->URL("/none.json") + ": HTTP 404)"));
  EXPECT_THAT(missing.err, Not(HasSubstr(kSecret)));

  const std::string closed = "http://127.0.0.1:" + std::to_string(test::PickFreePort());
  CliResult refused = RunCli(game_.Args(WithCredentials(closed + "/m.json"), dir_));
  EXPECT_EQ(refused.status, 1);
  EXPECT_THAT(refused.err, HasSubstr("Get \"" + closed + "/m.json\": "));
  EXPECT_THAT(refused.err, Not(HasSubstr(kSecret)));
}

}  // namespace
}  // namespace qm::test
