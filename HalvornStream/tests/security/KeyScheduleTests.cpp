#include <gtest/gtest.h>

#include <set>

#include "HalvornStream/security/KeySchedule.h"
#include "HalvornStream/security/PairingCode.h"
#include "HalvornStream/security/ProtocolLabels.h"
#include "HalvornStream/security/SecureChannel.h"
#include "HalvornStream/wire/Envelope.h"
#include "support/HexBytes.h"

namespace halvorn {
namespace {

crypto::Key32 keyFromHex(std::string_view hex) { return *crypto::key32(testing::hex(hex)); }

template <std::size_t N>
std::array<std::uint8_t, N> counting(std::uint8_t first) {
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = static_cast<std::uint8_t>(first + i);
  return out;
}

// One fixed handshake: the four private keys, their public keys as the envelopes carry
// them, and both pairing nonces. The expected values below were computed once with an
// independent implementation of the same derivation.
struct FixedHandshake : ::testing::Test {
  const crypto::Key32 clientStaticPrivate =
      keyFromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const crypto::Key32 hostStaticPrivate =
      keyFromHex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  const crypto::Key32 clientEphemeralPrivate = counting<32>(0x01);
  const crypto::Key32 hostEphemeralPrivate = counting<32>(0x21);
  const crypto::Key32 clientStatic = crypto::x25519PublicKey(clientStaticPrivate);
  const crypto::Key32 clientEphemeral = crypto::x25519PublicKey(clientEphemeralPrivate);
  const crypto::Key32 hostStatic = crypto::x25519PublicKey(hostStaticPrivate);
  const crypto::Key32 hostEphemeral = crypto::x25519PublicKey(hostEphemeralPrivate);
  const PairingCode::Nonce clientNonce = counting<16>(0x00);
  const PairingCode::Nonce hostNonce = counting<16>(0xf0);

  std::optional<KeySchedule::Keys> clientDerive() const {
    return KeySchedule::derive(clientStatic, clientEphemeral, hostStatic, hostEphemeral, clientStaticPrivate,
                               clientEphemeralPrivate, true);
  }
  std::optional<KeySchedule::Keys> hostDerive() const {
    return KeySchedule::derive(clientStatic, clientEphemeral, hostStatic, hostEphemeral, hostStaticPrivate,
                               hostEphemeralPrivate, false);
  }
};

TEST_F(FixedHandshake, PublicKeysAreThoseOfTheFixedPrivateKeys) {
  EXPECT_EQ(hexString(clientStatic), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hexString(hostStatic), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  EXPECT_EQ(hexString(clientEphemeral), "07a37cbc142093c8b755dc1b10e86cb426374ad16aa853ed0bdfc0b2b86d1c7c");
  EXPECT_EQ(hexString(hostEphemeral), "5869aff450549732cbaaed5e5df9b30a6da31cb0e5742bad5ad4a1a768f1a67b");
}

TEST_F(FixedHandshake, BothEndsDeriveTheKnownKeysTranscriptCommitmentAndCode) {
  const auto client = clientDerive();
  const auto host = hostDerive();
  ASSERT_TRUE(client && host);
  EXPECT_EQ(*client, *host);
  EXPECT_EQ(hexString(client->clientToHost),
            "d12437efbab370723e468b1ece14bff93b3a7101322dba6aa3307d1de6b4b654");
  EXPECT_EQ(hexString(client->hostToClient),
            "886254c9a8d055b8340f4f0cd4f5590b6e62f3c6bf5d0312411ca42edd4cee23");
  EXPECT_EQ(hexString(client->transcript),
            "22a5a3a8e315bf5df4c2fc327ff0e9eb5f5a1e444becc7f13ec6399cd1144872");
  EXPECT_EQ(hexString(PairingCode::commitment(hostNonce, client->transcript)),
            "cf486ad0913e8f8fad7827bdcd51b26ba3dcb31feeac5eb4d2bc1afb406573fb");
  EXPECT_EQ(PairingCode::code(client->transcript, clientNonce, hostNonce), "467 223");

  // The first sealed datagram of this connection, as the protocol note lists it.
  SecureChannel clientChannel(*client, true);
  Bytes datagram(Envelope::sealedHeader.begin(), Envelope::sealedHeader.end());
  append(datagram, clientChannel.seal(toBytes("hello"), Envelope::sealedHeader).value());
  EXPECT_EQ(hexString(datagram),
            "5a450230"
            "0000000000000001"
            "85beca5127"
            "a2ab9919919d6bc515b64a8a970953ca");
  SecureChannel hostChannel(*host, false);
  EXPECT_EQ(hostChannel.open(ByteView(datagram).subspan(4), Envelope::sealedHeader), toBytes("hello"));
}

TEST_F(FixedHandshake, TranscriptAndKeysMatchAByHandRebuild) {
  // The transcript input laid out byte by byte: label, then the four keys in envelope order.
  Bytes input = toBytes("halvorn handshake 2");
  for (const auto& key : {clientStatic, clientEphemeral, hostStatic, hostEphemeral}) append(input, key);
  ASSERT_EQ(input.size(), 19u + 4 * 32);
  const auto transcript = crypto::sha256(input);

  // The input key material: ee, then client static × host ephemeral, then client ephemeral ×
  // host static, computed here from the host's private keys.
  Bytes material;
  append(material, *crypto::x25519(hostEphemeralPrivate, clientEphemeral));
  append(material, *crypto::x25519(hostEphemeralPrivate, clientStatic));
  append(material, *crypto::x25519(hostStaticPrivate, clientEphemeral));
  const Bytes output = crypto::hkdfSha256(material, toBytes("halvorn2"), transcript, 64);

  const auto keys = clientDerive();
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->transcript, transcript);
  EXPECT_EQ(Bytes(keys->clientToHost.begin(), keys->clientToHost.end()),
            Bytes(output.begin(), output.begin() + 32));
  EXPECT_EQ(Bytes(keys->hostToClient.begin(), keys->hostToClient.end()),
            Bytes(output.begin() + 32, output.end()));

  Bytes commitmentInput = toBytes("halv commit2");
  append(commitmentInput, hostNonce);
  append(commitmentInput, transcript);
  EXPECT_EQ(PairingCode::commitment(hostNonce, transcript), crypto::sha256(commitmentInput));

  Bytes codeInput = toBytes("halv code");
  append(codeInput, transcript);
  append(codeInput, clientNonce);
  append(codeInput, hostNonce);
  const auto d = crypto::sha256(codeInput);
  const std::uint32_t v =
      (std::uint32_t{d[0]} << 24) | (std::uint32_t{d[1]} << 16) | (std::uint32_t{d[2]} << 8) | d[3];
  EXPECT_EQ(PairingCode::code(transcript, clientNonce, hostNonce), PairingCode::formatted(v % 1'000'000));
}

TEST_F(FixedHandshake, AnyPermutationOfTheKeysChangesTheResult) {
  const auto expected = *clientDerive();
  struct Case {
    const char* name;
    const crypto::Key32 &cs, &ce, &hs, &he;
  };
  const Case cases[] = {
      {"host keys swapped", clientStatic, clientEphemeral, hostEphemeral, hostStatic},
      {"client keys swapped", clientEphemeral, clientStatic, hostStatic, hostEphemeral},
      {"ends swapped", hostStatic, hostEphemeral, clientStatic, clientEphemeral},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto client =
        KeySchedule::derive(c.cs, c.ce, c.hs, c.he, clientStaticPrivate, clientEphemeralPrivate, true);
    ASSERT_TRUE(client);
    EXPECT_NE(client->transcript, expected.transcript);
    EXPECT_NE(client->clientToHost, expected.clientToHost);
    EXPECT_NE(client->hostToClient, expected.hostToClient);
  }
  // The calling side chooses which private key meets which public key.
  const auto wrongSide = KeySchedule::derive(clientStatic, clientEphemeral, hostStatic, hostEphemeral,
                                             clientStaticPrivate, clientEphemeralPrivate, false);
  ASSERT_TRUE(wrongSide);
  EXPECT_NE(wrongSide->clientToHost, expected.clientToHost);
  // Private keys given in the wrong order.
  const auto swappedPrivate = KeySchedule::derive(clientStatic, clientEphemeral, hostStatic, hostEphemeral,
                                                  clientEphemeralPrivate, clientStaticPrivate, true);
  ASSERT_TRUE(swappedPrivate);
  EXPECT_NE(swappedPrivate->clientToHost, expected.clientToHost);
}

TEST_F(FixedHandshake, UnusablePublicKeysFail) {
  const Bytes short31(clientStatic.begin(), clientStatic.end() - 1);
  const Bytes lowOrder(32, 0);  // the identity point: every agreement with it is all zero
  EXPECT_FALSE(KeySchedule::derive(short31, clientEphemeral, hostStatic, hostEphemeral, hostStaticPrivate,
                                   hostEphemeralPrivate, false));
  EXPECT_FALSE(KeySchedule::derive(clientStatic, clientEphemeral, hostStatic, short31, clientStaticPrivate,
                                   clientEphemeralPrivate, true));
  EXPECT_FALSE(KeySchedule::derive(clientStatic, clientEphemeral, lowOrder, hostEphemeral,
                                   clientStaticPrivate, clientEphemeralPrivate, true));
  EXPECT_FALSE(KeySchedule::derive(clientStatic, lowOrder, hostStatic, hostEphemeral, hostStaticPrivate,
                                   hostEphemeralPrivate, false));
}

TEST(KeySchedule, RandomHandshakesAgreeAtBothEnds) {
  for (int i = 0; i < 8; ++i) {
    const auto cs = crypto::generateX25519(), ce = crypto::generateX25519();
    const auto hs = crypto::generateX25519(), he = crypto::generateX25519();
    const auto client = KeySchedule::derive(cs.publicKey, ce.publicKey, hs.publicKey, he.publicKey,
                                            cs.privateKey, ce.privateKey, true);
    const auto host = KeySchedule::derive(cs.publicKey, ce.publicKey, hs.publicKey, he.publicKey,
                                          hs.privateKey, he.privateKey, false);
    ASSERT_TRUE(client && host);
    EXPECT_EQ(*client, *host);
    EXPECT_NE(client->clientToHost, client->hostToClient);
  }
}

TEST(PairingCode, FormatsSixDigitsWithASpace) {
  const std::pair<std::uint32_t, const char*> cases[] = {
      {0, "000 000"}, {42, "000 042"}, {1000, "001 000"}, {123456, "123 456"}, {999999, "999 999"}};
  for (const auto& [n, text] : cases) EXPECT_EQ(PairingCode::formatted(n), text) << n;
}

TEST(PairingCode, CodeDependsOnEveryByteAndOnNonceOrder) {
  const Bytes transcript(32, 0x11);
  const PairingCode::Nonce clientNonce = counting<16>(0x40), hostNonce = counting<16>(0x80);
  const std::string base = PairingCode::code(transcript, clientNonce, hostNonce);
  ASSERT_EQ(base.size(), 7u);
  EXPECT_EQ(base[3], ' ');
  EXPECT_NE(PairingCode::code(transcript, hostNonce, clientNonce), base);

  // Each byte flipped in turn changes the code (the inputs are fixed, so no chance collision
  // can make this flaky).
  int unchanged = 0;
  auto check = [&](Bytes t, PairingCode::Nonce c, PairingCode::Nonce h) {
    if (PairingCode::code(t, c, h) == base) ++unchanged;
  };
  for (std::size_t i = 0; i < transcript.size(); ++i) {
    Bytes t = transcript;
    t[i] ^= 0x01;
    check(t, clientNonce, hostNonce);
  }
  for (std::size_t i = 0; i < clientNonce.size(); ++i) {
    auto c = clientNonce, h = hostNonce;
    c[i] ^= 0x80;
    check(transcript, c, hostNonce);
    h[i] ^= 0x80;
    check(transcript, clientNonce, h);
  }
  EXPECT_EQ(unchanged, 0);
}

TEST(PairingCode, CommitmentBindsNonceAndTranscript) {
  const Bytes transcript(32, 0x22);
  const PairingCode::Nonce nonce = counting<16>(0x10);
  auto otherNonce = nonce;
  otherNonce[15] ^= 1;
  Bytes otherTranscript = transcript;
  otherTranscript[0] ^= 1;
  const auto c = PairingCode::commitment(nonce, transcript);
  EXPECT_NE(PairingCode::commitment(otherNonce, transcript), c);
  EXPECT_NE(PairingCode::commitment(nonce, otherTranscript), c);
}

TEST(PairingCode, RandomNoncesDiffer) {
  std::set<PairingCode::Nonce> seen;
  for (int i = 0; i < 16; ++i) seen.insert(PairingCode::randomNonce());
  EXPECT_EQ(seen.size(), 16u);
}

TEST(ProtocolLabels, HaveTheirDocumentedBytes) {
  EXPECT_EQ(hexString(ProtocolLabels::bytes(ProtocolLabels::handshakeSalt)), "68616c766f726e32");
  EXPECT_EQ(hexString(ProtocolLabels::bytes(ProtocolLabels::transcriptLabel)),
            "68616c766f726e2068616e647368616b652032");
  EXPECT_EQ(hexString(ProtocolLabels::bytes(ProtocolLabels::commitmentLabel)), "68616c7620636f6d6d697432");
  EXPECT_EQ(hexString(ProtocolLabels::bytes(ProtocolLabels::codeLabel)), "68616c7620636f6465");
}

}  // namespace
}  // namespace halvorn
