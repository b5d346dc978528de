#include <gtest/gtest.h>

#include <memory>

#include "HalvornHostKit/encode/VideoEncoder.h"
#include "support/ScriptedBandSession.h"

namespace halvorn {
namespace {

using test::deltaSample;
using test::keySample;
using test::sampleData;

constexpr int frameWidth = 320;
constexpr int frameHeight = 1080;

class ScriptedEncoderTest : public testing::Test {
 protected:
  std::unique_ptr<VideoEncoder> make(std::int64_t bands, std::uint32_t firstFrame = 0) {
    auto encoder = std::make_unique<VideoEncoder>(frameWidth, frameHeight, Chroma::yuv420, 3000, firstFrame,
                                                  bands, script->factory(), clock);
    encoder->onFrame = [this](EncodedFrame frame) { frames.push_back(std::move(frame)); };
    encoder->onDropped = [this] { ++dropped; };
    return encoder;
  }

  bool encode(VideoEncoder& encoder, bool keyframe = false, bool refresh = false) {
    return encoder.encode(picture, clock.now(), keyframe, refresh);
  }

  // Completes submission k of every band with `sample`.
  void completeAll(std::size_t k, const std::optional<CompressedSample>& sample, int bands) {
    for (int b = 0; b < bands; ++b) ASSERT_TRUE(script->complete(b, k, sample)) << "band " << b << " k " << k;
  }

  // A keyframe in every band (internal frame k), then delta frames with tokens 10 + band,
  // confirmed by the client: afterwards every band holds a reference.
  void holdReferences(VideoEncoder& encoder, int bands) {
    ASSERT_TRUE(encode(encoder, true));
    completeAll(script->submissions(0) - 1, keySample(1), bands);
    ASSERT_TRUE(encode(encoder));
    const std::size_t k = script->submissions(0) - 1;
    for (int b = 0; b < bands; ++b) ASSERT_TRUE(script->complete(b, k, deltaSample(2, 10 + b)));
    ASSERT_TRUE(frames.back().isReference);
    encoder.confirmReference(frames.back().number);
  }

  std::shared_ptr<test::SessionScript> script = std::make_shared<test::SessionScript>();
  ManualClock clock;
  PixelBufferRef picture = std::make_shared<PixelBuffer>(PixelFormat::nv12, frameWidth, frameHeight);
  std::vector<EncodedFrame> frames;
  int dropped = 0;
};

TEST_F(ScriptedEncoderTest, DeliversInSubmissionOrderWhateverOrderBandsFinishIn) {
  auto encoder = make(2, 7);
  ASSERT_TRUE(encode(*encoder, true));
  ASSERT_TRUE(encode(*encoder));
  ASSERT_TRUE(script->complete(1, 0, keySample(71)));
  ASSERT_TRUE(script->complete(0, 1, deltaSample(80)));
  ASSERT_TRUE(script->complete(1, 1, deltaSample(81)));  // frame 8 is complete first
  EXPECT_TRUE(frames.empty());
  ASSERT_TRUE(script->complete(0, 0, keySample(70)));
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].number, 7u);
  EXPECT_TRUE(frames[0].isKeyframe);
  EXPECT_EQ(frames[1].number, 8u);
  EXPECT_FALSE(frames[1].isKeyframe);
  ASSERT_TRUE(frames[0].parts.has_value());
  EXPECT_EQ((*frames[0].parts)[0].data, sampleData(70));
  EXPECT_EQ((*frames[0].parts)[1].data, sampleData(71));
  EXPECT_EQ((*frames[0].parts)[1].parameterSets.size(), 1u);
  EXPECT_TRUE(frames[0].data.empty());
  EXPECT_TRUE(frames[0].parameterSets.empty());
  EXPECT_TRUE((*frames[1].parts)[0].parameterSets.empty());
}

TEST_F(ScriptedEncoderTest, OneBandCarriesItsOutputInTheFrameItself) {
  auto encoder = make(1);
  picture->timestamp = 0;
  ASSERT_TRUE(encoder->encode(picture, 12345, true, false));
  ASSERT_TRUE(script->complete(0, 0, keySample(5)));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_FALSE(frames[0].parts.has_value());
  EXPECT_EQ(frames[0].data, sampleData(5));
  EXPECT_EQ(frames[0].parameterSets, (std::vector<Bytes>{{0x40, 0x01, 5}}));
  EXPECT_EQ(frames[0].captureTime, 12345u);
  EXPECT_TRUE(frames[0].isKeyframe);
  EXPECT_FALSE(frames[0].refreshBase.has_value());
}

TEST_F(ScriptedEncoderTest, AFrameWithoutOutputIsDroppedAndTakesNoNumber) {
  auto encoder = make(2, 40);
  ASSERT_TRUE(encode(*encoder));
  completeAll(0, std::nullopt, 2);
  EXPECT_EQ(dropped, 1);
  EXPECT_TRUE(frames.empty());
  ASSERT_TRUE(encode(*encoder));
  completeAll(1, deltaSample(1), 2);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].number, 40u);
  EXPECT_EQ(encoder->nextFrameNumber(), 41u);
}

TEST_F(ScriptedEncoderTest, AFrameThatCannotBeReadUsesUpItsNumber) {
  auto encoder = make(1, 5);
  CompressedSample noData = deltaSample(6);
  noData.data.reset();
  CompressedSample emptyData = deltaSample(7);
  emptyData.data = Bytes{};
  const std::optional<CompressedSample> outputs[] = {keySample(5), noData, emptyData, deltaSample(8)};
  for (std::size_t k = 0; k < std::size(outputs); ++k) {
    ASSERT_TRUE(encode(*encoder, k == 0));
    ASSERT_TRUE(script->complete(0, k, outputs[k]));
  }
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].number, 5u);
  EXPECT_EQ(frames[1].number, 8u);
  EXPECT_EQ(dropped, 0);
}

TEST_F(ScriptedEncoderTest, ABandWithoutOutputIsUnchangedAndTheFrameNoKeyframe) {
  auto encoder = make(2);
  ASSERT_TRUE(encode(*encoder, true));
  ASSERT_TRUE(script->complete(0, 0, keySample(1)));
  ASSERT_TRUE(script->complete(1, 0, std::nullopt));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_FALSE(frames[0].isKeyframe);
  ASSERT_TRUE(frames[0].parts.has_value());
  EXPECT_TRUE((*frames[0].parts)[0].isKeyframe);
  EXPECT_EQ((*frames[0].parts)[1], EncodedFrame::Part::unchanged());
}

TEST_F(ScriptedEncoderTest, RefusedSubmissionsAndMissingViewsCountAsBandsWithoutOutput) {
  auto encoder = make(2);
  script->refuse(1);
  ASSERT_TRUE(encode(*encoder));
  ASSERT_TRUE(script->complete(0, 0, deltaSample(3)));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ((*frames[0].parts)[1], EncodedFrame::Part::unchanged());

  // A picture of another size has no band views: dropped at once, on the caller's thread.
  auto small = std::make_shared<PixelBuffer>(PixelFormat::nv12, frameWidth, frameHeight / 2);
  ASSERT_TRUE(encoder->encode(small, 1, false, false));
  EXPECT_EQ(dropped, 1);
  ASSERT_TRUE(encoder->encode(nullptr, 1, false, false));
  EXPECT_EQ(dropped, 2);
  EXPECT_EQ(script->submissions(0), 1u);
}

TEST_F(ScriptedEncoderTest, AdmitsTwoPlainFramesInFlightButAlwaysKeyframesAndRefreshes) {
  auto encoder = make(2, 9);
  ASSERT_TRUE(encode(*encoder));
  ASSERT_TRUE(encode(*encoder));
  const auto before = encoder->nextFrameNumber();
  EXPECT_FALSE(encode(*encoder));
  EXPECT_EQ(encoder->nextFrameNumber(), before);
  EXPECT_EQ(script->submissions(0), 2u);
  EXPECT_TRUE(encode(*encoder, true));
  EXPECT_TRUE(encode(*encoder, false, true));
  EXPECT_EQ(script->submissions(0), 4u);
  completeAll(0, keySample(1), 2);
  EXPECT_FALSE(encode(*encoder));  // three still in flight
  completeAll(1, deltaSample(2), 2);
  completeAll(2, keySample(3), 2);
  EXPECT_TRUE(encode(*encoder));
}

TEST_F(ScriptedEncoderTest, NextFrameNumberCountsFramesStillOnTheirWay) {
  auto encoder = make(2, 9);
  ASSERT_TRUE(encode(*encoder));
  completeAll(0, std::nullopt, 2);  // frame 9 produced nothing
  ASSERT_TRUE(encode(*encoder));
  ASSERT_TRUE(encode(*encoder));
  // nextFrame 12, nextToDeliver 10, nextWireNumber 9: the two in flight take 9 and 10.
  EXPECT_EQ(encoder->nextFrameNumber(), 11u);
  completeAll(1, deltaSample(1), 2);
  completeAll(2, deltaSample(2), 2);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1].number, 10u);
  EXPECT_EQ(encoder->nextFrameNumber(), 11u);
}

TEST_F(ScriptedEncoderTest, NumbersWrapAt32Bits) {
  auto encoder = make(1, 0xFFFFFFFFu);
  for (std::size_t k = 0; k < 3; ++k) {
    ASSERT_TRUE(encode(*encoder, k == 0));
    ASSERT_TRUE(script->complete(0, k, k == 0 ? keySample(1) : deltaSample(2, 7)));
  }
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].number, 0xFFFFFFFFu);
  EXPECT_EQ(frames[1].number, 0u);
  EXPECT_EQ(frames[2].number, 1u);
  encoder->confirmReference(0);
  EXPECT_TRUE(encoder->canRefresh());
}

TEST_F(ScriptedEncoderTest, ARefreshWithoutConfirmedReferencesBecomesAKeyframe) {
  auto encoder = make(2);
  ASSERT_TRUE(encode(*encoder, true));
  completeAll(0, keySample(1), 2);
  ASSERT_TRUE(encode(*encoder));
  ASSERT_TRUE(script->complete(0, 1, deltaSample(2, 10)));
  ASSERT_TRUE(script->complete(1, 1, deltaSample(2)));  // band 1 made no reference
  encoder->confirmReference(frames.back().number);
  EXPECT_FALSE(encoder->canRefresh());

  ASSERT_TRUE(encode(*encoder, false, true));
  for (int b = 0; b < 2; ++b) {
    EXPECT_TRUE(script->options(b, 2).forceKeyframe);
    EXPECT_FALSE(script->options(b, 2).forceReferenceRefresh);
  }
  completeAll(2, keySample(3), 2);
  EXPECT_TRUE(frames.back().isKeyframe);
  EXPECT_FALSE(frames.back().refreshBase.has_value());
  // Not recorded as a refresh, so no repair follows.
  ASSERT_TRUE(encode(*encoder));
  EXPECT_TRUE(script->options(0, 3).empty());
  EXPECT_TRUE(script->options(1, 3).empty());
}

TEST_F(ScriptedEncoderTest, ARefreshIsCodedAgainstConfirmedReferencesAndNamesItsKeyframe) {
  auto encoder = make(2, 20);
  holdReferences(*encoder, 2);
  const std::uint32_t keyframeWire = frames.front().number;
  EXPECT_TRUE(encoder->canRefresh());

  ASSERT_TRUE(encode(*encoder, false, true));
  for (int b = 0; b < 2; ++b) {
    const auto options = script->options(b, 2);
    EXPECT_FALSE(options.forceKeyframe);
    EXPECT_TRUE(options.forceReferenceRefresh);
    EXPECT_EQ(options.acknowledgedTokens, (std::vector<std::int64_t>{10 + b}));
  }
  completeAll(2, deltaSample(4), 2);
  EXPECT_EQ(frames.back().refreshBase, std::optional<std::uint32_t>(keyframeWire));
  EXPECT_FALSE(frames.back().isKeyframe);
  // Tokens go to the sessions once.
  ASSERT_TRUE(encode(*encoder));
  EXPECT_TRUE(script->options(0, 3).acknowledgedTokens.empty());
}

TEST_F(ScriptedEncoderTest, ARefreshAnsweredWithAKeyframeRepairsWithKeyframesEverywhere) {
  auto encoder = make(2);
  holdReferences(*encoder, 2);
  ASSERT_TRUE(encode(*encoder, false, true));  // internal 2
  ASSERT_TRUE(encode(*encoder));               // internal 3, submitted before 2 comes back
  ASSERT_TRUE(script->complete(0, 2, keySample(5)));
  ASSERT_TRUE(script->complete(1, 2, deltaSample(5)));
  completeAll(3, deltaSample(6), 2);
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_FALSE(frames[2].isKeyframe);
  EXPECT_TRUE((*frames[2].parts)[0].isKeyframe);
  // Band 0's frame 3 builds on its picture before the keyframe: thrown away.
  EXPECT_EQ((*frames[3].parts)[0], EncodedFrame::Part::unchanged());
  EXPECT_EQ((*frames[3].parts)[1].data, sampleData(6));
  EXPECT_FALSE(encoder->canRefresh());
  ASSERT_TRUE(encode(*encoder));
  EXPECT_TRUE(script->options(0, 4).forceKeyframe);
  EXPECT_TRUE(script->options(1, 4).forceKeyframe);
  completeAll(4, deltaSample(7), 2);
  EXPECT_EQ((*frames[4].parts)[0].data, sampleData(7));  // discarding ended
  ASSERT_TRUE(encode(*encoder));
  EXPECT_FALSE(script->options(0, 5).forceKeyframe);
}

TEST_F(ScriptedEncoderTest, AKeyframeTheSessionMadeOnItsOwnEndsTheBandsReference) {
  auto encoder = make(1);
  holdReferences(*encoder, 1);
  ASSERT_TRUE(encoder->canRefresh());
  ASSERT_TRUE(encode(*encoder));
  ASSERT_TRUE(script->complete(0, 2, keySample(9)));
  EXPECT_TRUE(frames.back().isKeyframe);
  EXPECT_FALSE(encoder->canRefresh());
}

struct ConfirmCase {
  int framesAfterReference;  // accepted encodes after the frame that made the reference
  bool accepted;
};

class ReferenceWindowTest : public ScriptedEncoderTest, public testing::WithParamInterface<ConfirmCase> {};

TEST_P(ReferenceWindowTest, AcceptsConfirmationsOfTheLastTwelveFrames) {
  auto encoder = make(1, 100);
  ASSERT_TRUE(encode(*encoder, true));
  ASSERT_TRUE(script->complete(0, 0, keySample(1, 55)));  // internal 100 is a reference
  for (int i = 0; i < GetParam().framesAfterReference; ++i) {
    ASSERT_TRUE(encode(*encoder));
    ASSERT_TRUE(script->complete(0, static_cast<std::size_t>(i) + 1, deltaSample(2)));
  }
  encoder->confirmReference(100);
  EXPECT_EQ(encoder->canRefresh(), GetParam().accepted);
  ASSERT_TRUE(encode(*encoder));
  const auto tokens =
      script->options(0, static_cast<std::size_t>(GetParam().framesAfterReference) + 1).acknowledgedTokens;
  EXPECT_EQ(tokens, GetParam().accepted ? std::vector<std::int64_t>{55} : std::vector<std::int64_t>{});
}

// nextFrame 112 accepts the reference made at 100, 113 does not.
INSTANTIATE_TEST_SUITE_P(Ages, ReferenceWindowTest,
                         testing::Values(ConfirmCase{0, true}, ConfirmCase{11, true}, ConfirmCase{12, false},
                                         ConfirmCase{20, false}));

TEST_F(ScriptedEncoderTest, ConfirmationsOfUnknownOrPreKeyframeReferencesAreIgnored) {
  auto encoder = make(1);
  ASSERT_TRUE(encode(*encoder, true));
  ASSERT_TRUE(script->complete(0, 0, keySample(1)));
  ASSERT_TRUE(encode(*encoder));
  ASSERT_TRUE(script->complete(0, 1, deltaSample(2, 31)));
  encoder->confirmReference(999);
  EXPECT_FALSE(encoder->canRefresh());
  // A keyframe submitted after the reference was made, but not yet back.
  ASSERT_TRUE(encode(*encoder, true));
  encoder->confirmReference(1);
  EXPECT_FALSE(encoder->canRefresh());
  ASSERT_TRUE(script->complete(0, 2, keySample(3)));
  EXPECT_FALSE(encoder->canRefresh());
  encoder->confirmReference(1);  // its entry is gone
  ASSERT_TRUE(encode(*encoder));
  EXPECT_TRUE(script->options(0, 3).acknowledgedTokens.empty());
}

TEST_F(ScriptedEncoderTest, WithoutReferencesEveryRefreshIsAKeyframe) {
  script->acceptsReferences = false;
  auto encoder = make(2);
  EXPECT_FALSE(encoder->usesReferences());
  holdReferences(*encoder, 2);
  EXPECT_FALSE(encoder->canRefresh());
  ASSERT_TRUE(encode(*encoder, false, true));
  EXPECT_TRUE(script->options(0, 2).forceKeyframe);
  EXPECT_TRUE(script->options(1, 2).forceKeyframe);
}

TEST_F(ScriptedEncoderTest, BitRateAndFrameRateReachEveryBand) {
  auto encoder = make(2);
  encoder->setBitrate(1);
  EXPECT_EQ(encoder->kbps(), 1);
  encoder->setFrameRate(30);
  encoder->setFrameRate(0);
  for (int b = 0; b < 2; ++b) {
    ASSERT_FALSE(script->rates(b).empty());
    EXPECT_EQ(script->rates(b).front(), (BandRate{1'500'000, 281'250}));  // 3000 kbit/s at construction
    EXPECT_EQ(script->rates(b).back(), (BandRate{1000, 187}));
    EXPECT_EQ(script->frameRates(b), std::vector<int>{30});
  }
}

TEST_F(ScriptedEncoderTest, EncodeTimesRunFromSubmissionToTheLastBand) {
  auto encoder = make(2);
  ASSERT_TRUE(encode(*encoder));
  clock.advance(millisecondsToHostTime(5));
  ASSERT_TRUE(script->complete(0, 0, deltaSample(1)));
  clock.advance(millisecondsToHostTime(3));
  ASSERT_TRUE(script->complete(1, 0, deltaSample(1)));
  ASSERT_TRUE(encode(*encoder));
  completeAll(1, std::nullopt, 2);  // nothing produced: no time
  const auto times = encoder->takeEncodeTimes();
  ASSERT_EQ(times.size(), 1u);
  EXPECT_DOUBLE_EQ(times[0], 0.008);
  EXPECT_TRUE(encoder->takeEncodeTimes().empty());
}

TEST_F(ScriptedEncoderTest, RefusesCaptureTimesBeyondSixtyThreeBits) {
  auto encoder = make(1);
  EXPECT_FALSE(encoder->encode(picture, HostTime{1} << 63, true, false));
  EXPECT_EQ(script->submissions(0), 0u);
  EXPECT_TRUE(encoder->encode(picture, (HostTime{1} << 63) - 1, true, false));
}

TEST(ScriptedEncoderConstruction, AFailedSessionEndsTheOnesMadeAndThrows) {
  struct FailCase {
    std::set<int> failing;
    std::set<int> missing;
    int code;
  };
  const FailCase cases[] = {{{2}, {}, -12902}, {{}, {1}, 0}};
  for (const auto& c : cases) {
    auto script = std::make_shared<test::SessionScript>();
    script->failingBands = c.failing;
    script->missingBands = c.missing;
    try {
      VideoEncoder encoder(frameWidth, frameHeight, Chroma::yuv420, 3000, 0, 4, script->factory());
      ADD_FAILURE() << "constructed";
    } catch (const VideoEncoderError& error) {
      EXPECT_EQ(error.code(), c.code);
      EXPECT_NE(std::string(error.what()).find("VideoEncoder"), std::string::npos);
    }
    EXPECT_GE(script->sessionsMade(), 1);
    EXPECT_EQ(script->sessionsAlive(), 0);
  }
}

TEST(ScriptedEncoderConstruction, UsesTheBandCountTheHeightAllows) {
  auto script = std::make_shared<test::SessionScript>();
  VideoEncoder encoder(frameWidth, 200, Chroma::yuv444, 3000, 0, 4, script->factory());
  EXPECT_EQ(encoder.bands(), 3);
  EXPECT_EQ(encoder.chroma(), Chroma::yuv444);
  EXPECT_THROW(VideoEncoder(0, 200, Chroma::yuv420, 3000, 0, 1, script->factory()), VideoEncoderError);
  EXPECT_THROW(VideoEncoder(frameWidth, 0, Chroma::yuv420, 3000, 0, 1, script->factory()), VideoEncoderError);
}

// The hooks run without the encoder's lock: they may call back into it, and even drop it.
TEST_F(ScriptedEncoderTest, HooksMayCallBackIntoTheEncoder) {
  auto encoder = make(2);
  std::vector<std::uint32_t> seen;
  encoder->onFrame = [&](EncodedFrame frame) {
    seen.push_back(frame.number);
    encoder->confirmReference(frame.number);
    (void)encoder->nextFrameNumber();
    (void)encoder->takeEncodeTimes();
    (void)encoder->kbps();
    if (seen.size() == 1) {
      // A nested frame without views is dropped from inside this hook; it runs after it.
      EXPECT_TRUE(encoder->encode(nullptr, 1, false, false));
    }
  };
  int droppedHere = 0;
  encoder->onDropped = [&] {
    ++droppedHere;
    EXPECT_EQ(seen.size(), 1u);
  };
  ASSERT_TRUE(encode(*encoder, true));
  completeAll(0, keySample(1, 4), 2);
  EXPECT_EQ(seen, std::vector<std::uint32_t>{0});
  EXPECT_EQ(droppedHere, 1);
  EXPECT_TRUE(encoder->canRefresh());
}

TEST_F(ScriptedEncoderTest, AHookMayDropTheEncoder) {
  auto encoder = make(1);
  ASSERT_TRUE(encode(*encoder, true));
  ASSERT_TRUE(encode(*encoder));
  int calls = 0;
  encoder->onFrame = [&](EncodedFrame) {
    ++calls;
    encoder.reset();
  };
  // Band 0 returns frame 1 first: completing frame 0 then delivers both, but the encoder is
  // gone after the first.
  ASSERT_TRUE(script->complete(0, 1, deltaSample(2)));
  ASSERT_TRUE(script->complete(0, 0, keySample(1)));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(encoder, nullptr);
  EXPECT_EQ(script->sessionsAlive(), 0);
}

TEST_F(ScriptedEncoderTest, OutputsAfterTheEncoderIsGoneAreIgnored) {
  auto encoder = make(2);
  ASSERT_TRUE(encode(*encoder));
  ASSERT_TRUE(script->complete(0, 0, deltaSample(1)));
  encoder.reset();
  EXPECT_TRUE(script->complete(1, 0, deltaSample(1)));
  EXPECT_TRUE(frames.empty());
  EXPECT_EQ(dropped, 0);
}

}  // namespace
}  // namespace halvorn
