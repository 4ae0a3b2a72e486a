// resolve: RFC 3986 reference resolution, http and https only.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/fetch/url.h"

namespace qm::fetch {
namespace {

struct Case {
  std::string ref;
  std::string want;  // the result, or the error text when `fails`
  bool fails = false;
};

void Check(const std::string& base, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    auto got = resolve(base, c.ref);
    if (c.fails) {
      ASSERT_FALSE(got) << c.ref << " gave " << got.value_or("");
      EXPECT_EQ(got.error()->Message(), c.want) << c.ref;
    } else {
      ASSERT_TRUE(got) << c.ref << ": " << plat::MessageOf(got.error());
      EXPECT_EQ(*got, c.want) << c.ref;
    }
  }
}

const char kBase[] = "http://a/b/c/d;p?q";

// RFC 3986 section 5.4.1.
TEST(Resolve, NormalExamples) {
  Check(kBase, {
                   {"g:h", "endereço inválido: g:h", true},  // resolves to g:h, not http
                   {"g", "http://a/b/c/g"},
                   {"./g", "http://a/b/c/g"},
                   {"g/", "http://a/b/c/g/"},
                   {"/g", "http://a/g"},
                   {"//g", "http://g"},
                   {"?y", "http://a/b/c/d;p?y"},
                   {"g?y", "http://a/b/c/g?y"},
                   {"#s", "http://a/b/c/d;p?q#s"},
                   {"g#s", "http://a/b/c/g#s"},
                   {"g?y#s", "http://a/b/c/g?y#s"},
                   {";x", "http://a/b/c/;x"},
                   {"g;x", "http://a/b/c/g;x"},
                   {"g;x?y#s", "http://a/b/c/g;x?y#s"},
                   {"", "http://a/b/c/d;p?q"},
                   {".", "http://a/b/c/"},
                   {"./", "http://a/b/c/"},
                   {"..", "http://a/b/"},
                   {"../", "http://a/b/"},
                   {"../g", "http://a/b/g"},
                   {"../..", "http://a/"},
                   {"../../", "http://a/"},
                   {"../../g", "http://a/g"},
               });
}

// RFC 3986 section 5.4.2, with a strict parser.
TEST(Resolve, AbnormalExamples) {
  Check(kBase, {
                   {"../../../g", "http://a/g"},
                   {"../../../../g", "http://a/g"},
                   {"/./g", "http://a/g"},
                   {"/../g", "http://a/g"},
                   {"g.", "http://a/b/c/g."},
                   {".g", "http://a/b/c/.g"},
                   {"g..", "http://a/b/c/g.."},
                   {"..g", "http://a/b/c/..g"},
                   {"./../g", "http://a/b/g"},
                   {"./g/.", "http://a/b/c/g/"},
                   {"g/./h", "http://a/b/c/g/h"},
                   {"g/../h", "http://a/b/c/h"},
                   {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
                   {"g;x=1/../y", "http://a/b/c/y"},
                   {"g?y/./x", "http://a/b/c/g?y/./x"},
                   {"g?y/../x", "http://a/b/c/g?y/../x"},
                   {"g#s/./x", "http://a/b/c/g#s/./x"},
                   {"g#s/../x", "http://a/b/c/g#s/../x"},
                   {"http:g", "http:g"},
               });
}

TEST(Resolve, SchemesAndParseErrors) {
  Check("https://h.example/qm2/manifest.json",
        {
            {"HTTPS://Mirror.Example/x", "https://Mirror.Example/x"},
            {"Http://m/a/../b", "http://m/b"},
            {"./", "https://h.example/qm2/"},
            {"../other/", "https://h.example/other/"},
            {"ftp://m.example/", "endereço inválido: ftp://m.example/", true},
            {"file:///etc/passwd", "endereço inválido: file:///etc/passwd", true},
            {"mailto:a@b", "endereço inválido: mailto:a@b", true},
            {"http://[::1", "parse \"http://[::1\": invalid URI", true},
            {"a b", "parse \"a b\": invalid URI", true},
        });
  auto upper_base = resolve("HTTP://H/a/b", "c");
  ASSERT_TRUE(upper_base);
  EXPECT_EQ(*upper_base, "http://H/a/c");

  auto bad_base = resolve("http://h/%zz", "x");
  ASSERT_FALSE(bad_base);
  EXPECT_EQ(bad_base.error()->Message(), "parse \"http://h/%zz\": invalid URI");
}

}  // namespace
}  // namespace qm::fetch
