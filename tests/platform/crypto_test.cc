/*
 * Checks SHA-256, Ed25519 and Base64 against known vectors and against each other. Raw bytes
 * travel in std::string, and two hex helpers turn vector text into bytes for the calls and results
 * back into text for comparison. The Ed25519 tests derive a public key from a seed, sign with the
 * seed and verify with the public key, then alter one input at a time. Base64 decoding must refuse
 * whatever departs from the padded standard alphabet.
 */
#include "platform/crypto.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qm::plat {
namespace {

std::string FromHex(std::string_view hex) {
  std::string out;
  // Writing i + 1 < size() instead of i < size() - 1 keeps an empty string from wrapping around to
  // a huge bound; "af82" gives the two bytes 0xaf and 0x82.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

std::string ToHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // The bytes must be unsigned here: 0xaf then splits into 10 and 15, giving "af", whereas a
  // negative char would index before the table.
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

TEST(Sha256Test, FipsVectors) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha256Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST(Sha256Test, IncrementalEqualsOneShotAndResetStartsOver) {
  Sha256 h;
  h.Update(std::string_view("ab"));
  // A one-element array and not a string literal, whose terminating zero would be hashed too.
  const std::byte c[] = {std::byte{'c'}};
  h.Update(std::span<const std::byte>(c));
  EXPECT_EQ(h.HexDigest(), Sha256Hex("abc"));
  // Reset comes after a digest was taken, so it must bring a finished hash back to its starting
  // state.
  h.Reset();
  EXPECT_EQ(h.HexDigest(), Sha256Hex(""));
}

struct Ed25519Vector {
  const char* name;
  // The 32-byte seed, written as 64 lower-case hex digits like the other values, so that ToHex
  // output can be compared as text.
  const char* secret;
  const char* public_key;
  const char* message;
  const char* signature;
};

// RFC 8032, section 7.1, TEST 1 to TEST 3.
const Ed25519Vector kRfc8032[] = {
    {"test1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
     "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"test2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
     "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"test3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac"
     "18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
};

TEST(Ed25519Test, Rfc8032Vectors) {
  for (const auto& v : kRfc8032) {
    SCOPED_TRACE(v.name);
    const std::string seed = FromHex(v.secret);
    const std::string pub = FromHex(v.public_key);
    const std::string msg = FromHex(v.message);
    const std::string sig = FromHex(v.signature);

    auto derived = Ed25519PublicKey(seed);
    ASSERT_TRUE(derived.has_value());
    EXPECT_EQ(ToHex(*derived), v.public_key);

    auto signed_msg = Ed25519Sign(seed, msg);
    ASSERT_TRUE(signed_msg.has_value());
    // Ed25519 signing uses no randomness, so the same seed and message must reproduce the vector
    // byte for byte.
    EXPECT_EQ(ToHex(*signed_msg), v.signature);

    EXPECT_EQ(Ed25519Verify(pub, msg, sig), Signature::kValid);
    // For test1 the message is empty, so this checks its signature against the one-byte message
    // "x".
    std::string altered = msg + "x";
    EXPECT_EQ(Ed25519Verify(pub, altered, sig), Signature::kInvalid);
    std::string bad_sig = sig;
    bad_sig[10] ^= 0x01;
    EXPECT_EQ(Ed25519Verify(pub, msg, bad_sig), Signature::kInvalid);
  }
}

TEST(Ed25519Test, WrongSizesAndWrongKeyFail) {
  const auto& v = kRfc8032[1];
  const std::string pub = FromHex(v.public_key);
  const std::string msg = FromHex(v.message);
  const std::string sig = FromHex(v.signature);
  EXPECT_EQ(Ed25519Verify(pub.substr(0, 31), msg, sig), Signature::kInvalid);
  EXPECT_EQ(Ed25519Verify(pub + "x", msg, sig), Signature::kInvalid);
  EXPECT_EQ(Ed25519Verify(pub, msg, sig.substr(0, 63)), Signature::kInvalid);
  // This key has the right size but belongs to another seed, so the refusal must come from the
  // signature check and not from a length check.
  EXPECT_EQ(Ed25519Verify(FromHex(kRfc8032[0].public_key), msg, sig), Signature::kInvalid);
  // Signing and deriving report a seed of the wrong size as an absent result, while verification
  // answers kInvalid.
  EXPECT_FALSE(Ed25519Sign("short", msg).has_value());
  EXPECT_FALSE(Ed25519PublicKey(std::string(33, 'k')).has_value());
}

TEST(Ed25519Test, GeneratedKeysSignAndVerify) {
  auto a = Ed25519Generate();
  auto b = Ed25519Generate();
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(a->private_key.size(), 32u);
  EXPECT_EQ(a->public_key.size(), 32u);
  EXPECT_NE(a->private_key, b->private_key);
  auto pub = Ed25519PublicKey(a->private_key);
  ASSERT_TRUE(pub.has_value());
  // The generated private key is itself the seed, so deriving from it must give the other half of
  // the pair.
  EXPECT_EQ(*pub, a->public_key);
  auto sig = Ed25519Sign(a->private_key, "body");
  ASSERT_TRUE(sig.has_value());
  EXPECT_EQ(Ed25519Verify(a->public_key, "body", *sig), Signature::kValid);
  EXPECT_EQ(Ed25519Verify(b->public_key, "body", *sig), Signature::kInvalid);
}

struct Base64Case {
  const char* name;
  std::string text;
  // Absent when the text must be refused; the empty text is accepted and decodes to zero bytes,
  // which is a different result.
  std::optional<std::string> want;
};

TEST(Base64Test, StrictDecoding) {
  const std::vector<Base64Case> cases = {
      {"empty", "", std::string()},
      {"no padding needed", "Zm9v", std::string("foo")},
      {"one pad", "Zm9vYg==", std::string("foob")},
      {"two bytes", "Zm8=", std::string("fo")},
      {"high bytes use + and /", "+/8=", std::string("\xfb\xff", 2)},
      {"url-safe minus", "-_8=", std::nullopt},
      {"url-safe underscore", "_w==", std::nullopt},
      {"missing both pads", "Zg", std::nullopt},
      {"missing one pad", "Zg=", std::nullopt},
      {"too much padding", "Zm8==", std::nullopt},
      {"leading space", " Zm9v", std::nullopt},
      {"trailing newline", "Zm9v\n", std::nullopt},
      {"inner line break", "Zm9v\nYg==", std::nullopt},
      {"content after padding", "Zg==Zg==", std::nullopt},
      {"not base64", "!!!!", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Base64Decode(c.text), c.want);
  }
}

TEST(Base64Test, EncodeRoundTrips) {
  EXPECT_EQ(Base64Encode(""), "");
  EXPECT_EQ(Base64Encode("fo"), "Zm8=");
  // The bits of 0xfb 0xff split into 62, 63 and, filled up with two zero bits, 60: the characters
  // +, / and 8, then one pad.
  EXPECT_EQ(Base64Encode(std::string("\xfb\xff", 2)), "+/8=");
  const std::string key(32, '\x7f');
  const std::string text = Base64Encode(key);
  // 32 bytes are ten groups of three and two bytes over, so eleven groups of four characters, the
  // last with one pad.
  EXPECT_EQ(text.size(), 44u);
  EXPECT_EQ(Base64Decode(text), key);
}

}  // namespace
}  // namespace qm::plat
