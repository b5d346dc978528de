#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "HalvornStream/wire/StreamMessage.h"
#include "HalvornStream/wire/StreamProtocol.h"
#include "support/HexBytes.h"

namespace halvorn {
namespace {

using testing::hex;
using testing::hexRepeat;
using M = StreamMessage;

M::Report fullReport() {
  M::Report r;
  r.clientTime = 1;
  r.framesReceived = 60;
  r.framesLost = 1;
  r.wantsKeyframe = true;
  r.receivedKbps = 10000;
  r.packetsExpected = 500;
  r.packetsMissing = 2;
  r.queueMs = 5;
  r.receivedBytes = 0x100000;
  r.roundTripMs = 12;
  r.setKeyframeOnly(true);
  return r;
}

VideoPacket packet(std::uint8_t flagsForTest) {
  VideoPacket p{.frame = 0x01020304,
                .index = 1,
                .count = 3,
                .captureTime = 0x1122334455667788,
                .payload = {0xAA, 0xBB},
                .fecGroups = 2};
  p.isKeyframe = (flagsForTest & 0x01) != 0;
  p.isParity = (flagsForTest & 0x02) != 0;
  p.isRetransmission = (flagsForTest & 0x04) != 0;
  p.isReference = (flagsForTest & 0x08) != 0;
  p.inBands = (flagsForTest & 0x20) != 0;
  return p;
}

VideoPacket refreshPacket() {
  VideoPacket p = packet(0x08);
  p.refreshBase = 10;
  return p;
}

struct Fixture {
  const char* name;
  StreamMessage message;
  std::string wire;
  // Bytes up to the end of the last required field: every shorter prefix is no message.
  std::size_t required;
};

// One fixture per layout, every case of the union at least once.
std::vector<Fixture> fixtures() {
  return {
      {"video", {packet(0x00)}, "5a450201 01020304 0001 0003 00 02 1122334455667788 aabb", 22},
      {"video parity, resent, reference, banded",
       {packet(0x2E)},
       "5a450201 01020304 0001 0003 2e 02 1122334455667788 aabb",
       22},
      {"video with refresh base",
       {refreshPacket()},
       "5a450201 01020304 0001 0003 18 02 1122334455667788 0000000a aabb",
       26},
      {"video keyframe, empty payload",
       {VideoPacket{.frame = 7, .index = 0, .count = 1, .isKeyframe = true, .captureTime = 9}},
       "5a450201 00000007 0000 0001 01 00 0000000000000009",
       22},
      {"hello, every capability",
       {M::Hello{0x0102030405060708, 2732, 2048, true, true, true, true, true, 150000}},
       "5a450202 0102030405060708 0aac 0800 1f 000249f0",
       21},
      {"hello, 4:4:4 and bands",
       {M::Hello{1, 1024, 768, true, false, false, true, false, 8000}},
       "5a450202 0000000000000001 0400 0300 09 00001f40",
       21},
      {"config 4:4:4", {M::Config{1920, 1080, Chroma::yuv444, 20000}}, "5a450203 0780 0438 03 00004e20", 13},
      {"config 4:2:0", {M::Config{640, 480, Chroma::yuv420, 1}}, "5a450203 0280 01e0 00 00000001", 13},
      {"report, every field",
       {fullReport()},
       "5a450204 0000000000000001 00000000 0000003c 00000001 01 00002710 000001f4 00000002 0005 "
       "0000000000100000 000c 01",
       29},
      {"pong",
       {M::Pong{0xA1A2A3A4A5A6A7A8, 0xB1B2B3B4B5B6B7B8, 12000, 60, 7, true}},
       "5a450205 a1a2a3a4a5a6a7a8 b1b2b3b4b5b6b7b8 00002ee0 3c 00000007 01",
       25},
      {"bye", {M::Bye{}}, "5a450206", 4},
      {"input, one event of each kind",
       {M::Input{100,
                 {{InputEvent::Pointer{65535, 2, 0x05}},
                  {InputEvent::Scroll{-2, 3}},
                  {InputEvent::Key{0xFF0D, true}},
                  {InputEvent::SmoothScroll{-1, 256, InputEvent::ScrollPhase::momentumEnded}},
                  {InputEvent::Paste{InputEvent::PasteSource::image, 9}}}}},
       "5a450207 00000064 05 | 01 ffff 0002 05 | 02 fffe 0003 | 03 0000ff0d 01 | 04 ffff 0100 06 | 05 01 "
       "00000009",
       38},
      {"input, no events", {M::Input{7, {}}}, "5a450207 00000007 00", 9},
      {"pairingResult approved", {M::PairingResult{true}}, "5a450208 01", 5},
      {"pairingResult refused", {M::PairingResult{false}}, "5a450208 00", 5},
      {"clipboard", {M::Clipboard{1, 0, 2, {0x68, 0x69}}}, "5a450209 00000001 0000 0002 6869", 12},
      {"clipboardAck", {M::ClipboardAck{0xDEADBEEF}}, "5a45020a deadbeef", 8},
      {"displays",
       {M::Displays{42,
                    {RemoteDisplay{42, "Built-in", 1512, 982},
                     RemoteDisplay{RemoteDisplay::virtualMirrored, "", 2732, 2048}}}},
       "5a45020b 0000002a 02 | 0000002a 05e8 03d6 08 4275696c742d696e | ffffff02 0aac 0800 00",
       35},
      {"displays, none", {M::Displays{0, {}}}, "5a45020b 00000000 00", 9},
      {"selectDisplay", {M::SelectDisplay{RemoteDisplay::virtualExtended}}, "5a45020c ffffff01", 8},
      {"audio", {M::Audio{5, {0xFC, 0xFF, 0xFE}}}, "5a45020d 00000005 fcfffe", 8},
      {"audio, empty packet", {M::Audio{6, {}}}, "5a45020d 00000006", 8},
      {"audioEnabled", {M::AudioEnabled{true}}, "5a45020e 01", 5},
      {"hostInfo",
       {HostInfo{
           {{0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, {0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB}}, true, false, true}},
       "5a45020f 0c 001122334455 66778899aabb 05",
       18},
      {"hostInfo, no addresses, privacy", {HostInfo{{}, false, true, false}}, "5a45020f 00 02", 6},
      {"privacy", {M::Privacy{true}}, "5a450210 01", 5},
      {"privacy off", {M::Privacy{false}}, "5a450210 00", 5},
      {"transferOffer",
       {M::TransferOffer{3, TransferKind::clipboardImage, 0x100000000, "a.png"}},
       "5a450211 00000003 02 0000000100000000 0005 612e706e67",
       24},
      {"transferOffer file",
       {M::TransferOffer{4, TransferKind::file, 10, ""}},
       "5a450211 00000004 01 000000000000000a 0000",
       19},
      {"transferData", {M::TransferData{3, 7, {0x01, 0x02}}}, "5a450212 00000003 00000007 0102", 12},
      {"transferAck",
       {M::TransferAck{3, 10, 12, 0x8000000000000001}},
       "5a450213 00000003 0000000a 0000000c 8000000000000001",
       24},
      {"transferCancel", {M::TransferCancel{3}}, "5a450214 00000003", 8},
      {"cursor with input and serial",
       {M::Cursor{9, 100, 200, true, 42, 7}},
       "5a450215 00000009 0064 00c8 01 0000002a 00000007",
       13},
      {"cursor, hidden, plain",
       {M::Cursor{9, 1, 2, false, std::nullopt, std::nullopt}},
       "5a450215 00000009 0001 0002 00",
       13},
      {"cursorShape",
       {M::CursorShape{9, 4, 5, 1, 3, {0x89, 0x50, 0x4E, 0x47}}},
       "5a450216 00000009 0004 0005 01 03 89504e47",
       14},
      {"cursorRequest", {M::CursorRequest{9}}, "5a450217 00000009", 8},
      {"retransmit", {M::Retransmit{77, {0, 5, 65535}}}, "5a450218 0000004d 0003 0000 0005 ffff", 16},
      {"identify", {M::Identify{}}, "5a450219", 4},
      {"identified", {M::Identified{}}, "5a45021a", 4},
      {"track front window", {M::Track{M::TrackedArea::frontWindow}}, "5a45021b 02", 5},
      {"track, any raw byte", {M::Track{M::TrackedArea{0xFF}}}, "5a45021b ff", 5},
      {"area",
       {M::Area{M::TrackedArea::frontWindow, 10, 20, 800, 600}},
       "5a45021c 02 000a 0014 0320 0258",
       13},
      {"fitFrontWindow", {M::FitFrontWindow{}}, "5a45021d", 4},
      {"referenceReceived", {M::ReferenceReceived{0x12345678}}, "5a45021e 12345678", 8},
  };
}

TEST(StreamMessage, EveryMessageEncodesToItsFixtureAndDecodesBack) {
  std::vector<bool> typesSeen(31, false);
  for (const auto& f : fixtures()) {
    SCOPED_TRACE(f.name);
    const Bytes wire = hex(f.wire);
    EXPECT_EQ(hexString(f.message.encoded()), hexString(wire));
    EXPECT_EQ(M::parse(wire), f.message);
    ASSERT_EQ(wire[3], static_cast<std::uint8_t>(f.message.type()));
    typesSeen[wire[3]] = true;
  }
  for (int type = 1; type <= 30; ++type) EXPECT_TRUE(typesSeen[type]) << "no fixture for type " << type;
}

TEST(StreamMessage, EveryPrefixShorterThanTheRequiredFieldsIsNoMessage) {
  for (const auto& f : fixtures()) {
    SCOPED_TRACE(f.name);
    const Bytes wire = hex(f.wire);
    ASSERT_LE(f.required, wire.size());
    for (std::size_t length = 0; length < f.required; ++length) {
      EXPECT_EQ(M::parse(ByteView(wire.data(), length)), std::nullopt) << "prefix of " << length;
    }
    EXPECT_TRUE(M::parse(ByteView(wire.data(), f.required))) << "the required fields alone";
  }
}

TEST(StreamMessage, TrailingBytesAreIgnored) {
  for (const auto& f : fixtures()) {
    const Bytes wire = hex(f.wire);
    // Messages whose last field takes the rest would swallow the extra byte.
    const auto type = f.message.type();
    if (type == M::Type::video || type == M::Type::clipboard || type == M::Type::audio ||
        type == M::Type::transferData || type == M::Type::cursorShape || type == M::Type::cursor ||
        type == M::Type::report) {
      continue;
    }
    SCOPED_TRACE(f.name);
    Bytes longer = wire;
    longer.push_back(0xFF);
    EXPECT_EQ(M::parse(longer), f.message);
  }
}

TEST(StreamMessage, HeaderRules) {
  const struct {
    const char* wire;
    std::optional<StreamMessage> expected;
  } cases[] = {
      {"5a450206", M{M::Bye{}}},
      {"5a450219ff", M{M::Identify{}}},
      {"5a45021d0000", M{M::FitFrontWindow{}}},
      {"", std::nullopt},
      {"5a", std::nullopt},
      {"5a4502", std::nullopt},
      {"5a450200", std::nullopt},
      {"5a45021f", std::nullopt},
      {"5a450220", std::nullopt},  // an envelope type is no message type
      {"5a4502ff", std::nullopt},
      {"5a450106", std::nullopt},
      {"5a450306", std::nullopt},
      {"5a460206", std::nullopt},
      {"4a450206", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wire);
    EXPECT_EQ(M::parse(hex(c.wire)), c.expected);
  }
}

TEST(StreamMessage, ReadRejections) {
  const std::string videoHead = "5a450201 00000001";
  const std::string time = "0000000000000005";
  const struct {
    const char* name;
    std::string wire;
  } cases[] = {
      {"video keyframe with refresh base", videoHead + "0000 0001 11 00" + time + "0000000a"},
      {"video refresh base of 3 bytes", videoHead + "0000 0001 10 00" + time + "000000"},
      {"video parity index equal to groups", videoHead + "0003 0008 02 03" + time},
      {"video parity index above groups", videoHead + "0004 0008 02 03" + time},
      {"video parity without groups", videoHead + "0000 0008 02 00" + time},
      {"video index equal to count", videoHead + "0003 0003 00 00" + time},
      {"video count 0", videoHead + "0000 0000 00 00" + time},
      {"config chroma 1", "5a450203 0780 0438 01 00004e20"},
      {"config chroma 2", "5a450203 0780 0438 02 00004e20"},
      {"config chroma 4", "5a450203 0780 0438 04 00004e20"},
      {"input with smoothScroll phase 7", "5a450207 00000001 02 | 01 0001 0002 00 | 04 0001 0001 07"},
      {"input with paste source 2", "5a450207 00000001 01 | 05 02 00000001"},
      {"input with event kind 0", "5a450207 00000001 01 | 00 00000000"},
      {"input with event kind 6", "5a450207 00000001 01 | 06 0001 0002 00"},
      {"input with fewer events than its count", "5a450207 00000001 02 | 03 00000041 01"},
      {"clipboard index equal to count", "5a450209 00000001 0002 0002 00"},
      {"clipboard count 0", "5a450209 00000001 0000 0000"},
      {"displays with a name cut short", "5a45020b 00000001 01 | 00000001 0010 0010 05 41424344"},
      {"displays with fewer entries than its count", "5a45020b 00000001 02 | 00000001 0010 0010 00"},
      {"transferOffer kind 3", "5a450211 00000001 03 0000000000000001 0000"},
      {"transferOffer kind 0", "5a450211 00000001 00 0000000000000001 0000"},
      {"transferOffer name cut short", "5a450211 00000001 01 0000000000000001 0004 414243"},
      {"cursorShape index equal to count", "5a450216 00000001 0000 0000 02 02"},
      {"cursorShape count 0", "5a450216 00000001 0000 0000 00 00"},
      {"retransmit index missing", "5a450218 00000001 0002 0001"},
      {"hostInfo without flags byte", "5a45020f 06 001122334455"},
      {"hostInfo count beyond the bytes", "5a45020f 07 001122334455 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(M::parse(hex(c.wire)), std::nullopt);
  }
}

TEST(StreamMessage, RetransmitCountIsCappedOnBothSides) {
  std::string indices;
  for (int i = 0; i < 501; ++i) indices += "0001";
  EXPECT_EQ(M::parse(hex("5a450218 00000001 01f5" + indices)), std::nullopt) << "count 501, all present";
  auto five = M::parse(hex("5a450218 00000001 01f4" + indices));
  ASSERT_TRUE(five);
  EXPECT_EQ(std::get<M::Retransmit>(five->value).indices.size(), 500u);

  M::Retransmit many{9, {}};
  for (int i = 0; i < 600; ++i) many.indices.push_back(static_cast<std::uint16_t>(i));
  const Bytes wire = M{many}.encoded();
  ASSERT_EQ(wire.size(), 4 + 4 + 2 + 2 * StreamProtocol::maxRetransmitIndices);
  EXPECT_EQ(wire[8], 0x01);
  EXPECT_EQ(wire[9], 0xF4);
  auto back = M::parse(wire);
  ASSERT_TRUE(back);
  const auto& indicesBack = std::get<M::Retransmit>(back->value).indices;
  EXPECT_EQ(indicesBack, std::vector<std::uint16_t>(many.indices.begin(), many.indices.begin() + 500));
}

TEST(StreamMessage, DisplaysAreCutTo16AndNamesTo48BytesButReadInFull) {
  M::Displays twenty{1, {}};
  for (std::uint32_t i = 0; i < 20; ++i) twenty.displays.push_back({i, "Display", 800, 600});
  auto back = M::parse(M{twenty}.encoded());
  ASSERT_TRUE(back);
  const auto& written = std::get<M::Displays>(back->value).displays;
  ASSERT_EQ(written.size(), 16u);
  EXPECT_EQ(written.back().id, 15u);

  const Bytes longName = M{M::Displays{1, {{1, std::string(60, 'D'), 1, 1}}}}.encoded();
  EXPECT_EQ(hexString(longName),
            hexString(hex("5a45020b 00000001 01 00000001 0001 0001 30" + hexRepeat("44", 48))));

  // 63 bytes: a two-byte character straddles the cut and reads back as U+FFFD.
  const Bytes cutName = M{M::Displays{1, {{1, std::string(47, 'a') + "\xC3\xA9", 1, 1}}}}.encoded();
  auto cutBack = M::parse(cutName);
  ASSERT_TRUE(cutBack);
  EXPECT_EQ(std::get<M::Displays>(cutBack->value).displays[0].name, std::string(47, 'a') + "\xEF\xBF\xBD");

  std::string seventeen = "5a45020b 00000003 11";
  for (int i = 0; i < 17; ++i)
    seventeen += "0000000" + std::string(1, "0123456789abcdef"[i % 16]) + "0400 0300 01 41";
  auto many = M::parse(hex(seventeen));
  ASSERT_TRUE(many);
  EXPECT_EQ(std::get<M::Displays>(many->value).displays.size(), 17u);
  EXPECT_EQ(std::get<M::Displays>(many->value).displays[16], (RemoteDisplay{0, "A", 1024, 768}));
}

TEST(StreamMessage, DisplayAndTransferNamesAreDecodedLossily) {
  auto display = M::parse(hex("5a45020b 00000001 01 | 00000001 0010 0010 03 41ff42"));
  ASSERT_TRUE(display);
  EXPECT_EQ(std::get<M::Displays>(display->value).displays[0].name,
            "A\xEF\xBF\xBD"
            "B");
  auto offer = M::parse(hex("5a450211 00000001 01 0000000000000001 0002 c341"));
  ASSERT_TRUE(offer);
  EXPECT_EQ(std::get<M::TransferOffer>(offer->value).name,
            "\xEF\xBF\xBD"
            "A");
}

TEST(StreamMessage, TransferOfferNameIsCutTo600BytesAfterATwoByteLength) {
  const Bytes wire = M{M::TransferOffer{1, TransferKind::file, 5, std::string(700, 'n')}}.encoded();
  EXPECT_EQ(hexString(wire),
            hexString(hex("5a450211 00000001 01 0000000000000005 0258" + hexRepeat("6e", 600))));
  // A longer name than any sender writes is still read in full.
  auto longOne = M::parse(hex("5a450211 00000001 01 0000000000000005 0320" + hexRepeat("6e", 800)));
  ASSERT_TRUE(longOne);
  EXPECT_EQ(std::get<M::TransferOffer>(longOne->value).name, std::string(800, 'n'));
  // A cut inside a character reads back with U+FFFD at its end.
  const Bytes cut =
      M{M::TransferOffer{1, TransferKind::file, 5, std::string(599, 'x') + "\xE2\x82\xAC"}}.encoded();
  auto cutBack = M::parse(cut);
  ASSERT_TRUE(cutBack);
  EXPECT_EQ(std::get<M::TransferOffer>(cutBack->value).name, std::string(599, 'x') + "\xEF\xBF\xBD");
}

TEST(StreamMessage, InputEventCountIsCutTo255) {
  M::Input input{1, std::vector<InputEvent>(300, InputEvent{InputEvent::Key{0x61, true}})};
  const Bytes wire = M{input}.encoded();
  ASSERT_EQ(wire.size(), 4 + 4 + 1 + 255 * 6u);
  EXPECT_EQ(wire[8], 255);
  auto back = M::parse(wire);
  ASSERT_TRUE(back);
  EXPECT_EQ(std::get<M::Input>(back->value).events.size(), 255u);
}

TEST(StreamMessage, CursorOptionalPairTravelsOnlyTogether) {
  const struct {
    const char* name;
    M::Cursor value;
    std::string wire;
  } written[] = {
      {"only inputApplied", {1, 2, 3, true, 42, std::nullopt}, "5a450215 00000001 0002 0003 01"},
      {"only serial", {1, 2, 3, true, std::nullopt, 7}, "5a450215 00000001 0002 0003 01"},
      {"both", {1, 2, 3, true, 42, 7}, "5a450215 00000001 0002 0003 01 0000002a 00000007"},
  };
  for (const auto& c : written) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hexString(M{c.value}.encoded()), hexString(hex(c.wire)));
  }
  const struct {
    const char* name;
    std::string wire;
    std::optional<std::uint32_t> inputApplied, serial;
    bool visible;
  } read[] = {
      {"4 bytes after visible", "5a450215 00000001 0002 0003 01 0000002a", std::nullopt, std::nullopt, true},
      {"7 bytes after visible", "5a450215 00000001 0002 0003 01 0000002a 000000", std::nullopt, std::nullopt,
       true},
      {"8 bytes after visible", "5a450215 00000001 0002 0003 02 0000002a 00000007", 42, 7, true},
      {"3 bytes after visible", "5a450215 00000001 0002 0003 00 000000", std::nullopt, std::nullopt, false},
  };
  for (const auto& c : read) {
    SCOPED_TRACE(c.name);
    auto m = M::parse(hex(c.wire));
    ASSERT_TRUE(m);
    const auto& cursor = std::get<M::Cursor>(m->value);
    EXPECT_EQ(cursor.inputApplied, c.inputApplied);
    EXPECT_EQ(cursor.serial, c.serial);
    EXPECT_EQ(cursor.visible, c.visible);
  }
}

TEST(StreamMessage, PongInputFieldsAreOptional) {
  const std::string head = "5a450205 0000000000000001 0000000000000002 00000003 1e";
  const struct {
    const char* name;
    std::string tail;
    std::uint32_t inputAck;
    bool inputAllowed;
  } cases[] = {
      {"ends after fps", "", 0, false},
      {"ends after inputAck", "00000009", 9, false},
      {"inputAllowed any non-zero byte", "00000009 80", 9, true},
      {"inputAllowed 0", "00000009 00", 9, false},
      // Too short for inputAck; the byte then stands where inputAllowed is read.
      {"two bytes after fps", "0100", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = M::parse(hex(head + c.tail));
    ASSERT_TRUE(m);
    const auto& pong = std::get<M::Pong>(m->value);
    EXPECT_EQ(pong.fps, 30);
    EXPECT_EQ(pong.inputAck, c.inputAck);
    EXPECT_EQ(pong.inputAllowed, c.inputAllowed);
  }
}

TEST(StreamMessage, FlagAndBooleanBytesReadAsTheyShould) {
  auto hello = M::parse(hex("5a450202 0000000000000001 0400 0300 e0 00001f40"));
  ASSERT_TRUE(hello);
  EXPECT_EQ(std::get<M::Hello>(hello->value),
            (M::Hello{1, 1024, 768, false, false, false, false, false, 8000}));

  // Bits 0x40 and 0x80 of the video flags are ignored on reading.
  auto video = M::parse(hex("5a450201 00000001 0000 0001 c1 00 0000000000000005 ee"));
  ASSERT_TRUE(video);
  EXPECT_EQ(
      std::get<VideoPacket>(video->value),
      (VideoPacket{
          .frame = 1, .index = 0, .count = 1, .isKeyframe = true, .captureTime = 5, .payload = {0xEE}}));

  const struct {
    std::string wire;
    StreamMessage expected;
  } booleans[] = {
      {"5a450208 80", {M::PairingResult{true}}},
      {"5a45020e 02", {M::AudioEnabled{true}}},
      {"5a45020e 00", {M::AudioEnabled{false}}},
      {"5a450210 ff", {M::Privacy{true}}},
  };
  for (const auto& c : booleans) {
    SCOPED_TRACE(c.wire);
    EXPECT_EQ(M::parse(hex(c.wire)), c.expected);
  }
}

TEST(StreamMessage, PiecesWithIndexBelowCountAndEmptyBytesDecode) {
  EXPECT_EQ(M::parse(hex("5a450209 00000001 0000 0001")), (M{M::Clipboard{1, 0, 1, {}}}));
  EXPECT_EQ(M::parse(hex("5a450209 00000001 0001 0002 ff")), (M{M::Clipboard{1, 1, 2, {0xFF}}}));
  EXPECT_EQ(M::parse(hex("5a450216 00000001 0002 0003 00 01")), (M{M::CursorShape{1, 2, 3, 0, 1, {}}}));
  EXPECT_EQ(M::parse(hex("5a450212 00000001 00000002")), (M{M::TransferData{1, 2, {}}}));
}

TEST(StreamMessage, VideoRefreshBaseFlagFollowsTheField) {
  VideoPacket p = packet(0x00);
  EXPECT_EQ(M{p}.encoded()[12] & M::videoRefreshBaseFlag, 0);
  p.refreshBase = 0;  // a base of frame 0 is still a base
  const Bytes wire = M{p}.encoded();
  EXPECT_EQ(wire[12] & M::videoRefreshBaseFlag, M::videoRefreshBaseFlag);
  EXPECT_EQ(wire.size(), StreamProtocol::videoHeaderSize + 4 + p.payload.size());
  EXPECT_EQ(M::parse(wire), M{p});
}

TEST(StreamMessage, AFullSizeVideoPacketFitsTheDatagramBudget) {
  VideoPacket p = refreshPacket();
  p.payload.assign(StreamProtocol::maxVideoPayload + StreamProtocol::parityLengthSize, 0x5A);
  const std::size_t sealedDatagram =
      StreamProtocol::envelopeHeaderSize + StreamProtocol::sealOverhead + M{p}.encoded().size();
  EXPECT_EQ(sealedDatagram, StreamProtocol::maxDatagram);
}

}  // namespace
}  // namespace halvorn
