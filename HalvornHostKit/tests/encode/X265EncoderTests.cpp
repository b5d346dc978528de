// labels: threaded
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "HalvornHostKit/encode/VideoEncoder.h"
#include "HalvornHostKit/encode/X265BandSession.h"
#include "HalvornStream/media/NalUnits.h"
#include "support/EncodedFrameDecoder.h"
#include "support/FrameCollector.h"
#include "support/TestPictures.h"

namespace halvorn {
namespace {

using test::EncodedFrameDecoder;
using test::FrameCollector;
using test::movingDesktop;
using test::planePsnr;
using test::toPlanar;

constexpr int width = 320;
constexpr int height = 256;
constexpr std::int64_t kbps = 3000;

std::vector<EncodedFrame::Part> partsOf(const EncodedFrame& frame) {
  if (frame.parts) return *frame.parts;
  return {{frame.isKeyframe, frame.parameterSets, frame.data}};
}

// Keyframes carry VPS, SPS and PPS as bare units; data is length-prefixed slices only.
void expectStreamLayout(const EncodedFrame& frame) {
  for (const auto& part : partsOf(frame)) {
    if (part.isKeyframe) {
      std::vector<std::uint8_t> types;
      for (const auto& set : part.parameterSets) types.push_back(nal::hevcType(set).value_or(255));
      EXPECT_EQ(types, (std::vector<std::uint8_t>{32, 33, 34}));
    } else {
      EXPECT_TRUE(part.parameterSets.empty());
    }
    const auto units = nal::splitLengthPrefixed(part.data);
    ASSERT_TRUE(units.has_value());
    ASSERT_FALSE(units->empty());
    for (auto unit : *units) EXPECT_LE(nal::hevcType(unit).value_or(255), 31) << "not a slice";
  }
}

// Encodes `count` pictures one after the other (each waits for the one before) and returns
// the frames.
std::vector<EncodedFrame> encodeInTurn(VideoEncoder& encoder, FrameCollector& collector,
                                       const std::vector<PixelBufferRef>& pictures,
                                       const std::set<std::size_t>& keyframes = {0},
                                       const std::set<std::size_t>& refreshes = {},
                                       HostTime interval = millisecondsToHostTime(16)) {
  for (std::size_t i = 0; i < pictures.size(); ++i) {
    const HostTime time = interval * (i + 1);
    EXPECT_TRUE(encoder.encode(pictures[i], time, keyframes.count(i) != 0, refreshes.count(i) != 0));
    if (!collector.waitFor(i + 1)) {
      ADD_FAILURE() << "frame " << i << " did not come back";
      break;
    }
  }
  return collector.frames();
}

std::vector<PixelBufferRef> moving(PixelFormat format, int count, int w = width, int h = height) {
  std::vector<PixelBufferRef> pictures;
  for (int i = 0; i < count; ++i) pictures.push_back(movingDesktop(format, w, h, i));
  return pictures;
}

struct RoundTripCase {
  std::int64_t bands;
  Chroma chroma;
  PixelFormat input;
};

class X265RoundTripTest : public testing::TestWithParam<RoundTripCase> {};

TEST_P(X265RoundTripTest, DecodesWhatItEncodes) {
  const auto& c = GetParam();
  VideoEncoder encoder(width, height, c.chroma, kbps, 50, c.bands);
  ASSERT_EQ(encoder.bands(), c.bands);
  EXPECT_FALSE(encoder.usesReferences());
  FrameCollector collector;
  collector.attach(encoder);
  const auto pictures = moving(c.input, 6);
  const auto frames = encodeInTurn(encoder, collector, pictures);
  ASSERT_EQ(frames.size(), pictures.size());
  EXPECT_EQ(collector.dropped(), 0u);

  const bool yuv444 = c.chroma == Chroma::yuv444;
  EncodedFrameDecoder decoder(width, encoder.bandList(), yuv444);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(frames[i].number, 50 + i);
    EXPECT_EQ(frames[i].isKeyframe, i == 0);
    EXPECT_EQ(frames[i].parts.has_value(), c.bands > 1);
    EXPECT_FALSE(frames[i].isReference);
    expectStreamLayout(frames[i]);
    ASSERT_TRUE(decoder.decode(frames[i]));
  }
  // Compared with the last picture, as the sessions read it (planar, in the encoder's chroma).
  const auto expected = c.input == PixelFormat::bgra ? nullptr : toPlanar(*pictures.back());
  if (expected && expected->format() == decoder.picture().format()) {
    EXPECT_GT(planePsnr(decoder.picture(), *expected, 0), 32.0);
    EXPECT_GT(planePsnr(decoder.picture(), *expected, 1), 32.0);
  }
}

INSTANTIATE_TEST_SUITE_P(BandsAndChroma, X265RoundTripTest,
                         testing::Values(RoundTripCase{1, Chroma::yuv420, PixelFormat::nv12},
                                         RoundTripCase{2, Chroma::yuv420, PixelFormat::nv12},
                                         RoundTripCase{3, Chroma::yuv420, PixelFormat::yuv420p},
                                         RoundTripCase{4, Chroma::yuv420, PixelFormat::nv12},
                                         RoundTripCase{1, Chroma::yuv444, PixelFormat::nv24},
                                         RoundTripCase{2, Chroma::yuv444, PixelFormat::yuv444p},
                                         RoundTripCase{4, Chroma::yuv444, PixelFormat::nv24},
                                         // Pictures in another layout are converted first.
                                         RoundTripCase{2, Chroma::yuv444, PixelFormat::nv12},
                                         RoundTripCase{2, Chroma::yuv420, PixelFormat::nv24}));

TEST(X265Encoder, TakesItsBandCountFromTheEnvironment) {
  ASSERT_EQ(setenv("HALVORN_BANDS", "3", 1), 0);
  const auto bands = VideoEncoder::recommendedBands(width, height);
  ASSERT_EQ(unsetenv("HALVORN_BANDS"), 0);
  ASSERT_EQ(bands, 3);
  VideoEncoder encoder(width, height, Chroma::yuv420, kbps, 0, bands);
  FrameCollector collector;
  collector.attach(encoder);
  const auto frames = encodeInTurn(encoder, collector, moving(PixelFormat::nv12, 2));
  ASSERT_EQ(frames.size(), 2u);
  ASSERT_TRUE(frames[0].parts.has_value());
  EXPECT_EQ(frames[0].parts->size(), 3u);
  EncodedFrameDecoder decoder(width, encoder.bandList(), false);
  EXPECT_TRUE(decoder.decode(frames[0]));
  EXPECT_TRUE(decoder.decode(frames[1]));
}

struct OnDemandCase {
  std::int64_t bands;
  bool refresh;  // ask for a refresh instead of a keyframe
};

class X265KeyframeTest : public testing::TestWithParam<OnDemandCase> {};

// A stream joined at the asked-for keyframe decodes on its own. Without long-term references
// a refresh is answered the same way.
TEST_P(X265KeyframeTest, AnswersWithAKeyframeADecoderCanStartAt) {
  VideoEncoder encoder(width, height, Chroma::yuv420, kbps, 0, GetParam().bands);
  FrameCollector collector;
  collector.attach(encoder);
  constexpr std::size_t asked = 4;
  const auto pictures = moving(PixelFormat::nv12, 7);
  const auto frames = GetParam().refresh ? encodeInTurn(encoder, collector, pictures, {0}, {asked})
                                         : encodeInTurn(encoder, collector, pictures, {0, asked});
  ASSERT_EQ(frames.size(), pictures.size());
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].isKeyframe, i == 0 || i == asked) << i;
    EXPECT_FALSE(frames[i].refreshBase.has_value());
  }
  EXPECT_FALSE(encoder.canRefresh());
  EncodedFrameDecoder late(width, encoder.bandList(), false);
  for (std::size_t i = asked; i < frames.size(); ++i) EXPECT_TRUE(late.decode(frames[i])) << i;
}

INSTANTIATE_TEST_SUITE_P(Requests, X265KeyframeTest,
                         testing::Values(OnDemandCase{1, false}, OnDemandCase{2, false},
                                         OnDemandCase{1, true}, OnDemandCase{4, true}));

// 4:4:4 keeps colour that changes from one pixel to the next; 4:2:0 averages it away.
TEST(X265Encoder, FourFourFourKeepsFineColourDetail) {
  const auto stripes = test::colourStripes(PixelFormat::nv24, width, height);
  const auto original = toPlanar(*stripes);
  struct Result {
    double cb = 0;
    double cr = 0;
  };
  const auto roundTrip = [&](Chroma chroma) {
    VideoEncoder encoder(width, height, chroma, 20000, 0, 2);
    FrameCollector collector;
    collector.attach(encoder);
    const auto frames = encodeInTurn(encoder, collector, {stripes, stripes, stripes});
    EncodedFrameDecoder decoder(width, encoder.bandList(), chroma == Chroma::yuv444);
    for (const auto& frame : frames) EXPECT_TRUE(decoder.decode(frame));
    // Chroma compared at full resolution: 4:2:0 samples stand for two by two pixels.
    const auto& decoded = decoder.picture();
    const int shift = chroma == Chroma::yuv444 ? 0 : 1;
    PixelBuffer full(PixelFormat::yuv444p, width, height);
    for (int p = 0; p < 3; ++p) {
      for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
          full.row(p, y)[x] = p == 0 ? decoded.row(0, y)[x] : decoded.row(p, y >> shift)[x >> shift];
        }
      }
    }
    return Result{planePsnr(full, *original, 1), planePsnr(full, *original, 2)};
  };
  const Result full = roundTrip(Chroma::yuv444);
  const Result subsampled = roundTrip(Chroma::yuv420);
  EXPECT_GT(full.cb, 30.0);
  EXPECT_GT(full.cr, 30.0);
  EXPECT_LT(subsampled.cb, 20.0);
  EXPECT_LT(subsampled.cr, 20.0);
}

// Bytes per second of moving content at 60 frames per second, over `count` frames.
double bytesPerSecond(const std::vector<EncodedFrame>& frames, std::size_t from, std::size_t count) {
  std::size_t bytes = 0;
  for (std::size_t i = from; i < from + count; ++i) {
    for (const auto& part : partsOf(frames[i])) {
      bytes += part.data.size();
      for (const auto& set : part.parameterSets) bytes += set.size();
    }
  }
  return static_cast<double>(bytes) * 60.0 / static_cast<double>(count);
}

struct RateCase {
  std::int64_t bands;
  std::int64_t from;
  std::int64_t to;
};

class X265BitrateTest : public testing::TestWithParam<RateCase> {};

TEST_P(X265BitrateTest, ARateChangeMovesTheBytesPerSecondToTheNewTarget) {
  const auto& c = GetParam();
  constexpr int w = 640;
  constexpr int h = 360;
  constexpr std::size_t phase = 180;  // three seconds at 60 frames per second
  constexpr std::size_t settle = 30;  // half a second for rate control to follow
  VideoEncoder encoder(w, h, Chroma::yuv420, c.from, 0, c.bands);
  encoder.setFrameRate(60);
  FrameCollector collector;
  collector.attach(encoder);
  const auto pictures = moving(PixelFormat::nv12, static_cast<int>(2 * phase), w, h);
  const std::vector<PixelBufferRef> first(pictures.begin(), pictures.begin() + phase);
  encodeInTurn(encoder, collector, first);
  encoder.setBitrate(c.to);
  EXPECT_EQ(encoder.kbps(), c.to);
  for (std::size_t i = phase; i < 2 * phase; ++i) {
    ASSERT_TRUE(encoder.encode(pictures[i], millisecondsToHostTime(16) * (i + 1), false, false));
    ASSERT_TRUE(collector.waitFor(i + 1));
  }
  const auto frames = collector.frames();
  ASSERT_EQ(frames.size(), 2 * phase);
  const double before = bytesPerSecond(frames, settle, phase - settle);
  const double after = bytesPerSecond(frames, phase + settle, phase - settle);
  const double fromTarget = static_cast<double>(c.from) * 125;
  const double toTarget = static_cast<double>(c.to) * 125;
  EXPECT_NEAR(before, fromTarget, fromTarget * 0.25);
  EXPECT_NEAR(after, toTarget, toTarget * 0.25);
}

INSTANTIATE_TEST_SUITE_P(Rates, X265BitrateTest,
                         testing::Values(RateCase{1, 3000, 800}, RateCase{2, 800, 2400},
                                         RateCase{4, 4000, 1200}));

TEST(X265Encoder, HoldsTheRateAtTheFrameRateThePicturesComeAt) {
  constexpr int w = 640;
  constexpr int h = 360;
  constexpr std::size_t count = 120;
  VideoEncoder encoder(w, h, Chroma::yuv420, 1200, 0, 1);
  encoder.setFrameRate(60);  // expected, but the screen changes only 30 times a second
  FrameCollector collector;
  collector.attach(encoder);
  const auto frames =
      encodeInTurn(encoder, collector, moving(PixelFormat::nv12, static_cast<int>(count), w, h), {0}, {},
                   millisecondsToHostTime(1000) / 30);
  ASSERT_EQ(frames.size(), count);
  // Each frame gets twice the bytes it would at 60.
  const double perSecondAt30 = bytesPerSecond(frames, 30, count - 30) / 2;
  EXPECT_NEAR(perSecondAt30, 1200 * 125, 1200 * 125 * 0.25);
}

// Sessions return on their own threads and in any order; frames still leave in order.
TEST(X265Encoder, DeliversConsecutiveNumbersWhileBandsFinishInAnyOrder) {
  VideoEncoder encoder(width, height, Chroma::yuv420, kbps, 1000, 4);
  FrameCollector collector;
  collector.attach(encoder);
  const auto pictures = moving(PixelFormat::nv12, 8);
  constexpr std::size_t total = 48;
  std::size_t accepted = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (accepted < total && std::chrono::steady_clock::now() < deadline) {
    if (encoder.encode(pictures[accepted % pictures.size()], accepted + 1, accepted == 0, false)) {
      ++accepted;
    } else {
      std::this_thread::yield();
    }
  }
  ASSERT_EQ(accepted, total);
  ASSERT_TRUE(collector.waitFor(total));
  const auto frames = collector.frames();
  ASSERT_EQ(frames.size(), total);
  for (std::size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i].number, 1000 + i);
  EXPECT_EQ(encoder.nextFrameNumber(), 1000 + total);
  EXPECT_FALSE(encoder.takeEncodeTimes().empty());
}

TEST(X265BandSession, RefusesPicturesThatDoNotFitIt) {
  BandSessionSettings settings;
  settings.width = width;
  settings.height = 64;
  settings.rate = bandRate(1000, 1);
  auto session = X265BandSession::make(settings);
  auto picture = movingDesktop(PixelFormat::nv12, width, height, 0);
  const auto view = [&](BandRect band) { return makeBandView(picture, width, height, Chroma::yuv420, band); };
  EXPECT_FALSE(session->submit(*view({0, 128}), {}, nullptr));  // too many rows
  auto other = movingDesktop(PixelFormat::nv24, width, height, 0);
  EXPECT_FALSE(session->submit(*makeBandView(other, width, height, Chroma::yuv444, {0, 64}), {}, nullptr));
  EXPECT_TRUE(session->submit(*view({64, 64}), {}, nullptr));

  settings.width = -4;
  EXPECT_THROW(X265BandSession::make(settings), VideoEncoderError);
}

TEST(BandView, PointsIntoTheSourceRows) {
  auto picture = movingDesktop(PixelFormat::nv12, width, height, 0);
  const auto view = makeBandView(picture, width, height, Chroma::yuv420, {64, 128});
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->planes[0], picture->row(0, 64));
  EXPECT_EQ(view->planes[1], picture->row(1, 32));
  EXPECT_EQ(view->height, 128);
  EXPECT_EQ(view->source, picture);
  EXPECT_FALSE(makeBandView(picture, width, height, Chroma::yuv444, {0, 64}).has_value());
  EXPECT_FALSE(makeBandView(picture, width, height + 2, Chroma::yuv420, {0, 64}).has_value());
  EXPECT_FALSE(makeBandView(picture, width, height, Chroma::yuv420, {200, 64}).has_value());
  EXPECT_FALSE(makeBandView(picture, width, height, Chroma::yuv420, {1, 64}).has_value());
  auto planar = movingDesktop(PixelFormat::yuv444p, width, height, 0);
  const auto full = makeBandView(planar, width, height, Chroma::yuv444, {64, 64});
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->planes[2], planar->row(2, 64));
}

}  // namespace
}  // namespace halvorn
