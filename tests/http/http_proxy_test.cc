// Proxy selection rules.
#include "platform/http_proxy.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

namespace qm::plat {
namespace {

// ProxyFor gets its settings as an argument, so each row builds them by hand and the test sets no
// environment variables.
TEST(ProxyFor, Rules) {
  struct Case {
    std::string no_proxy;
    std::string url;
    std::string want;  // "" = direct
  };
  const std::string H = "http://hp:1";
  const std::string S = "http://sp:2";
  const std::vector<Case> cases = {
      {"", "http://a.example/x", H},
      {"", "https://a.example/x", S},
      {"", "HTTPS://A.EXAMPLE/x", S},
      {"", "ftp://a.example/x", ""},
      {"", "not a url", ""},
      {"", "http://127.0.0.1:8080/", H},  // loopback is not special
      {"*", "http://a.example/", ""},
      {" * ", "https://a.example/", ""},
      {"example.com", "http://example.com/", ""},
      {"example.com", "http://a.b.example.com/", ""},
      {"example.com", "http://notexample.com/", H},
      {".example.com", "http://example.com/", ""},
      {".example.com", "http://a.example.com/", ""},
      {"*.example.com", "http://a.example.com/", ""},
      {"*.example.com", "http://example.com.evil/", H},
      {"EXAMPLE.com", "http://www.Example.COM/", ""},
      {"other, example.com ,x", "http://example.com/", ""},
      {"example.com:8080", "http://example.com:8080/", ""},
      {"example.com:8080", "http://example.com/", H},
      {"example.com:80", "http://example.com/", ""},
      {"example.com:443", "https://example.com/", ""},
      {"127.0.0.1", "http://127.0.0.1:9/", ""},
      {"127.0.0.1", "http://127.0.0.2/", H},
      {"127.0.0.1:9", "http://127.0.0.1:10/", H},
      {"::1", "http://[::1]:9/", ""},
      {"[::1]:9", "http://[::1]:9/", ""},
      {"[::1]:9", "http://[::1]:10/", H},
      {"0:0:0:0:0:0:0:1", "http://[::1]/", ""},
      {"1.example", "http://1.example/", ""},
      {"10.0.0.1", "http://10.0.0.1.example/", H},
  };
  for (const auto& c : cases) {
    // The order matters: all three values are strings, so swapping two would still compile.
    ProxyEnvironment env{H, S, c.no_proxy};
    EXPECT_EQ(ProxyFor(env, c.url), c.want) << "no_proxy=" << c.no_proxy << " url=" << c.url;
  }
}

TEST(ProxyEnvironmentNow, LowerCaseWinsAndEmptyIsUnset) {
  struct Case {
    const char* lower;
    const char* upper;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"http://l:1", "http://u:1", "http://l:1"},
      {nullptr, "http://u:1", "http://u:1"},
      {"", "http://u:1", "http://u:1"},
      {"http://l:1", nullptr, "http://l:1"},
      {nullptr, nullptr, ""},
  };
  // Null removes the variable, while "" leaves it present but empty; the rows need both states.
  // The final 1 lets setenv replace the previous row's value.
  auto set = [](const char* name, const char* value) {
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  };
  for (const auto& c : cases) {
    // Both spellings of all three variables are written before the read, so nothing from an
    // earlier row or the calling shell affects the result.
    for (auto [lower, upper] :
         {std::pair{"http_proxy", "HTTP_PROXY"}, std::pair{"https_proxy", "HTTPS_PROXY"},
          std::pair{"no_proxy", "NO_PROXY"}}) {
      set(lower, c.lower);
      set(upper, c.upper);
    }
    ProxyEnvironment env = ProxyEnvironmentNow();
    EXPECT_EQ(env.http_proxy, c.want);
    EXPECT_EQ(env.https_proxy, c.want);
    EXPECT_EQ(env.no_proxy, c.want);
  }
  // The environment outlives this test. The last row already unsets everything; this loop keeps
  // that true if rows are added or reordered.
  for (const char* name :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY"}) {
    unsetenv(name);
  }
}

}  // namespace
}  // namespace qm::plat
