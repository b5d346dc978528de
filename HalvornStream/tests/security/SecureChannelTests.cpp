#include <gtest/gtest.h>

#include "HalvornStream/base/ByteWriter.h"
#include "HalvornStream/security/SecureChannel.h"
#include "HalvornStream/wire/Envelope.h"

namespace halvorn {

// Lets tests start a channel's send counter near its end.
class SecureChannelTestAccess {
 public:
  static void setSendCounter(SecureChannel& channel, std::uint64_t counter) {
    channel.sendCounter_ = counter;
  }
};

namespace {

constexpr auto& sealedHeader = Envelope::sealedHeader;

KeySchedule::Keys fixedKeys() {
  KeySchedule::Keys keys;
  keys.clientToHost.fill(0x11);
  keys.hostToClient.fill(0x22);
  keys.transcript.fill(0x33);
  return keys;
}

// A sealed datagram with any counter, made with the channel's receive key directly, so
// tests can present counters in any order.
Bytes sealedWithCounter(const crypto::Key32& key, std::uint64_t counter, ByteView plaintext,
                        ByteView associated = sealedHeader) {
  Bytes counterBytes = ByteWriter().u64(counter).take();
  Bytes nonce(4, 0);
  append(nonce, counterBytes);
  Bytes out = counterBytes;
  append(out, crypto::sealChaChaPoly(key, nonce, associated, plaintext));
  return out;
}

struct Channels : ::testing::Test {
  KeySchedule::Keys keys = fixedKeys();
  SecureChannel client{keys, true};
  SecureChannel host{keys, false};

  Bytes toHost(std::uint64_t counter) {
    return sealedWithCounter(keys.clientToHost, counter, ByteWriter().u64(counter).take());
  }
  bool hostAccepts(std::uint64_t counter) { return host.open(toHost(counter), sealedHeader).has_value(); }
};

TEST_F(Channels, SealedFormCarriesCounterCiphertextAndTag) {
  const Bytes plaintext(20, 0xAB);
  const auto first = client.seal(plaintext, sealedHeader);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 44u);
  EXPECT_EQ(hexString(ByteView(*first).first(8)), "0000000000000001");
  // Independently: ChaCha20-Poly1305 with nonce 00000000 ‖ counter and the header as AAD.
  const Bytes nonce = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_EQ(Bytes(first->begin() + 8, first->end()),
            crypto::sealChaChaPoly(keys.clientToHost, nonce, sealedHeader, plaintext));
  const auto second = client.seal(plaintext, sealedHeader);
  EXPECT_EQ(hexString(ByteView(*second).first(8)), "0000000000000002");
  EXPECT_EQ(client.sendCounter(), 2u);
  EXPECT_EQ(host.open(*first, sealedHeader), plaintext);
}

TEST_F(Channels, OppositeEndsOpenEachOtherButNotThemselves) {
  const Bytes message = toBytes("stream message");
  const auto up = client.seal(message, sealedHeader);
  const auto down = host.seal(message, sealedHeader);
  EXPECT_EQ(host.open(*up, sealedHeader), message);
  EXPECT_EQ(client.open(*down, sealedHeader), message);

  SecureChannel otherClient(keys, true);
  EXPECT_FALSE(otherClient.open(*client.seal(message, sealedHeader), sealedHeader));
  EXPECT_FALSE(client.open(*client.seal(message, sealedHeader), sealedHeader));

  auto otherKeys = keys;
  otherKeys.clientToHost[0] ^= 1;
  SecureChannel otherHost(otherKeys, false);
  EXPECT_FALSE(otherHost.open(*client.seal(message, sealedHeader), sealedHeader));
}

TEST_F(Channels, MalformedDatagramsOpenToNothing) {
  const auto good = *client.seal(Bytes(10, 1), sealedHeader);
  EXPECT_FALSE(host.open(ByteView(good).first(23), sealedHeader));
  EXPECT_FALSE(host.open(Bytes{}, sealedHeader));
  // Exactly the overhead: an empty message is legal.
  const auto empty = *client.seal(Bytes{}, sealedHeader);
  ASSERT_EQ(empty.size(), SecureChannel::overhead);
  EXPECT_EQ(host.open(empty, sealedHeader), Bytes{});
  // Counter 0 is never accepted, even with a valid tag.
  EXPECT_FALSE(host.open(sealedWithCounter(keys.clientToHost, 0, Bytes(4, 9)), sealedHeader));
}

TEST_F(Channels, ForgeriesDoNotMarkTheirCounter) {
  const Bytes message = toBytes("payload");
  const Bytes good = client.seal(message, sealedHeader).value();
  ASSERT_EQ(good.size(), message.size() + SecureChannel::overhead);
  auto flippedText = good;
  flippedText[9] ^= 0x04;
  auto flippedTag = good;
  flippedTag[good.size() - 1] ^= 0x80;
  auto flippedCounter = good;
  flippedCounter[7] ^= 0x02;  // counter 3: the nonce no longer matches the tag
  const Bytes otherHeader = {0x5A, 0x45, 0x02, 0x21};
  EXPECT_FALSE(host.open(flippedText, sealedHeader));
  EXPECT_FALSE(host.open(flippedTag, sealedHeader));
  EXPECT_FALSE(host.open(flippedCounter, sealedHeader));
  EXPECT_FALSE(host.open(good, otherHeader));
  EXPECT_FALSE(host.open(good, Bytes{}));
  // None of those moved the window: the real datagram opens, and counter 3 is still fresh.
  EXPECT_EQ(host.open(good, sealedHeader), message);
  EXPECT_TRUE(hostAccepts(3));
}

TEST_F(Channels, EachCounterOpensOnce) {
  const auto datagram = *client.seal(toBytes("once"), sealedHeader);
  EXPECT_TRUE(host.open(datagram, sealedHeader));
  EXPECT_FALSE(host.open(datagram, sealedHeader));
}

TEST_F(Channels, ReusedBuffersTakeTheSizeOfEachResult) {
  Bytes sealed;
  Bytes opened;
  for (std::size_t size : {1000u, 3u, 0u, 40u}) {
    const Bytes message(size, static_cast<std::uint8_t>(size));
    ASSERT_TRUE(client.sealInto(message, sealedHeader, sealed));
    EXPECT_EQ(sealed.size(), size + SecureChannel::overhead);
    ASSERT_TRUE(host.openInto(sealed, sealedHeader, opened));
    EXPECT_EQ(opened, message);
  }
  // A replay through the buffer form is refused like any other.
  EXPECT_FALSE(host.openInto(sealed, sealedHeader, opened));
}

TEST_F(Channels, SendCounterIsNeverReused) {
  SecureChannelTestAccess::setSendCounter(client, std::numeric_limits<std::uint64_t>::max() - 1);
  const auto last = client.seal(toBytes("last"), sealedHeader);
  ASSERT_TRUE(last);
  EXPECT_EQ(hexString(ByteView(*last).first(8)), "ffffffffffffffff");
  EXPECT_EQ(host.open(*last, sealedHeader), toBytes("last"));
  EXPECT_FALSE(client.seal(toBytes("after"), sealedHeader));
  EXPECT_FALSE(client.seal(toBytes("after"), sealedHeader));
  EXPECT_EQ(client.sendCounter(), std::numeric_limits<std::uint64_t>::max());
}

// A table of counter sequences: each step presents one counter and says whether it opens.
struct Step {
  std::uint64_t counter;
  bool accepted;
};
struct WindowCase {
  const char* name;
  std::vector<Step> steps;
};

class ReplayWindowCases : public Channels, public ::testing::WithParamInterface<WindowCase> {};

TEST_P(ReplayWindowCases, AcceptsExactlyTheExpectedCounters) {
  for (const auto& step : GetParam().steps) {
    EXPECT_EQ(hostAccepts(step.counter), step.accepted) << "counter " << step.counter;
  }
}

constexpr std::uint64_t top = std::numeric_limits<std::uint64_t>::max();

INSTANTIATE_TEST_SUITE_P(
    SecureChannel, ReplayWindowCases,
    ::testing::Values(
        WindowCase{"firstMayBeAnyCounter",
                   {{7000, true}, {7000, false}, {6999, true}, {2905, true}, {2904, false}}},
        WindowCase{"edgeOfTheWindow", {{5000, true}, {905, true}, {904, false}, {904, false}, {905, false}}},
        WindowCase{"counterZeroNever", {{0, false}, {1, true}, {0, false}}},
        // 11..99 were skipped over by the jump to 100; each opens once afterwards.
        WindowCase{"smallJumpKeepsGaps",
                   {{10, true}, {100, true}, {11, true}, {50, true}, {99, true}, {50, false}, {10, false}}},
        // A jump of more than a window clears all of it; what lies behind is too old.
        WindowCase{"bigJumpClearsEverything",
                   {{10, true}, {5000, true}, {9, false}, {10, false}, {904, false}, {905, true}}},
        // Counters 4096 apart share a bit: moving forward must clear the bits of the counters
        // it skips, or 4101 would look like a replay of 5.
        WindowCase{"bitSharedAcrossTheWrap",
                   {{5, true}, {4102, true}, {4101, true}, {5, false}, {4101, false}}},
        WindowCase{"advanceOneWindowExactly",
                   {{100, true}, {4196, true}, {101, true}, {100, false}, {4195, true}, {4196, false}}},
        WindowCase{"advanceOneMoreThanAWindow",
                   {{100, true}, {4197, true}, {101, false}, {102, true}, {4197, false}}},
        WindowCase{"ringWrapsManyTimes",
                   {{4000, true},
                    {8000, true},
                    {12000, true},
                    {16000, true},
                    {11905, true},
                    {11904, false},
                    {15999, true},
                    {12000, false},
                    {16000, false}}},
        WindowCase{"nearTheEndOfTheCounterSpace",
                   {{top - 10, true},
                    {top, true},
                    {top - 5, true},
                    {top - 10, false},
                    {top - 4095, true},
                    {top - 4096, false},
                    {top, false}}}),
    [](const ::testing::TestParamInfo<WindowCase>& test) { return test.param.name; });

TEST(ReplayWindow, OutOfOrderWithinAWindowAllAcceptedOnce) {
  ReplayWindow window;
  ASSERT_TRUE(window.record(4096));
  // Every counter from 1 to 4095 is fewer than 4096 behind: each is accepted once, in reverse.
  for (std::uint64_t c = 4095; c >= 1; --c) ASSERT_TRUE(window.record(c)) << c;
  for (std::uint64_t c = 1; c <= 4096; ++c) ASSERT_FALSE(window.admits(c)) << c;
  // Moving one step forward pushes counter 1 out and frees bit 4097 % 4096 == 1 for 4097 only.
  EXPECT_TRUE(window.record(4097));
  EXPECT_FALSE(window.admits(1));
  EXPECT_FALSE(window.admits(4097));
  EXPECT_EQ(window.highestReceived(), 4097u);
}

}  // namespace
}  // namespace halvorn
