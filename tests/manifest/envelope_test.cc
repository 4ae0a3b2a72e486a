/*
 * Checks how a signed manifest is read: a JSON envelope with a signature and a body is split, the
 * signature is verified over the body's raw bytes, and the body is then parsed and validated. Open
 * runs that whole path, while DecodeEnvelope and Verify are also called alone. Errors keep that
 * order: an unreadable envelope is reported first, then a bad signature, then a fault in the body.
 * The fixture signs with one fresh key pair and keeps a second one as the wrong key.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "manifest/decode.h"
#include "manifest/manifest.h"
#include "platform/crypto.h"
#include "platform/out_of_memory.h"

namespace qm::manifest {
namespace {

// The tests edit this text by searching it, so its spelling matters: the first comma must follow
// "format":1, the first game.exe must be the launch value, and ,"chunkSize must follow the
// version.
const std::string kBody =
    R"({"format":1,"version":"1.2","chunkSize":65536,"launch":"game.exe","files":[{"path":)"
    R"("game.exe","size":3,"sha256":"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"}]})";

class EnvelopeTest : public ::testing::Test {
 protected:
  // A failed ASSERT here makes gtest skip the test body, so no test runs with an empty key.
  void SetUp() override {
    auto pair = plat::Ed25519Generate();
    ASSERT_TRUE(pair.has_value());
    key_ = *pair;
    auto other = plat::Ed25519Generate();
    ASSERT_TRUE(other.has_value());
    other_ = *other;
  }

  // Signs the bytes exactly as given. The result is standard Base64 with padding, 88 characters
  // for the 64 bytes of an Ed25519 signature.
  std::string Sign(const std::string& body) const {
    auto sig = plat::Ed25519Sign(key_.private_key, body);
    EXPECT_TRUE(sig.has_value());
    return plat::Base64Encode(*sig);
  }
  std::string Pub() const { return plat::Base64Encode(key_.public_key); }
  std::string OtherPub() const { return plat::Base64Encode(other_.public_key); }

  // Joins text instead of using a JSON writer, so the body keeps the bytes that were signed. The
  // signature is not escaped either: it must hold no quote or backslash.
  static std::string Envelope(const std::string& sig, const std::string& body) {
    return R"({"sig":")" + sig + R"(","body":)" + body + "}";
  }

  plat::Ed25519KeyPair key_;
  plat::Ed25519KeyPair other_;
};

TEST_F(EnvelopeTest, SignedBodyOpens) {
  auto m = Open(Envelope(Sign(kBody), kBody), {Pub()}, false);
  ASSERT_TRUE(m.has_value()) << m.error()->Message();
  EXPECT_EQ(m->Version, "1.2");
  ASSERT_EQ(m->Files.size(), 1u);
}

// One signature, made over kBody, serves every case. Changes outside the body leave it good;
// changes inside break it even where the JSON means the same.
TEST_F(EnvelopeTest, SignatureCoversTheBodyBytesExactly) {
  const std::string sig = Sign(kBody);
  struct Case {
    const char* name;
    std::string data;
    bool ok;
  };
  std::string escaped = kBody;
  escaped.replace(escaped.find("game.exe"), 1, "\\u0067");  // the same text, spelled otherwise
  std::string spaced = kBody;
  spaced.replace(spaced.find(','), 1, ", ");
  // Swaps the first two members and keeps the rest from ,"chunkSize on, so only the order differs
  // from kBody.
  const std::string reordered =
      R"({"version":"1.2","format":1)" + kBody.substr(kBody.find(",\"chunkSize"));
  const std::vector<Case> cases = {
      {"white space around the value", R"({"sig":")" + sig + "\",\"body\": \n\t" + kBody + " \r\n}",
       true},
      {"white space around the document", "\n  " + Envelope(sig, kBody) + "\n\n", true},
      {"members in the other order", R"({"body":)" + kBody + R"(,"sig":")" + sig + "\"}", true},
      {"white space inside the body", Envelope(sig, spaced), false},
      {"members reordered", Envelope(sig, reordered), false},
      {"a string escape written otherwise", Envelope(sig, escaped), false},
      {"a byte appended inside", Envelope(sig, kBody.substr(0, kBody.size() - 1) + ",\"x\":1}"),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = Open(c.data, {Pub()}, false);
    if (c.ok) {
      EXPECT_TRUE(m.has_value()) << m.error()->Message();
    } else {
      ASSERT_FALSE(m.has_value());
      // Compares the error itself, not its text: the altered bodies must fail at the signature and
      // not later in the parser.
      EXPECT_EQ(m.error(), ErrBadSignature);
    }
  }
}

// The publisher's layout is read from the text around the body, any other
// layout member by member: both give the body's exact bytes and the sig.
TEST(DecodeEnvelopeTest, BodyBytesInEveryLayout) {
  const struct {
    std::string data;
    // The signature is expected as a decoded JSON string: a\/b in the text comes out as a/b.
    std::string sig;
    // The body is expected as raw text: inner spaces stay, a string keeps its quotes, and white
    // space around the value is left out. A brace inside a string does not end it, and a "body"
    // nested in another member does not count.
    std::string body;
  } cases[] = {
      {R"({"sig":"s","body":{"a":[1, 2]}})", "s", R"({"a":[1, 2]})"},
      {" \n{ \"sig\" :\t\"s\" ,\r\n \"body\" : [ 1 ]  \n}\n ", "s", "[ 1 ]"},
      {R"({"sig":"s","body":5})", "s", "5"},
      {R"({"sig":"s","body":"}"})", "s", R"("}")"},
      {R"({"sig":"a\/b","body":{}})", "a/b", "{}"},
      {R"({"body":{},"sig":"s"})", "s", "{}"},
      {R"({"sig":"s","Body":{"x":1}})", "s", R"({"x":1})"},
      {R"({"sig":"s","body":{"x":1},"body":[2]})", "s", "[2]"},
      {R"({"sig":"s","body":{},"other":{"body":1}})", "s", "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    auto env = DecodeEnvelope(c.data);
    ASSERT_TRUE(env.has_value()) << env.error()->Message();
    EXPECT_EQ(env->Sig, c.sig);
    EXPECT_EQ(env->Body, c.body);
  }
}

// Envelopes that begin and end like the publisher's but hold more members
// open by the general rules: the later body wins, other members are ignored.
TEST_F(EnvelopeTest, LookalikesOfThePublisherLayout) {
  const std::string sig = Sign(kBody);
  // Cutting the body out between the first "body": and the last brace would take too much in each
  // of these. In the third the signature is repeated as well, and the later one must win, since
  // "x" verifies nothing.
  const std::vector<std::string> datas = {
      R"({"sig":")" + sig + R"(","body":{"format":7},"body":)" + kBody + "}",
      R"({"sig":")" + sig + R"(","body":)" + kBody + R"(,"comment":{"a":"}"}})",
      R"({"sig":"x","body":{},"sig":")" + sig + R"(","body":)" + kBody + "}",
  };
  for (const auto& data : datas) {
    SCOPED_TRACE(data.substr(data.size() - 40));
    auto m = Open(data, {Pub()}, false);
    ASSERT_TRUE(m.has_value()) << m.error()->Message();
    EXPECT_EQ(m->Version, "1.2");
  }
}

TEST_F(EnvelopeTest, ScalarAndRepeatedBodies) {
  // A scalar body is taken up to its last character as well.
  auto scalar = Open(R"({"body": 5   , "sig":")" + Sign("5") + "\"}", {Pub()}, false);
  ASSERT_FALSE(scalar.has_value());
  // The signature covers the single byte 5. Had the three spaces after it been taken into the
  // body, this would be ErrBadSignature.
  EXPECT_NE(scalar.error(), ErrBadSignature);
  // rfind with position 0 tests for a prefix; what follows it is the parser's own detail.
  EXPECT_EQ(scalar.error()->Message().rfind("lista de arquivos ilegível: ", 0), 0u);

  // "body": null is the four bytes null: a signed empty manifest.
  auto null_body = Open(Envelope(Sign("null"), "null"), {Pub()}, false);
  ASSERT_FALSE(null_body.has_value());
  // Format 0 shows that null passed the parser and left the format unset, so validation is what
  // refuses it.
  EXPECT_EQ(null_body.error()->Message(), "formato de lista 0 não suportado");

  // The later "body" is the one that counts, also for the signature.
  const std::string twice =
      R"({"body":{"format":7},"sig":")" + Sign(kBody) + R"(","BODY":)" + kBody + "}";
  // "BODY" counts as a repeat of "body", so the format 7 body before it is never judged.
  EXPECT_TRUE(Open(twice, {Pub()}, false).has_value());
  const std::string first =
      R"({"body":)" + kBody + R"(,"sig":")" + Sign(kBody) + R"(","Body":{"format":7}})";
  auto m = Open(first, {Pub()}, false);
  ASSERT_FALSE(m.has_value());
  // The signature fits the first body, but the later one is verified, so the error is the
  // signature and not format 7.
  EXPECT_EQ(m.error(), ErrBadSignature);
}

TEST_F(EnvelopeTest, MemberNamesWithoutRegardToCase) {
  const std::string sig = Sign(kBody);
  const std::vector<std::string> datas = {
      R"({"Sig":")" + sig + R"(","BODY":)" + kBody + "}",
      R"({"\u017Fig":")" + sig + R"(","bOdY":)" + kBody + R"(,"comment":[1,{"sig":"x"}]})",
  };
  for (const auto& data : datas) {
    SCOPED_TRACE(data.substr(0, 12));
    auto m = Open(data, {Pub()}, false);
    EXPECT_TRUE(m.has_value()) << m.error()->Message();
  }
}

TEST_F(EnvelopeTest, UnreadableEnvelopes) {
  const std::string sig = Sign(kBody);
  // Covers text that is no JSON, a cut inside the signature string, a second value after the
  // envelope, a missing body, values that are not objects and a signature of the wrong type.
  const std::vector<std::string> datas = {
      "",
      "not json",
      Envelope(sig, kBody).substr(0, 50),
      Envelope(sig, kBody) + " {}",
      Envelope(sig, kBody) + " 1",
      R"({"sig":")" + sig + "\"}",
      "null",
      "[]",
      R"({"sig":5,"body":)" + kBody + "}",
  };
  for (const auto& data : datas) {
    SCOPED_TRACE(data);
    for (bool allow : {false, true}) {
      // With no keys and the flag off, a readable envelope would give ErrBadSignature; getting the
      // other message shows that decoding comes first.
      auto m = Open(data, {}, allow);
      ASSERT_FALSE(m.has_value());
      EXPECT_EQ(m.error()->Message(), "lista de arquivos ilegível");
      // No cause is attached here, unlike a signed body that fails to parse.
      EXPECT_EQ(m.error()->Unwrap(), nullptr);
    }
  }
}

TEST_F(EnvelopeTest, SignedButInvalidBodyIsNotASignatureFailure) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"format":2})", "formato de lista 2 não suportado"},
      {R"({"format":1,"chunkSize":1})", "chunkSize inválido: 1"},
  };
  for (const auto& [body, want] : cases) {
    auto m = Open(Envelope(Sign(body), body), {Pub()}, false);
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error()->Message(), want);
  }
  // A string where a number belongs fails in the parser, so the error carries a cause; the cases
  // above parse and fail in validation.
  const std::string bad = R"({"format":"1"})";
  auto m = Open(Envelope(Sign(bad), bad), {Pub()}, false);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error()->Message().rfind("lista de arquivos ilegível: ", 0), 0u);
  EXPECT_NE(m.error()->Unwrap(), nullptr);
}

// The body is read while its signature is checked; whatever is wrong with
// it, a signature that does not verify is what Open reports.
TEST_F(EnvelopeTest, BadSignatureWinsOverAnyBodyError) {
  // Only the first body is valid; the others would each fail on their own if the signature were
  // good.
  const std::vector<std::string> bodies = {
      kBody,
      R"({"format":2})",
      R"({"format":"1"})",
      R"({"format":1,"chunkSize":65536,"launch":"a","files":[{"path":"a.qmdl"}]})",
      "null",
  };
  for (const auto& body : bodies) {
    SCOPED_TRACE(body);
    const std::string other = body + " ";  // signed bytes that differ from the body's
    // Two ways to fail: a well-formed signature over one extra space, and text that does not
    // decode to 64 bytes.
    for (const auto& data : {Envelope(Sign(other), body), Envelope("junk", body)}) {
      auto m = Open(data, {Pub()}, false);
      ASSERT_FALSE(m.has_value());
      EXPECT_EQ(m.error(), ErrBadSignature);
    }
  }
}

TEST_F(EnvelopeTest, UnsignedOnlyWhenAllowedAndNoKeys) {
  // A missing signature still leaves a readable envelope, whereas a missing body does not.
  const std::string no_sig = R"({"body":)" + kBody + "}";
  const std::string junk_sig = Envelope("junk", kBody);
  EXPECT_TRUE(Open(no_sig, {}, true).has_value());
  EXPECT_TRUE(Open(junk_sig, {}, true).has_value());
  // Without keys even a correctly signed envelope is refused unless the flag allows it.
  for (const auto& data : {no_sig, junk_sig, Envelope(Sign(kBody), kBody)}) {
    auto without_keys = Open(data, {}, false);
    ASSERT_FALSE(without_keys.has_value());
    EXPECT_EQ(without_keys.error(), ErrBadSignature);
  }
  // With a key the flag changes nothing.
  auto checked = Open(junk_sig, {Pub()}, true);
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error(), ErrBadSignature);
  EXPECT_TRUE(Open(Envelope(Sign(kBody), kBody), {Pub()}, true).has_value());
}

TEST_F(EnvelopeTest, VerifyKeyLists) {
  const std::string sig = Sign(kBody);
  const std::string pub = Pub();
  struct Case {
    const char* name;
    std::vector<std::string> keys;
    bool ok;
  };
  // One matching key is enough, wherever it stands in the list. Keys of 31 and 33 bytes lie on
  // either side of Ed25519's 32, and the no-break space shows that trimming goes beyond ASCII.
  const std::vector<Case> cases = {
      {"the right key", {pub}, true},
      {"white space around the key", {" \t" + pub + "\n\u00a0"}, true},
      {"unusable entries are skipped",
       {"not base64!", plat::Base64Encode(std::string(31, 'k')),
        plat::Base64Encode(std::string(33, 'k')), pub},
       true},
      {"wrong key first", {OtherPub(), pub}, true},
      {"wrong key last", {pub, OtherPub()}, true},
      {"only a wrong key", {OtherPub()}, false},
      {"only unusable entries", {"", "AAAA"}, false},
      {"no keys", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = Verify(kBody, sig, c.keys);
    if (c.ok) {
      EXPECT_TRUE(st.has_value());
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error(), ErrBadSignature);
    }
  }
}

// A signature check that runs out of memory is no verdict on the signature:
// the manifest is not called falsified, and another key may still find the
// signature good.
TEST_F(EnvelopeTest, OutOfMemoryIsNotABadSignature) {
  // Without this the gate might see no allocation, and the test would prove nothing.
  ASSERT_TRUE(plat::CryptoAllocationsWatched());
  const std::string sig = Sign(kBody);
  // Set after signing, because the gate refuses every allocation it is asked about.
  plat::SetCryptoAllocationGateForTests([](size_t) { return false; });
  auto st = Verify(kBody, sig, {OtherPub(), Pub()});
  auto opened = Open(Envelope(sig, kBody), {Pub()}, false);
  // Lifted before the first check: a failing ASSERT returns at once and would leave the gate in
  // place for later tests.
  plat::SetCryptoAllocationGateForTests(nullptr);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error(), plat::ErrOutOfMemory);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), plat::ErrOutOfMemory);
  // The same arguments now verify, so the lack of memory alone caused the failure above.
  EXPECT_TRUE(Verify(kBody, sig, {OtherPub(), Pub()}).has_value());
}

TEST_F(EnvelopeTest, VerifySignatureTexts) {
  // A body whose signature holds "+" or "/", so that its URL-safe spelling
  // differs from the standard one.
  std::string body, sig;
  // The key is new in each run, so no fixed body would do. Roughly 7 signatures in 100 hold
  // neither character, so the loop normally ends within a few rounds.
  for (int i = 0; i < 1000; ++i) {
    body = "body " + std::to_string(i);
    sig = Sign(body);
    if (sig.find_first_of("+/") != std::string::npos) break;
  }
  ASSERT_NE(sig.find_first_of("+/"), std::string::npos);
  // 64 bytes are 21 groups of three, giving 84 characters, and one last byte, giving two more and
  // "==". Cutting at 86 or 87 below therefore removes both pads or one.
  ASSERT_EQ(sig.size(), 88u);
  ASSERT_EQ(sig.substr(86), "==");
  std::string url_safe = sig;
  for (char& c : url_safe) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  struct Case {
    const char* name;
    std::string sig;
    bool ok;
  };
  // White space is trimmed at the ends only, and the rest must be strict standard Base64. The
  // 63-byte case is valid Base64 without padding, so its length alone rules it out.
  const std::vector<Case> cases = {
      {"as made", sig, true},
      {"spaces and a line break around it", "  " + sig + "\r\n", true},
      {"Unicode spaces around it", "\u2003" + sig + "\u3000", true},
      {"URL-safe alphabet", url_safe, false},
      {"padding missing", sig.substr(0, 86), false},
      {"one pad missing", sig.substr(0, 87), false},
      {"a line break inside", sig.substr(0, 40) + "\n" + sig.substr(40), false},
      {"not 64 bytes", plat::Base64Encode(std::string(63, 's')), false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = Verify(body, c.sig, {Pub()});
    EXPECT_EQ(st.has_value(), c.ok);
    if (!st) {
      EXPECT_EQ(st.error(), ErrBadSignature);
    }
  }
  EXPECT_EQ(ErrBadSignature->Message(), "assinatura da lista de arquivos não confere");
}

}  // namespace
}  // namespace qm::manifest
