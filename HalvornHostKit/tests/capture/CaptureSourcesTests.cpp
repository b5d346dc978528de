// labels: threaded
// The still-image and demo-video sources, with no display involved.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "HalvornHostKit/capture/DemoVideoReader.h"
#include "HalvornHostKit/capture/ScreenCapturer.h"
#include "support/FrameSink.h"

namespace halvorn {
namespace {

class NoDisplays final : public DisplaySource {
 public:
  std::vector<Monitor> monitors() override { return {}; }
};

std::shared_ptr<ScreenCapturer> makeCapturer(FrameSink& sink) {
  ScreenCapturer::Options options;
  options.displays = std::make_shared<NoDisplays>();
  options.capturesAudio = false;
  auto capturer = ScreenCapturer::make(std::move(options));
  capturer->setOnFrame([&sink](PixelBufferRef b, HostTime t) { sink(std::move(b), t); });
  return capturer;
}

PixelBufferRef solidImage(int width, int height, std::uint8_t b, std::uint8_t g, std::uint8_t r) {
  auto image = std::make_shared<PixelBuffer>(PixelFormat::bgra, width, height, ColorRange::full);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      std::uint8_t* p = image->row(0, y) + 4 * x;
      p[0] = b;
      p[1] = g;
      p[2] = r;
      p[3] = 255;
    }
  }
  return image;
}

const std::uint8_t* centre(const PixelBuffer& frame) {
  return frame.row(0, frame.height() / 2) + 4 * (frame.width() / 2);
}

TEST(StillImageSource, RepeatsTheImageAtTheOutputSize) {
  FrameSink sink;
  auto capturer = makeCapturer(sink);
  capturer->setStillImage(solidImage(1001, 751, 10, 20, 200));
  capturer->setScale(0.5);
  capturer->start(std::nullopt, true, false, 30);
  EXPECT_EQ(capturer->nativeWidth(), 1000);
  EXPECT_EQ(capturer->nativeHeight(), 750);
  EXPECT_EQ(capturer->width(), 500);
  EXPECT_EQ(capturer->height(), 376);  // 187.5 rounds up
  auto first = sink.waitFor(1);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->width(), 500);
  EXPECT_EQ(first->height(), 376);
  EXPECT_EQ(centre(*first)[0], 10);
  EXPECT_EQ(centre(*first)[2], 200);
  EXPECT_EQ(sink.waitFor(3), first);  // the same buffer again
  capturer->setScale(0.25);
  auto resized = sink.waitForNext([](const PixelBuffer& f) { return f.width() == 250; });
  ASSERT_NE(resized, nullptr);
  EXPECT_EQ(resized->height(), 188);
  capturer->stop();
}

TEST(StillImageSource, RefusesAFrameRateOfZeroAndAnImageThatIsNotBgra) {
  FrameSink sink;
  auto capturer = makeCapturer(sink);
  capturer->setStillImage(solidImage(64, 64, 1, 2, 3));
  EXPECT_THROW(capturer->start(std::nullopt, false, false, 0), std::invalid_argument);
  EXPECT_EQ(capturer->frameRate(), 60);
  EXPECT_THROW(capturer->setFrameRate(0), std::invalid_argument);
  capturer->setStillImage(std::make_shared<PixelBuffer>(PixelFormat::nv12, 64, 64));
  EXPECT_THROW(capturer->start(std::nullopt, false, false, 60), std::invalid_argument);
}

TEST(ScreenSource, NoDisplayAtAllThrows) {
  FrameSink sink;
  ScreenCapturer::Options options;
  options.displays = std::make_shared<NoDisplays>();
  options.capturesAudio = false;
  int sleeps = 0;
  options.sleep = [&](HostTime) { ++sleeps; };
  auto capturer = ScreenCapturer::make(std::move(options));
  EXPECT_THROW(capturer->start(std::nullopt, false, false, 60), CaptureError);
  EXPECT_EQ(sleeps, displayWaitPasses);
}

// Writes a small lossless video whose frames are solid colours: frame i has red = 40 * i.
void writeVideo(const std::filesystem::path& file, int width, int height, int frames) {
  AVFormatContext* format = nullptr;
  ASSERT_GE(avformat_alloc_output_context2(&format, nullptr, "matroska", file.c_str()), 0);
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_FFV1);
  ASSERT_NE(codec, nullptr);
  AVStream* stream = avformat_new_stream(format, nullptr);
  AVCodecContext* encoder = avcodec_alloc_context3(codec);
  encoder->width = width;
  encoder->height = height;
  encoder->pix_fmt = AV_PIX_FMT_BGR0;
  encoder->time_base = {1, 30};
  if (format->oformat->flags & AVFMT_GLOBALHEADER) encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  ASSERT_GE(avcodec_open2(encoder, codec, nullptr), 0);
  avcodec_parameters_from_context(stream->codecpar, encoder);
  stream->time_base = encoder->time_base;
  ASSERT_GE(avio_open(&format->pb, file.c_str(), AVIO_FLAG_WRITE), 0);
  ASSERT_GE(avformat_write_header(format, nullptr), 0);
  AVFrame* frame = av_frame_alloc();
  frame->format = AV_PIX_FMT_BGR0;
  frame->width = width;
  frame->height = height;
  av_frame_get_buffer(frame, 0);
  AVPacket* packet = av_packet_alloc();
  auto drain = [&] {
    while (avcodec_receive_packet(encoder, packet) == 0) {
      av_packet_rescale_ts(packet, encoder->time_base, stream->time_base);
      packet->stream_index = stream->index;
      av_interleaved_write_frame(format, packet);
    }
  };
  for (int i = 0; i < frames; ++i) {
    av_frame_make_writable(frame);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        std::uint8_t* p = frame->data[0] + y * frame->linesize[0] + 4 * x;
        p[0] = 30;
        p[1] = 60;
        p[2] = static_cast<std::uint8_t>(40 * i);
        p[3] = 0;
      }
    }
    frame->pts = i;
    avcodec_send_frame(encoder, frame);
    drain();
  }
  avcodec_send_frame(encoder, nullptr);
  drain();
  av_write_trailer(format);
  av_packet_free(&packet);
  av_frame_free(&frame);
  avcodec_free_context(&encoder);
  avio_closep(&format->pb);
  avformat_free_context(format);
}

class DemoVideoSource : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = std::filesystem::temp_directory_path() / ("halvorn-demo-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
  }
  void TearDown() override { std::filesystem::remove_all(folder); }
  std::filesystem::path folder;
};

TEST_F(DemoVideoSource, ReaderDecodesEveryFrameThenEnds) {
  const auto file = folder / "64x48.mkv";
  writeVideo(file, 64, 48, 4);
  auto reader = DemoVideoReader::open(file, {32, 24});
  ASSERT_NE(reader, nullptr);
  for (int i = 0; i < 4; ++i) {
    auto frame = reader->next();
    ASSERT_NE(frame, nullptr) << i;
    EXPECT_EQ(frame->width(), 32);
    EXPECT_EQ(centre(*frame)[2], 40 * i);
    EXPECT_EQ(centre(*frame)[1], 60);
  }
  EXPECT_EQ(reader->next(), nullptr);
  EXPECT_EQ(DemoVideoReader::open(folder / "missing.mkv", {32, 24}), nullptr);
  std::filesystem::path junk = folder / "junk.mkv";
  FILE* f = fopen(junk.c_str(), "w");
  fputs("not a video at all", f);
  fclose(f);
  EXPECT_EQ(DemoVideoReader::open(junk, {32, 24}), nullptr);
}

TEST_F(DemoVideoSource, PicksTheClosestAspectAndLoops) {
  const auto wide = folder / "64x32.mkv";
  const auto narrow = folder / "48x48.mkv";
  writeVideo(wide, 64, 32, 3);
  writeVideo(narrow, 48, 48, 3);
  FrameSink sink;
  auto capturer = makeCapturer(sink);
  capturer->setDemoVideos({narrow, wide});
  capturer->setClientScreen({2000, 1000});
  capturer->start(7, false, false, 60);
  EXPECT_EQ(capturer->displayID(), 7u);
  EXPECT_EQ(capturer->nativeWidth(), 64);
  EXPECT_EQ(capturer->width(), 64);
  EXPECT_EQ(capturer->height(), 32);
  auto first = sink.waitFor(1);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->width(), 64);
  EXPECT_EQ(centre(*first)[2], 0);
  // Three frames, then the first again.
  ASSERT_NE(sink.waitFor(4), nullptr);
  EXPECT_EQ(centre(*sink.waitFor(3))[2], 80);
  EXPECT_EQ(centre(*sink.waitFor(4))[2], 0);
  capturer->stop();
}

}  // namespace
}  // namespace halvorn
