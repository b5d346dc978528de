#include <gtest/gtest.h>

#include <unordered_set>

#include "HalvornStream/wire/Chroma.h"
#include "HalvornStream/wire/HostInfo.h"
#include "HalvornStream/wire/InputEvent.h"
#include "HalvornStream/wire/RemoteDisplay.h"
#include "HalvornStream/wire/StreamMessage.h"
#include "HalvornStream/wire/TransferKind.h"
#include "support/HexBytes.h"

namespace halvorn {
namespace {

using testing::hex;
using Report = StreamMessage::Report;
using TrackedArea = StreamMessage::TrackedArea;

std::optional<InputEvent> readEvent(const std::string& wire) {
  const Bytes bytes = hex(wire);
  ByteReader reader(bytes);
  return readInputEvent(reader);
}

TEST(InputEvent, DecodesEachKindFromItsByteForm) {
  using E = InputEvent;
  const struct {
    const char* wire;
    std::optional<InputEvent> expected;
  } cases[] = {
      {"01 ffff 0000 07", E{E::Pointer{65535, 0, E::primaryButton | E::middleButton | E::secondaryButton}}},
      {"02 0001 fffe", E{E::Scroll{1, -2}}},
      {"02 8000 7fff", E{E::Scroll{-32768, 32767}}},
      {"03 0000ffe1 80", E{E::Key{0xFFE1, true}}},
      {"03 0000ffe1 00", E{E::Key{0xFFE1, false}}},
      {"04 fff6 000a 00", E{E::SmoothScroll{-10, 10, E::ScrollPhase::none}}},
      {"04 0000 0000 06", E{E::SmoothScroll{0, 0, E::ScrollPhase::momentumEnded}}},
      {"05 00 00000003", E{E::Paste{E::PasteSource::text, 3}}},
      {"05 01 ffffffff", E{E::Paste{E::PasteSource::image, 0xFFFFFFFF}}},
      {"04 0000 0000 07", std::nullopt},
      {"04 0000 0000 ff", std::nullopt},
      {"05 02 00000003", std::nullopt},
      {"00 0000 0000 00", std::nullopt},
      {"06 0000 0000 00", std::nullopt},
      {"", std::nullopt},
      {"01 ffff 0000", std::nullopt},
      {"03 0000ffe1", std::nullopt},
      {"05 00 000003", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wire);
    EXPECT_EQ(readEvent(c.wire), c.expected);
    if (c.expected) {
      ByteWriter w;
      writeInputEvent(w, *c.expected);
      const Bytes expectedWire = hex(c.wire);
      // Booleans are written back as 1 or 0.
      Bytes normalized = expectedWire;
      if (normalized[0] == 3) normalized.back() = normalized.back() ? 1 : 0;
      EXPECT_EQ(hexString(w.data()), hexString(normalized));
    }
  }
}

const std::string fixedSix = "000000000000000a 00000000 00000001 00000000 00 00000064";

Report baseReport() {
  Report r;
  r.clientTime = 10;
  r.framesReceived = 1;
  r.receivedKbps = 100;
  r.packetsExpected = 16;
  r.packetsMissing = 1;
  return r;
}

TEST(Report, OptionalFieldsAreWrittenOnlyInOrder) {
  const struct {
    const char* name;
    std::optional<std::uint16_t> queueMs;
    std::optional<std::uint64_t> receivedBytes;
    std::optional<std::uint16_t> roundTripMs;
    bool keyframeOnly;
    std::string tail;
  } cases[] = {
      {"none", {}, {}, {}, false, ""},
      {"all, keyframe only", 5, 0x1234, 12, true, "0005 0000000000001234 000c 01"},
      {"all, not keyframe only", 5, 0x1234, 12, false, "0005 0000000000001234 000c 00"},
      {"queueMs absent ends the report", {}, 0x1234, 12, true, ""},
      {"receivedBytes absent ends it after queueMs", 5, {}, 12, true, "0005"},
      {"roundTripMs absent ends it after receivedBytes", 5, 0x1234, {}, true, "0005 0000000000001234"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Report r = baseReport();
    r.queueMs = c.queueMs;
    r.receivedBytes = c.receivedBytes;
    r.roundTripMs = c.roundTripMs;
    r.setKeyframeOnly(c.keyframeOnly);
    ByteWriter w;
    writeReport(w, r);
    EXPECT_EQ(hexString(w.data()), hexString(hex(fixedSix + "00000010 00000001" + c.tail)));
  }
}

TEST(Report, LaterFieldsAreReadOnlyWhenTheyFit) {
  const struct {
    const char* name;
    std::string after;  // bytes after receivedKbps
    std::uint32_t packetsExpected, packetsMissing;
    std::optional<std::uint16_t> queueMs;
    std::optional<std::uint64_t> receivedBytes;
    std::optional<std::uint16_t> roundTripMs;
    bool keyframeOnly;
  } cases[] = {
      {"nothing after the required fields", "", 0, 0, {}, {}, {}, false},
      {"2 bytes become queueMs", "0007", 0, 0, 7, {}, {}, false},
      {"4 bytes become packetsExpected", "00000009", 9, 0, {}, {}, {}, false},
      {"6 bytes: expected, then queueMs", "00000009 0007", 9, 0, 7, {}, {}, false},
      {"counts and queueMs", "00000009 00000002 0007", 9, 2, 7, {}, {}, false},
      {"receivedBytes that does not fit is skipped", "00000009 00000002 0007 000c", 9, 2, 7, {}, 12, false},
      {"roundTripMs without a final byte", "00000009 00000002 0007 0000000000000100 000c", 9, 2, 7, 256, 12,
       false},
      {"final byte 0x02", "00000009 00000002 0007 0000000000000100 000c 02", 9, 2, 7, 256, 12, false},
      {"final byte 0x03", "00000009 00000002 0007 0000000000000100 000c 03", 9, 2, 7, 256, 12, true},
      {"final byte 0x01 then more", "00000009 00000002 0007 0000000000000100 000c 01 ff", 9, 2, 7, 256, 12,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes body = hex(fixedSix + c.after);
    ByteReader reader(body);
    auto r = readReport(reader);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->clientTime, 10u);
    EXPECT_EQ(r->framesReceived, 1u);
    EXPECT_EQ(r->receivedKbps, 100u);
    EXPECT_EQ(r->packetsExpected, c.packetsExpected);
    EXPECT_EQ(r->packetsMissing, c.packetsMissing);
    EXPECT_EQ(r->queueMs, c.queueMs);
    EXPECT_EQ(r->receivedBytes, c.receivedBytes);
    EXPECT_EQ(r->roundTripMs, c.roundTripMs);
    EXPECT_EQ(r->keyframeOnly(), c.keyframeOnly);
  }
}

TEST(Report, RequiredFieldsMustBePresent) {
  const Bytes body = hex(fixedSix);
  for (std::size_t length = 0; length < body.size(); ++length) {
    ByteReader reader(ByteView(body.data(), length));
    EXPECT_FALSE(readReport(reader)) << length;
  }
}

TEST(Report, KeyframeOnlyHoldsOnlyWithARoundTrip) {
  Report r = baseReport();
  r.setKeyframeOnly(true);
  EXPECT_FALSE(r.keyframeOnly()) << "constructing it without roundTripMs stores false";
  r.roundTripMs = 5;
  EXPECT_FALSE(r.keyframeOnly());
  r.setKeyframeOnly(true);
  EXPECT_TRUE(r.keyframeOnly());
  Report withoutRoundTrip = r;
  withoutRoundTrip.roundTripMs.reset();
  EXPECT_FALSE(withoutRoundTrip.keyframeOnly());
  Report plain = baseReport();
  EXPECT_EQ(withoutRoundTrip, plain);
}

TEST(HostInfo, KeepsWholeAddressesAndWritesAtMostFour) {
  const Bytes six = hex("001122334455"), eight = hex("0011223344556677"), other = hex("a1a2a3a4a5a6");
  const auto kept = HostInfo::wholeAddresses({six, eight, other, {}});
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(Bytes(kept[0].begin(), kept[0].end()), six);
  EXPECT_EQ(Bytes(kept[1].begin(), kept[1].end()), other);

  HostInfo five{HostInfo::wholeAddresses({six, other, six, other, six}), true, true, true};
  ByteWriter w;
  writeHostInfo(w, five);
  EXPECT_EQ(hexString(w.data()),
            "18"
            "001122334455a1a2a3a4a5a6001122334455a1a2a3a4a5a6"
            "07");
}

TEST(HostInfo, ReadsEveryWholeAddressAndTheFlags) {
  std::string thirty;
  for (int i = 0; i < 5; ++i) thirty += "0a0b0c0d0e0" + std::to_string(i);
  const struct {
    const char* name;
    std::string wire;
    std::size_t addresses;
    bool wakes, privacy, pastes;
  } cases[] = {
      {"count 13 drops the 13th byte", "0d 001122334455 66778899aabb cc 01", 2, true, false, false},
      {"count 30 reads five", "1e" + thirty + "02", 5, false, true, false},
      {"count 0", "00 04", 0, false, false, true},
      {"other flag bits ignored", "00 f8", 0, false, false, false},
      {"every flag", "00 ff", 0, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes body = hex(c.wire);
    ByteReader reader(body);
    auto info = readHostInfo(reader);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->macAddresses.size(), c.addresses);
    EXPECT_EQ(info->wakesForNetwork, c.wakes);
    EXPECT_EQ(info->privacy, c.privacy);
    EXPECT_EQ(info->pastes, c.pastes);
  }
  const Bytes thirteen = hex("0d 001122334455 66778899aabb cc 01");
  ByteReader reader(thirteen);
  EXPECT_EQ(hexString(readHostInfo(reader)->macAddresses[1]), "66778899aabb");
}

TEST(WireEnumerations, ConvertFromAndToTheirWireValues) {
  EXPECT_EQ(chromaFromWire(0), Chroma::yuv420);
  EXPECT_EQ(chromaFromWire(3), Chroma::yuv444);
  for (std::uint8_t bad : {1, 2, 4, 255}) EXPECT_EQ(chromaFromWire(bad), std::nullopt) << int{bad};
  EXPECT_EQ(wireValue(Chroma::yuv444), 3);
  EXPECT_EQ(wireValue(Chroma::yuv420), 0);

  EXPECT_EQ(transferKindFromWire(1), TransferKind::file);
  EXPECT_EQ(transferKindFromWire(2), TransferKind::clipboardImage);
  for (std::uint8_t bad : {0, 3, 255}) EXPECT_EQ(transferKindFromWire(bad), std::nullopt) << int{bad};
  EXPECT_EQ(wireValue(TransferKind::clipboardImage), 2);
}

TEST(TrackedArea, SetOperations) {
  const TrackedArea none{};
  const TrackedArea other{0x01};
  const TrackedArea both = TrackedArea::frontWindow | other;
  EXPECT_EQ(TrackedArea::frontWindow.rawValue, 0x02);
  EXPECT_TRUE(none.isEmpty());
  EXPECT_FALSE(both.isEmpty());
  EXPECT_EQ(both.rawValue, 0x03);
  EXPECT_TRUE(both.contains(TrackedArea::frontWindow));
  EXPECT_FALSE(other.contains(TrackedArea::frontWindow));
  EXPECT_EQ(both & TrackedArea::frontWindow, TrackedArea::frontWindow);
  EXPECT_EQ(both - TrackedArea::frontWindow, other);
  EXPECT_TRUE((other & TrackedArea::frontWindow).isEmpty());
  EXPECT_TRUE((TrackedArea::frontWindow - TrackedArea::frontWindow).isEmpty());
}

TEST(RemoteDisplay, VirtualIdsEqualityAndHash) {
  const struct {
    std::uint32_t id;
    bool isVirtual;
  } ids[] = {{RemoteDisplay::virtualExtended, true},
             {RemoteDisplay::virtualMirrored, true},
             {0xFFFFFF00, false},
             {0xFFFFFF03, false},
             {1, false}};
  for (const auto& c : ids) EXPECT_EQ((RemoteDisplay{c.id, "x", 1, 1}).isVirtual(), c.isVirtual) << c.id;

  const RemoteDisplay a{7, "Studio", 5120, 2880};
  EXPECT_EQ(a, (RemoteDisplay{7, "Studio", 5120, 2880}));
  EXPECT_NE(a, (RemoteDisplay{7, "Studio", 5120, 2881}));
  EXPECT_NE(a, (RemoteDisplay{7, "studio", 5120, 2880}));
  EXPECT_NE(a, (RemoteDisplay{8, "Studio", 5120, 2880}));
  EXPECT_EQ(std::hash<RemoteDisplay>{}(a),
            std::hash<RemoteDisplay>{}(RemoteDisplay{7, "Studio", 5120, 2880}));
  std::unordered_set<RemoteDisplay> set{a, a, RemoteDisplay{7, "Studio", 2560, 1440}};
  EXPECT_EQ(set.size(), 2u);
}

}  // namespace
}  // namespace halvorn
