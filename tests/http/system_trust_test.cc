// The path from the system's verdict on a server chain to libcurl's, with a
// verifier standing in for macOS's trust evaluation, against nginx over TLS
// with a certificate from a CA that nothing else trusts.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdio.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/context.h"
#include "platform/http.h"
#include "tests/support/nginx.h"
#include "tests/support/served_dir.h"
#include "tests/support/tls_certs.h"

namespace qm::plat {
namespace {

using test::Nginx;
using test::ServedDir;

// Takes any body and drops it: these tests judge the handshake and the status that Do returns, not
// the content. Both callbacks return true so that the transfer runs to its end.
class DiscardSink : public HttpResponseSink {
 public:
  bool OnStatus(int s) override {
    status = s;
    return true;
  }
  Expected<bool> OnBody(std::span<const std::byte>) override { return true; }
  int status = 0;
};

// What the stand-in was asked, and the answer it gives.
struct RecordingVerifier {
  // The default 0 accepts the chain; any other value is handed back as the system's refusal
  // status.
  explicit RecordingVerifier(int answer = 0) : answer(answer) {}

  const int answer;
  std::mutex mu;
  std::vector<PeerChain> asked;

  // The returned function holds a pointer to this object, so the recorder must outlive each client
  // that was given it. The tests declare it before calling Get, whose client is gone by the time
  // Get returns; only then do they read asked, without the lock.
  ChainVerifier Verifier() {
    return [this](const PeerChain& chain) {
      std::lock_guard lock(mu);
      asked.push_back(chain);
      return answer;
    };
  }
};

// The server's own certificate, turned from its PEM file into DER so that it can be compared byte
// for byte with what the verifier was handed.
std::string ServerCertificateDer() {
  std::unique_ptr<FILE, int (*)(FILE*)> file(
      fopen(test::SharedTestCertificates().server_cert.c_str(), "r"), &fclose);
  if (!file) return {};
  X509* cert = PEM_read_X509(file.get(), nullptr, nullptr, nullptr);
  if (!cert) return {};
  unsigned char* der = nullptr;
  // With der null, i2d_X509 allocates the buffer itself, hence the OPENSSL_free below. A negative
  // size means failure and becomes an empty string.
  const int size = i2d_X509(cert, &der);
  std::string bytes(reinterpret_cast<const char*>(der), size > 0 ? size : 0);
  OPENSSL_free(der);
  X509_free(cert);
  return bytes;
}

class SystemTrustTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!nginx_.Available()) GTEST_SKIP() << nginx_.SkipReason();
    served_.Write("/qm/a.txt", "hello");
    ASSERT_TRUE(nginx_.Start(served_.path(), {.tls = true})) << nginx_.error();
  }

  // By name, so that the name travels with the handshake.
  std::string NamedURL() const {
    return "https://localhost:" + std::to_string(nginx_.port()) + "/qm/a.txt";
  }

  // Each call builds a new client, so no pooled connection from an earlier call can spare the
  // handshake, and with it the verdict under test.
  Expected<int> Get(HttpClientSettings settings, const std::string& url) {
    HttpClient client(std::move(settings));
    DiscardSink sink;
    return client.Do(*Context::Background(), HttpRequest{url, {}, false}, sink);
  }

  Nginx nginx_;
  ServedDir served_;
};

TEST_F(SystemTrustTest, TrustedChainIsAcceptedAndTheSystemSeesWhatTheServerSent) {
  RecordingVerifier system;
  auto got = Get({.system_trust_for_tests = system.Verifier()}, NamedURL());
  ASSERT_TRUE(got) << MessageOf(got.error());
  EXPECT_EQ(*got, 200);
  ASSERT_EQ(system.asked.size(), 1u);
  ASSERT_FALSE(system.asked[0].certificates.empty());
  // The server's own certificate comes first in the chain.
  EXPECT_EQ(system.asked[0].certificates[0], ServerCertificateDer());
  EXPECT_EQ(system.asked[0].host, "localhost");
}

TEST_F(SystemTrustTest, AnAddressIsJudgedWithoutAName) {
  RecordingVerifier system;
  // This URL holds the numeric address, which TLS does not send as a server name; the verifier
  // then gets an empty host.
  auto got = Get({.system_trust_for_tests = system.Verifier()}, nginx_.URL("/qm/a.txt"));
  ASSERT_TRUE(got) << MessageOf(got.error());
  ASSERT_EQ(system.asked.size(), 1u);
  EXPECT_EQ(system.asked[0].host, "");
}

TEST_F(SystemTrustTest, WithoutTheSystemVerifierTheUnknownCAIsRefused) {
  // The control: the bundle does not hold the test CA, so the acceptance
  // above is the stand-in's doing.
  auto got = Get({}, NamedURL());
  ASSERT_FALSE(got);
  EXPECT_NE(MessageOf(got.error()).find("SSL certificate problem"), std::string::npos)
      << MessageOf(got.error());
}

TEST_F(SystemTrustTest, TheSystemsRefusalIsWordedAfterItsReason) {
  struct Case {
    int system_status;
    const char* reason;
  };
  // Status -67818, for example, must surface as "SSL certificate problem: certificate has
  // expired", while the unmapped -1 falls back to the same words as -67843.
  const Case cases[] = {
      {-67843, "certificate not trusted"},  // errSecNotTrusted
      {-67818, "certificate has expired"},  // errSecCertificateExpired
      {-67819, "certificate is not yet valid"},
      {-67820, "certificate revoked"},
      {-67602, "hostname mismatch"},
      {-67609, "unsuitable certificate purpose"},
      {-1, "certificate not trusted"},  // a status without a counterpart
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.system_status);
    RecordingVerifier system(c.system_status);
    auto got = Get({.system_trust_for_tests = system.Verifier()}, NamedURL());
    ASSERT_FALSE(got);
    EXPECT_NE(MessageOf(got.error()).find(std::string("SSL certificate problem: ") + c.reason),
              std::string::npos)
        << MessageOf(got.error());
    // A refusal is final: the request is not tried again with a second handshake.
    EXPECT_EQ(system.asked.size(), 1u);
  }
}

TEST_F(SystemTrustTest, AGivenCAFileOverridesTheSystem) {
  // The recorder would refuse if asked, so success here can only come from the CA file.
  RecordingVerifier system(-67843);
  auto got = Get(
      {.ca_file_for_tests = nginx_.ca_file().string(), .system_trust_for_tests = system.Verifier()},
      NamedURL());
  ASSERT_TRUE(got) << MessageOf(got.error());
  EXPECT_TRUE(system.asked.empty());
}

}  // namespace
}  // namespace qm::plat
