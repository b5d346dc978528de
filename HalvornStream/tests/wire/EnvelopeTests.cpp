#include <gtest/gtest.h>

#include <algorithm>

#include "HalvornStream/wire/Envelope.h"
#include "HalvornStream/wire/StreamProtocol.h"
#include "support/HexBytes.h"

namespace halvorn {
namespace {

using testing::hex;
using testing::hexRepeat;

template <std::size_t N>
std::array<std::uint8_t, N> filled(std::uint8_t byte) {
  std::array<std::uint8_t, N> out{};
  out.fill(byte);
  return out;
}

const std::string keyA = hexRepeat("aa", 32);
const std::string keyB = hexRepeat("bb", 32);
const std::string keyC = hexRepeat("cc", 32);
const std::string nonce = hexRepeat("5e", 16);

struct RoundTrip {
  const char* name;
  Envelope value;
  std::string wire;
};

TEST(Envelope, EncodesEveryBodyAndParsesItBack) {
  const RoundTrip cases[] = {
      {"connect",
       {Envelope::Connect{filled<32>(0xAA), filled<32>(0xBB), "iPad"}},
       "5a450220" + keyA + keyB + "04 69506164"},
      {"connect, empty name",
       {Envelope::Connect{filled<32>(0xAA), filled<32>(0xBB), ""}},
       "5a450220" + keyA + keyB + "00"},
      {"hostHello trusted",
       {Envelope::HostHello{filled<32>(0xAA), filled<32>(0xBB), true, filled<32>(0xCC)}},
       "5a450221" + keyA + keyB + "01" + keyC},
      {"hostHello untrusted",
       {Envelope::HostHello{filled<32>(0xAA), filled<32>(0xBB), false, filled<32>(0xCC)}},
       "5a450221" + keyA + keyB + "00" + keyC},
      {"pairingNonce", {Envelope::PairingNonce{filled<16>(0x5E)}}, "5a450222" + nonce},
      {"pairingReveal", {Envelope::PairingReveal{filled<16>(0x5E)}}, "5a450223" + nonce},
      {"refused", {Envelope::Refused{7}}, "5a450224 07"},
      {"sealed", {Envelope::Sealed{{1, 2, 3}}}, "5a450230 010203"},
      {"sealed, empty", {Envelope::Sealed{}}, "5a450230"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes wire = hex(c.wire);
    EXPECT_EQ(hexString(c.value.encoded()), hexString(wire));
    EXPECT_EQ(Envelope::parse(wire), c.value);
  }
}

TEST(Envelope, RejectsDatagramsThatBreakTheLayout) {
  const struct {
    const char* name;
    std::string wire;
  } cases[] = {
      {"empty", ""},
      {"punch probe", "00"},
      {"three bytes", "5a4502"},
      {"version 1", "5a450120" + keyA + keyB + "00"},
      {"wrong magic", "5a460230"},
      {"type 0x25", "5a450225 00"},
      {"stream-message type 1", "5a450201 00"},
      {"type 0x1f", "5a45021f"},
      {"connect without name length", "5a450220" + keyA + keyB},
      {"connect with a short ephemeral key", "5a450220" + keyA + hexRepeat("bb", 31)},
      {"connect name shorter than its length", "5a450220" + keyA + keyB + "05 61626364"},
      {"hostHello commitment one byte short", "5a450221" + keyA + keyB + "01" + hexRepeat("cc", 31)},
      {"hostHello without trusted byte", "5a450221" + keyA + keyB},
      {"pairingNonce of 15 bytes", "5a450222" + hexRepeat("5e", 15)},
      {"pairingReveal of 15 bytes", "5a450223" + hexRepeat("5e", 15)},
      {"refused without reason", "5a450224"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Envelope::parse(hex(c.wire)), std::nullopt);
  }
}

TEST(Envelope, IgnoresBytesAfterTheLastField) {
  const struct {
    const char* name;
    std::string wire;
    Envelope expected;
  } cases[] = {
      {"pairingReveal of 21 bytes", "5a450223" + nonce + "ff", {Envelope::PairingReveal{filled<16>(0x5E)}}},
      {"refused with extra", "5a450224 0908", {Envelope::Refused{9}}},
      {"connect with extra",
       "5a450220" + keyA + keyB + "01 41 4242",
       {Envelope::Connect{filled<32>(0xAA), filled<32>(0xBB), "A"}}},
      {"hostHello with extra",
       "5a450221" + keyA + keyB + "01" + keyC + "00",
       {Envelope::HostHello{filled<32>(0xAA), filled<32>(0xBB), true, filled<32>(0xCC)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Envelope::parse(hex(c.wire)), c.expected);
  }
}

TEST(Envelope, AnyNonZeroTrustedByteMeansTrusted) {
  for (const char* byte : {"02", "80", "ff"}) {
    SCOPED_TRACE(byte);
    auto parsed = Envelope::parse(hex("5a450221" + keyA + keyB + byte + keyC));
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(std::get<Envelope::HostHello>(parsed->value).trusted);
  }
}

TEST(Envelope, ConnectNameIsCutTo64BytesAndABrokenTailReadsAsReplacement) {
  const struct {
    const char* name;
    std::string deviceName;
    std::size_t writtenLength;
    std::string readBack;
  } cases[] = {
      {"70 ASCII bytes", std::string(70, 'x'), 64, std::string(64, 'x')},
      {"exactly 64", std::string(64, 'y'), 64, std::string(64, 'y')},
      {"63 ASCII then e-acute", std::string(63, 'z') + "\xC3\xA9", 64, std::string(63, 'z') + "\xEF\xBF\xBD"},
      {"62 ASCII then e-acute fits", std::string(62, 'z') + "\xC3\xA9", 64,
       std::string(62, 'z') + "\xC3\xA9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Envelope value{Envelope::Connect{filled<32>(1), filled<32>(2), c.deviceName}};
    const Bytes wire = value.encoded();
    ASSERT_EQ(wire.size(), 69 + c.writtenLength);
    EXPECT_EQ(wire[68], c.writtenLength);
    auto parsed = Envelope::parse(wire);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(std::get<Envelope::Connect>(parsed->value).name, c.readBack);
  }
}

TEST(Envelope, InvalidUtf8InANameIsReplaced) {
  auto parsed = Envelope::parse(hex("5a450220" + keyA + keyB + "03 41ff42"));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(std::get<Envelope::Connect>(parsed->value).name,
            "A\xEF\xBF\xBD"
            "B");
}

TEST(Envelope, HeadersAreTheConstantBytes) {
  EXPECT_EQ(hexString(Envelope::sealedHeader), "5a450230");
  EXPECT_EQ(Envelope::header(Envelope::Kind::sealed), Envelope::sealedHeader);
  EXPECT_EQ(hexString(Envelope::header(Envelope::Kind::connect)), "5a450220");
  EXPECT_EQ(hexString(Envelope::header(Envelope::Kind::refused)), "5a450224");
  const Bytes sealed = Envelope{Envelope::Sealed{{9}}}.encoded();
  EXPECT_TRUE(std::equal(Envelope::sealedHeader.begin(), Envelope::sealedHeader.end(), sealed.begin()));
}

TEST(Envelope, EqualityComparesCaseAndEveryField) {
  const Envelope a{Envelope::PairingNonce{filled<16>(1)}};
  EXPECT_EQ(a, (Envelope{Envelope::PairingNonce{filled<16>(1)}}));
  EXPECT_NE(a, (Envelope{Envelope::PairingReveal{filled<16>(1)}}));
  EXPECT_NE(a, (Envelope{Envelope::PairingNonce{filled<16>(2)}}));
  auto hello = Envelope::HostHello{filled<32>(1), filled<32>(2), true, filled<32>(3)};
  auto other = hello;
  other.trusted = false;
  EXPECT_NE(Envelope{hello}, Envelope{other});
}

TEST(StreamProtocol, ConstantsAndTheHostClock) {
  EXPECT_EQ(StreamProtocol::port, 5960);
  EXPECT_EQ(StreamProtocol::bonjourType, "_zelto._udp");
  EXPECT_EQ(StreamProtocol::version, 2);
  EXPECT_EQ(StreamProtocol::retransmitLifetimeHostTime, 500'000'000u);
  HostTime previous = StreamProtocol::now();
  EXPECT_GT(previous, 0u);
  for (int i = 0; i < 10'000; ++i) {
    const HostTime next = StreamProtocol::now();
    ASSERT_GE(next, previous);
    previous = next;
  }
  // The same source as every timer: the shared system clock.
  const HostTime before = SystemClock::shared().now();
  const HostTime now = StreamProtocol::now();
  EXPECT_GE(now, before);
  EXPECT_GE(SystemClock::shared().now(), now);
}

}  // namespace
}  // namespace halvorn
