#include "HalvornStream/media/HevcDecodeSession.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstring>
#include <deque>
#include <thread>

#include "HalvornStream/base/SerialQueue.h"

namespace halvorn {

namespace {
constexpr int sliceThreads = 4;
}

// Shared by the session object and its queued tasks, so a task that runs while the session
// goes away still finds its codec.
struct HevcDecodeSession::Codec {
  AVCodecContext* context = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  SwsContext* scaler = nullptr;
  bool nativeOutput = false;
  Output output;
  std::shared_ptr<PixelBufferPool> pool;
  std::unique_ptr<SerialQueue> queue;

  ~Codec() {
    sws_freeContext(scaler);
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&context);
  }

  PixelBufferRef bufferFor(PixelFormat format, int width, int height, ColorRange range) {
    if (!pool || pool->format() != format || pool->width() != width || pool->height() != height) {
      pool = PixelBufferPool::make(format, width, height, range);
    }
    auto buffer = pool->acquire();
    buffer->setRange(range);
    return buffer;
  }

  PixelBufferRef convert(const AVFrame& source) {
    const int width = source.width, height = source.height;
    if (width <= 0 || height <= 0) return nullptr;
    const ColorRange range = source.color_range == AVCOL_RANGE_JPEG ? ColorRange::full : ColorRange::video;
    const auto pixel = static_cast<AVPixelFormat>(source.format);
    const bool planar420 = pixel == AV_PIX_FMT_YUV420P || pixel == AV_PIX_FMT_YUVJ420P;
    const bool planar444 = pixel == AV_PIX_FMT_YUV444P || pixel == AV_PIX_FMT_YUVJ444P;
    if (nativeOutput && (planar420 || planar444)) {
      auto out = bufferFor(planar420 ? PixelFormat::nv12 : PixelFormat::nv24, width, height, range);
      for (int y = 0; y < height; ++y) {
        std::memcpy(out->row(0, y), source.data[0] + static_cast<std::ptrdiff_t>(source.linesize[0]) * y,
                    static_cast<std::size_t>(width));
      }
      const auto& chroma = out->plane(1);
      for (int y = 0; y < chroma.height; ++y) {
        const std::uint8_t* cb = source.data[1] + static_cast<std::ptrdiff_t>(source.linesize[1]) * y;
        const std::uint8_t* cr = source.data[2] + static_cast<std::ptrdiff_t>(source.linesize[2]) * y;
        std::uint8_t* row = out->row(1, y);
        for (int x = 0; x < chroma.width; ++x) {
          row[2 * x] = cb[x];
          row[2 * x + 1] = cr[x];
        }
      }
      return out;
    }
    scaler = sws_getCachedContext(scaler, width, height, pixel, width, height, AV_PIX_FMT_BGRA, SWS_POINT,
                                  nullptr, nullptr, nullptr);
    if (!scaler) return nullptr;
    const int* coefficients = sws_getCoefficients(SWS_CS_ITU709);
    const int* rgb = sws_getCoefficients(SWS_CS_DEFAULT);
    sws_setColorspaceDetails(scaler, coefficients, range == ColorRange::full ? 1 : 0, rgb, 1, 0, 1 << 16,
                             1 << 16);
    auto out = bufferFor(PixelFormat::bgra, width, height, ColorRange::full);
    std::uint8_t* planes[4] = {out->row(0, 0), nullptr, nullptr, nullptr};
    int strides[4] = {out->plane(0).stride, 0, 0, 0};
    if (sws_scale(scaler, source.data, source.linesize, 0, height, planes, strides) != height) return nullptr;
    return out;
  }

  void decode(const Bytes& annexB, std::uint64_t token) {
    if (annexB.size() > static_cast<std::size_t>(INT32_MAX)) return;
    av_packet_unref(packet);
    if (av_new_packet(packet, static_cast<int>(annexB.size())) < 0) return;
    std::memcpy(packet->data, annexB.data(), annexB.size());
    packet->pts = static_cast<std::int64_t>(token & 0x7FFFFFFFFFFFFFFFULL);
    int status = avcodec_send_packet(context, packet);
    if (status < 0 && status != AVERROR(EAGAIN)) {
      output(status, nullptr, token);
      return;
    }
    while (true) {
      status = avcodec_receive_frame(context, frame);
      if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) return;
      if (status < 0) {
        output(status, nullptr, token);
        return;
      }
      const auto picture = convert(*frame);
      const auto frameToken = static_cast<std::uint64_t>(frame->pts);
      av_frame_unref(frame);
      if (picture) {
        output(0, picture, frameToken);
      } else {
        output(AVERROR(ENOMEM), nullptr, frameToken);
      }
    }
  }
};

PixelFormat decoderOutputFormat(const HevcFormat& format, bool nativeOutput) {
  if (!nativeOutput || format.bitDepthLuma != 8 || format.bitDepthChroma != 8) return PixelFormat::bgra;
  if (format.chromaFormatIdc == 1) return PixelFormat::nv12;
  if (format.chromaFormatIdc == 3) return PixelFormat::nv24;
  return PixelFormat::bgra;
}

std::unique_ptr<HevcDecodeSession> HevcDecodeSession::make(const HevcFormat& format, bool nativeOutput,
                                                           Output output, std::int32_t& status) {
  auto codec = std::make_shared<Codec>();
  codec->nativeOutput = decoderOutputFormat(format, nativeOutput) != PixelFormat::bgra;
  codec->output = std::move(output);
  const AVCodec* decoder = avcodec_find_decoder(AV_CODEC_ID_HEVC);
  if (!decoder) {
    status = AVERROR_DECODER_NOT_FOUND;
    return nullptr;
  }
  codec->context = avcodec_alloc_context3(decoder);
  codec->packet = av_packet_alloc();
  codec->frame = av_frame_alloc();
  if (!codec->context || !codec->packet || !codec->frame) {
    status = AVERROR(ENOMEM);
    return nullptr;
  }
  codec->context->thread_type = FF_THREAD_SLICE;
  codec->context->thread_count =
      std::clamp(static_cast<int>(std::thread::hardware_concurrency()) / 2, 1, sliceThreads);
  codec->context->flags |= AV_CODEC_FLAG_LOW_DELAY;
  codec->context->flags2 |= AV_CODEC_FLAG2_FAST;
  status = avcodec_open2(codec->context, decoder, nullptr);
  if (status < 0) return nullptr;
  status = 0;
  codec->queue = std::make_unique<SerialQueue>("halvorn.decode");
  return std::unique_ptr<HevcDecodeSession>(new HevcDecodeSession(std::move(codec)));
}

HevcDecodeSession::HevcDecodeSession(std::shared_ptr<Codec> codec) : codec_(std::move(codec)) {}

HevcDecodeSession::~HevcDecodeSession() {
  // The queue is destroyed first: it joins its thread (or lets it finish the running task when
  // this runs on it), and that task keeps the codec alive through its own reference.
  auto queue = std::move(codec_->queue);
  queue.reset();
}

void HevcDecodeSession::submit(Bytes annexB, std::uint64_t token) {
  codec_->queue->post([codec = codec_, data = std::move(annexB), token] { codec->decode(data, token); });
}

}  // namespace halvorn
