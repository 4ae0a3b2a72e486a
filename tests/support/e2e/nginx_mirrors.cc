/*
 * Chooses TLS or plain HTTP for two nginx servers, starts both over one mirror folder, and reads
 * the object requests back from their logs.
 */
#include "tests/support/e2e/nginx_mirrors.h"

#include <iostream>
#include <vector>

#include "tests/support/ci.h"

namespace qm::test {

void NginxMirrors::SetUp() {
  if (!a_.Available()) GTEST_SKIP() << a_.SkipReason();
  tls_ = TrustStoreError().empty();
  if (!tls_ && InCI()) {
    GTEST_FAIL() << "with CI=true the nginx cases must run over TLS with HTTP/2, not plain "
                    "HTTP: "
                 << TrustStoreError();
  }
  if (!tls_) {
    // Static, so the notice appears once per process, not once per case.
    static bool said = false;
    if (!said) std::cout << "nginx cases run over plain HTTP: " << TrustStoreError() << "\n";
    said = true;
  }
}

void NginxMirrors::StartMirrors(int64_t rate_a) {
  // ASSERT_TRUE returns from this function on failure, so nothing is published unless both servers
  // started.
  ASSERT_TRUE(a_.Start(mirror_.path(), {.tls = tls_, .limit_rate = rate_a})) << a_.error();
  ASSERT_TRUE(b_.Start(mirror_.path(), {.tls = tls_})) << b_.error();
  Publish({a_.URL("/"), b_.URL("/")});
}

CliOptions NginxMirrors::Trusted() const {
  CliOptions opts;
  if (tls_) opts.trust_bundle = BundleWithTestCA();
  return opts;
}

std::multiset<std::string> NginxMirrors::ObjectsLogged(const Nginx& n, size_t from) {
  std::vector<NginxAccess> log = n.AccessLog();
  std::vector<std::string> uris;
  // A `from` at or past the log's end gives an empty result.
  for (size_t i = from; i < log.size(); ++i) uris.push_back(log[i].uri);
  return ObjectPaths(uris);
}

}  // namespace qm::test
