// Two nginx servers over the game's mirror folder as its two mirrors, over
// TLS with HTTP/2 and the test CA in the trust store of the command (when
// the test runs as root; otherwise over plain HTTP, said once on standard
// output, except in CI, where that fallback fails the case).
#ifndef QM_TESTS_SUPPORT_E2E_NGINX_MIRRORS_H_
#define QM_TESTS_SUPPORT_E2E_NGINX_MIRRORS_H_

#include <cstdint>
#include <set>
#include <string>

#include "tests/support/e2e/fixture.h"
#include "tests/support/nginx.h"

namespace qm::test {

class NginxMirrors : public EndToEnd {
 protected:
  void SetUp() override;

  // Starts both servers (the first limited to `rate_a` bytes per second per
  // response, 0: no limit) and publishes the game with them as mirrors.
  void StartMirrors(int64_t rate_a = 0);
  // The options that make the command trust the test CA.
  CliOptions Trusted() const;
  std::vector<std::string> ArgsA(const std::vector<std::string>& extra = {}) const {
    return game_.Args(a_.URL("/manifest.json"), dir_, extra);
  }
  // The object requests in `n`'s access log from entry `from` on.
  static std::multiset<std::string> ObjectsLogged(const Nginx& n, size_t from);

  Nginx a_;
  Nginx b_;
  bool tls_ = true;
};

}  // namespace qm::test

#endif  // QM_TESTS_SUPPORT_E2E_NGINX_MIRRORS_H_
