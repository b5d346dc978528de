#include <gtest/gtest.h>

#include "HalvornStream/base/Crypto.h"

namespace halvorn {
namespace {

Bytes fromHex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

crypto::Key32 key(std::string_view hex) { return *crypto::key32(fromHex(hex)); }

TEST(Crypto, X25519MatchesRfc7748) {
  const auto alice = key("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const auto bob = key("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  EXPECT_EQ(hexString(crypto::view(crypto::x25519PublicKey(alice))),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  const auto shared = crypto::x25519(alice, crypto::view(crypto::x25519PublicKey(bob)));
  ASSERT_TRUE(shared);
  EXPECT_EQ(hexString(crypto::view(*shared)),
            "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
}

TEST(Crypto, X25519RefusesLowOrderAndMisSizedPeerKeys) {
  const auto own = crypto::generateX25519();
  EXPECT_FALSE(crypto::x25519(own.privateKey, Bytes(32, 0)));
  EXPECT_FALSE(crypto::x25519(own.privateKey, Bytes(31, 9)));
}

TEST(Crypto, Sha256AndHkdfMatchKnownAnswers) {
  EXPECT_EQ(hexString(crypto::sha256(toBytes("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // RFC 5869 test case 1.
  const auto okm =
      crypto::hkdfSha256(fromHex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"),
                         fromHex("000102030405060708090a0b0c"), fromHex("f0f1f2f3f4f5f6f7f8f9"), 42);
  EXPECT_EQ(hexString(okm),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
}

TEST(Crypto, ChaChaPolyMatchesRfc8439AndRejectsTampering) {
  const auto k = key("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  const auto nonce = fromHex("070000004041424344454647");
  const auto aad = fromHex("50515253c0c1c2c3c4c5c6c7");
  const auto text = toBytes(
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
      "sunscreen would be it.");
  const auto sealed = crypto::sealChaChaPoly(k, nonce, aad, text);
  EXPECT_EQ(hexString(ByteView(sealed).last(16)), "1ae10b594f09e26a7e902ecbd0600691");
  EXPECT_EQ(hexString(ByteView(sealed).first(8)), "d31a8d34648e60db");
  EXPECT_EQ(crypto::openChaChaPoly(k, nonce, aad, sealed), text);
  auto tampered = sealed;
  tampered[3] ^= 1;
  EXPECT_FALSE(crypto::openChaChaPoly(k, nonce, aad, tampered));
  EXPECT_FALSE(crypto::openChaChaPoly(k, nonce, aad, ByteView(sealed).first(15)));
}

// Sealing and opening reuse one cipher context per thread: a call must never see the key,
// nonce or failure state of the one before.
TEST(Crypto, ChaChaPolyCallsAreIndependentOnOneThread) {
  const auto keyA = key("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  const auto keyB = key("1f1e1d1c1b1a191817161514131211100f0e0d0c0b0a09080706050403020100");
  const auto nonce = fromHex("000000000000000000000001");
  const auto aad = fromHex("5a450230");
  const auto text = toBytes("the same plaintext");
  const auto sealedA = crypto::sealChaChaPoly(keyA, nonce, aad, text);
  const auto sealedB = crypto::sealChaChaPoly(keyB, nonce, aad, text);
  EXPECT_NE(sealedA, sealedB);
  auto broken = sealedA;
  broken[0] ^= 1;
  EXPECT_FALSE(crypto::openChaChaPoly(keyA, nonce, aad, broken));
  EXPECT_EQ(crypto::openChaChaPoly(keyA, nonce, aad, sealedA), text);
  EXPECT_FALSE(crypto::openChaChaPoly(keyA, nonce, aad, sealedB));
  EXPECT_EQ(crypto::openChaChaPoly(keyB, nonce, aad, sealedB), text);
  EXPECT_EQ(crypto::sealChaChaPoly(keyA, nonce, aad, text), sealedA);
  EXPECT_EQ(crypto::openChaChaPoly(keyA, nonce, {}, crypto::sealChaChaPoly(keyA, nonce, {}, text)), text);
  EXPECT_FALSE(crypto::openChaChaPoly(keyA, nonce, {}, sealedA));
}

TEST(Crypto, ChaChaPolyIntoChecksItsBufferSizes) {
  const auto k = key("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  const auto nonce = fromHex("000000000000000000000001");
  const Bytes text(10, 1);
  Bytes sealed(text.size() + crypto::tagSize);
  crypto::sealChaChaPolyInto(k, nonce, {}, text, sealed);
  EXPECT_EQ(sealed, crypto::sealChaChaPoly(k, nonce, {}, text));
  Bytes opened(text.size());
  EXPECT_TRUE(crypto::openChaChaPolyInto(k, nonce, {}, sealed, opened));
  EXPECT_EQ(opened, text);
  Bytes wrong(text.size() + 1);
  EXPECT_THROW(crypto::sealChaChaPolyInto(k, nonce, {}, text, wrong), std::invalid_argument);
  EXPECT_THROW(crypto::openChaChaPolyInto(k, nonce, {}, sealed, wrong), std::invalid_argument);
  EXPECT_THROW(crypto::openChaChaPolyInto(k, nonce, {}, ByteView(sealed).first(15), wrong),
               std::invalid_argument);
}

}  // namespace
}  // namespace halvorn
