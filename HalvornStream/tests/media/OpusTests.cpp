#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

#include "HalvornStream/media/OpusDecoder.h"
#include "HalvornStream/media/OpusEncoder.h"
#include "HalvornStream/wire/StreamMessage.h"

namespace halvorn {
namespace {

constexpr int hostBitRate = 128'000;

std::vector<float> tone(double hz, std::size_t frames, std::size_t offset = 0, float amplitude = 0.5f) {
  std::vector<float> out(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    out[i] =
        amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * hz * static_cast<double>(i + offset) /
                                                OpusFormat::sampleRate));
  }
  return out;
}

// Power of one frequency in a signal (Goertzel).
double power(const std::vector<float>& signal, double hz) {
  const double coefficient = 2 * std::cos(2 * std::numbers::pi * hz / OpusFormat::sampleRate);
  double previous = 0, beforePrevious = 0;
  for (float sample : signal) {
    const double current = sample + coefficient * previous - beforePrevious;
    beforePrevious = previous;
    previous = current;
  }
  return previous * previous + beforePrevious * beforePrevious - coefficient * previous * beforePrevious;
}

TEST(OpusEncoder, EncodesWhole960SampleChunksAndKeepsTheRest) {
  auto encoder = OpusEncoder::create(hostBitRate);
  ASSERT_TRUE(encoder);
  const auto signal = tone(440, 4000);
  auto part = [&](std::size_t from, std::size_t count) {
    return std::span<const float>(signal).subspan(from, count);
  };

  EXPECT_TRUE(encoder->encode({}, {}).empty());
  EXPECT_EQ(encoder->pendingFrames(), 0u);
  EXPECT_TRUE(encoder->encode(part(0, 480), part(0, 480)).empty());
  EXPECT_EQ(encoder->pendingFrames(), 480u);
  EXPECT_EQ(encoder->encode(part(480, 480), part(480, 480)).size(), 1u);
  EXPECT_EQ(encoder->pendingFrames(), 0u);
  EXPECT_EQ(encoder->encode(part(960, 2000), part(960, 2000)).size(), 2u);
  EXPECT_EQ(encoder->pendingFrames(), 80u);
  EXPECT_EQ(encoder->encode(part(2960, 880), part(2960, 880)).size(), 1u) << "the 80 pending samples count";
  EXPECT_EQ(encoder->pendingFrames(), 0u);
}

TEST(OpusEncoder, TakesOnlyTheCommonLengthOfUnequalChannels) {
  auto encoder = OpusEncoder::create(hostBitRate);
  ASSERT_TRUE(encoder);
  const auto left = tone(440, 1000), right = tone(440, 500);
  EXPECT_TRUE(encoder->encode(left, right).empty());
  EXPECT_EQ(encoder->pendingFrames(), 500u);
  const auto more = tone(440, 460);
  EXPECT_EQ(encoder->encode(more, more).size(), 1u);
}

TEST(OpusEncoder, RefusesABitRateLibopusRejects) {
  EXPECT_EQ(OpusEncoder::create(-5), nullptr);
  EXPECT_EQ(OpusEncoder::create(0), nullptr);
  EXPECT_NE(OpusEncoder::create(6'000), nullptr);
}

TEST(OpusEncoder, PacketsFitOneAudioDatagramEvenAtTheHighestBitRate) {
  // At 510 kbit/s a 20 ms packet of noise would take about 1275 bytes; it must be held to what
  // one sealed `audio` datagram leaves for it.
  auto encoder = OpusEncoder::create(510'000);
  ASSERT_TRUE(encoder);
  std::mt19937 random(7);
  std::uniform_real_distribution<float> noise(-1.f, 1.f);
  std::vector<float> left(48'000), right(48'000);
  for (auto& s : left) s = noise(random);
  for (auto& s : right) s = noise(random);
  const auto packets = encoder->encode(left, right);
  ASSERT_EQ(packets.size(), 50u);
  std::size_t largest = 0;
  for (std::uint32_t i = 0; i < packets.size(); ++i) {
    largest = std::max(largest, packets[i].size());
    const Bytes message = StreamMessage{StreamMessage::Audio{i, packets[i]}}.encoded();
    EXPECT_LE(StreamProtocol::envelopeHeaderSize + StreamProtocol::sealOverhead + message.size(),
              StreamProtocol::maxDatagram);
  }
  EXPECT_GT(largest, 1000u) << "the noise should push the packets up to the cap";
  EXPECT_LE(largest, OpusFormat::maxPacketBytes);
}

TEST(OpusDecoder, DecodesOnePacketTo960StereoFrames) {
  auto encoder = OpusEncoder::create(hostBitRate);
  auto decoder = OpusDecoder::create();
  ASSERT_TRUE(encoder && decoder);
  const auto samples = tone(440, 960);
  const auto packets = encoder->encode(samples, samples);
  ASSERT_EQ(packets.size(), 1u);
  auto pcm = decoder->decode(packets[0]);
  ASSERT_TRUE(pcm);
  EXPECT_EQ(pcm->frameLength(), OpusFormat::framesPerPacket);
  EXPECT_EQ(pcm->right.size(), OpusFormat::framesPerPacket);
}

TEST(OpusDecoder, GivesNothingForPacketsItCannotDecode) {
  auto decoder = OpusDecoder::create();
  ASSERT_TRUE(decoder);
  const struct {
    const char* name;
    Bytes packet;
  } cases[] = {
      {"empty", {}},
      {"code 3 with no frames", {0x03, 0x00}},
      {"code 2 with a length beyond the packet", {0x02, 0xFB, 0x01}},
      // Two 60 ms frames: 120 ms is more than the decode buffer holds.
      {"120 ms packet", {0x1B, 0x02, 0x00, 0x00}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decoder->decode(c.packet), std::nullopt);
  }
}

TEST(OpusRoundTrip, KeepsEachChannelsFrequency) {
  auto encoder = OpusEncoder::create(hostBitRate);
  auto decoder = OpusDecoder::create();
  ASSERT_TRUE(encoder && decoder);
  constexpr double leftHz = 440, rightHz = 1500;
  constexpr std::size_t second = 48'000;
  PcmBuffer decoded;
  // Fed in capture-sized pieces that do not line up with the 960-sample chunks.
  constexpr std::size_t piece = 512;
  for (std::size_t at = 0; at < second; at += piece) {
    const std::size_t count = std::min(piece, second - at);
    for (const auto& packet : encoder->encode(tone(leftHz, count, at), tone(rightHz, count, at))) {
      auto pcm = decoder->decode(packet);
      ASSERT_TRUE(pcm);
      decoded.left.insert(decoded.left.end(), pcm->left.begin(), pcm->left.end());
      decoded.right.insert(decoded.right.end(), pcm->right.begin(), pcm->right.end());
    }
  }
  ASSERT_EQ(decoded.frameLength(), 50u * OpusFormat::framesPerPacket);
  // Skip the codec's start-up.
  const std::vector<float> left(decoded.left.begin() + 4800, decoded.left.end());
  const std::vector<float> right(decoded.right.begin() + 4800, decoded.right.end());
  EXPECT_GT(power(left, leftHz), 100 * power(left, rightHz));
  EXPECT_GT(power(right, rightHz), 100 * power(right, leftHz));
  // The tone keeps its level, not only its pitch.
  const double expected = power(tone(leftHz, left.size()), leftHz);
  EXPECT_NEAR(power(left, leftHz) / expected, 1.0, 0.3);
}

}  // namespace
}  // namespace halvorn
