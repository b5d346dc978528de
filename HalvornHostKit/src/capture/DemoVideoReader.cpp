#include "HalvornHostKit/capture/DemoVideoReader.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

#include <stdexcept>

namespace halvorn {
namespace {
constexpr std::size_t buffersKept = 4;
}

struct DemoVideoReader::State {
  AVFormatContext* format = nullptr;
  AVCodecContext* codec = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
  SwsContext* scaler = nullptr;
  int stream = -1;
  bool draining = false;
  PixelSize size;
  std::shared_ptr<PixelBufferPool> pool;

  ~State() {
    sws_freeContext(scaler);
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&codec);
    avformat_close_input(&format);
  }

  // Next decoded frame into `frame`; false at the end or on an error.
  bool decode() {
    for (;;) {
      const int received = avcodec_receive_frame(codec, frame);
      if (received == 0) return true;
      if (received != AVERROR(EAGAIN)) return false;  // end of stream or a decoder error
      if (draining) return false;
      const int read = av_read_frame(format, packet);
      if (read < 0) {
        draining = true;
        avcodec_send_packet(codec, nullptr);
        continue;
      }
      if (packet->stream_index == stream) {
        const int sent = avcodec_send_packet(codec, packet);
        av_packet_unref(packet);
        if (sent < 0 && sent != AVERROR(EAGAIN)) return false;
      } else {
        av_packet_unref(packet);
      }
    }
  }
};

DemoVideoReader::DemoVideoReader() : state_(std::make_unique<State>()) {}
DemoVideoReader::~DemoVideoReader() = default;

PixelSize DemoVideoReader::size() const { return state_->size; }

std::unique_ptr<DemoVideoReader> DemoVideoReader::open(const std::filesystem::path& file, PixelSize size) {
  std::unique_ptr<DemoVideoReader> reader(new DemoVideoReader());
  auto& s = *reader->state_;
  s.size = size;
  try {
    s.pool = PixelBufferPool::make(PixelFormat::bgra, size.width, size.height, ColorRange::full, buffersKept);
    s.pool->acquire();
  } catch (const std::invalid_argument&) {
    return nullptr;
  }
  if (avformat_open_input(&s.format, file.c_str(), nullptr, nullptr) < 0) return nullptr;
  if (avformat_find_stream_info(s.format, nullptr) < 0) return nullptr;
  const AVCodec* decoder = nullptr;
  s.stream = av_find_best_stream(s.format, AVMEDIA_TYPE_VIDEO, -1, -1, &decoder, 0);
  if (s.stream < 0 || !decoder) return nullptr;
  s.codec = avcodec_alloc_context3(decoder);
  if (!s.codec) return nullptr;
  if (avcodec_parameters_to_context(s.codec, s.format->streams[s.stream]->codecpar) < 0) return nullptr;
  if (avcodec_open2(s.codec, decoder, nullptr) < 0) return nullptr;
  s.frame = av_frame_alloc();
  s.packet = av_packet_alloc();
  if (!s.frame || !s.packet) return nullptr;
  return reader;
}

PixelBufferRef DemoVideoReader::next() {
  auto& s = *state_;
  if (!s.decode()) return nullptr;
  if (s.frame->width <= 0 || s.frame->height <= 0) return nullptr;
  s.scaler = sws_getCachedContext(s.scaler, s.frame->width, s.frame->height,
                                  static_cast<AVPixelFormat>(s.frame->format), s.size.width, s.size.height,
                                  AV_PIX_FMT_BGRA, SWS_BICUBIC, nullptr, nullptr, nullptr);
  if (!s.scaler) return nullptr;
  PixelBufferRef buffer = s.pool->acquire();
  std::uint8_t* planes[4] = {buffer->plane(0).data, nullptr, nullptr, nullptr};
  const int strides[4] = {buffer->plane(0).stride, 0, 0, 0};
  const int rows = sws_scale(s.scaler, s.frame->data, s.frame->linesize, 0, s.frame->height, planes, strides);
  av_frame_unref(s.frame);
  if (rows != s.size.height) return nullptr;
  return buffer;
}

}  // namespace halvorn
