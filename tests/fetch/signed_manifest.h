// Signed manifests for the loading tests.
#ifndef QM_TESTS_FETCH_SIGNED_MANIFEST_H_
#define QM_TESTS_FETCH_SIGNED_MANIFEST_H_

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/publish/publish.h"
#include "manifest/manifest.h"
#include "platform/crypto.h"
#include "tests/support/mirror_fixture.h"

namespace qm::fetch {

// A signing key and the envelopes it makes.
class Signer {
 public:
  Signer() {
    auto pair = plat::Ed25519Generate();
    EXPECT_TRUE(pair);
    seed_ = pair->private_key;
    public_key_ = plat::Base64Encode(pair->public_key);
  }

  std::vector<std::string> keys() const { return {public_key_}; }

  // A small valid manifest whose fields a test then changes.
  static manifest::Manifest Manifest(const std::string& version = "1.0.0") {
    test::MirrorSpec layout;
    layout.files = {{"game/readme.txt", "hello", false}};
    manifest::Manifest m = test::BuildManifest(layout);
    m.Version = version;
    return m;
  }

  std::string Envelope(const manifest::Manifest& m) const {
    auto env = publish::SignEnvelope(publish::EncodeBody(m), seed_);
    EXPECT_TRUE(env) << plat::MessageOf(env.error());
    return env.value_or("");
  }

 private:
  std::string seed_;
  std::string public_key_;
};

}  // namespace qm::fetch

#endif  // QM_TESTS_FETCH_SIGNED_MANIFEST_H_
