#include "HalvornHostKit/capture/FrameConverter.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "capture/AvPixelFormat.h"
#include "capture/Bt709Conversion.h"

namespace halvorn {
namespace {

constexpr std::size_t buffersKept = 4;  // what the encoder may hold at once
constexpr int fixedPointOne = 1 << 16;  // swscale's unit of brightness, contrast and saturation
constexpr int mostThreads = 4;          // slices of one frame converted in parallel
constexpr std::uint32_t opaque = 0xFF000000U;

void noFree(void*, std::uint8_t*) {}

// Lends memory to an AVFrame without copying it: the frame's buffer frees nothing.
bool lend(AVFrame* frame, std::uint8_t* data, std::size_t size) {
  av_buffer_unref(&frame->buf[0]);
  frame->buf[0] = av_buffer_create(data, size, noFree, nullptr, AV_BUFFER_FLAG_READONLY);
  return frame->buf[0] != nullptr;
}

int converterThreads() {
  const unsigned online = std::thread::hardware_concurrency();
  return std::clamp(static_cast<int>(online / 2), 1, mostThreads);
}

// Same size, BGRA out: a copy that makes the padding byte opaque.
void copyOpaque(const std::uint8_t* pixels, int stride, int width, int height, PixelBuffer& out) {
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* source = pixels + static_cast<std::ptrdiff_t>(stride) * y;
    std::uint8_t* target = out.row(0, y);
    for (int x = 0; x < width; ++x) {
      std::uint32_t p;
      std::memcpy(&p, source + 4 * x, 4);
      p |= opaque;
      std::memcpy(target + 4 * x, &p, 4);
    }
  }
}

AVPixelFormat avFormat(PixelFormat format) {
  if (format != PixelFormat::bgra && format != PixelFormat::nv12 && format != PixelFormat::nv24 &&
      format != PixelFormat::yuv420p && format != PixelFormat::yuv444p) {
    throw std::invalid_argument("the capture produces bgra, nv12, nv24, yuv420p or yuv444p");
  }
  return avPixelFormat(format);
}

}  // namespace

struct FrameConverter::State {
  Quality quality;
  SwsContext* context = nullptr;
  std::shared_ptr<PixelBufferPool> pool;
  PixelSize source;
  AVFrame* in = av_frame_alloc();
  AVFrame* out = av_frame_alloc();

  ~State() {
    sws_freeContext(context);
    av_frame_free(&in);
    av_frame_free(&out);
  }

  SwsContext* makeContext(PixelSize from, PixelSize to, AVPixelFormat target) const {
    SwsContext* c = sws_alloc_context();
    if (!c) return nullptr;
    const int flags = quality == Quality::high ? (SWS_BICUBIC | SWS_ACCURATE_RND) : SWS_BILINEAR;
    // The fourth byte of a screen pixel is padding: reading it as BGR0 makes alpha opaque.
    const bool set =
        av_opt_set_int(c, "srcw", from.width, 0) >= 0 && av_opt_set_int(c, "srch", from.height, 0) >= 0 &&
        av_opt_set_int(c, "src_format", AV_PIX_FMT_BGR0, 0) >= 0 &&
        av_opt_set_int(c, "dstw", to.width, 0) >= 0 && av_opt_set_int(c, "dsth", to.height, 0) >= 0 &&
        av_opt_set_int(c, "dst_format", target, 0) >= 0 && av_opt_set_int(c, "sws_flags", flags, 0) >= 0 &&
        av_opt_set_int(c, "threads", converterThreads(), 0) >= 0;
    if (!set || sws_init_context(c, nullptr, nullptr) < 0) {
      sws_freeContext(c);
      return nullptr;
    }
    return c;
  }
};

FrameConverter::FrameConverter(Quality quality) : state_(std::make_unique<State>()) {
  state_->quality = quality;
}

FrameConverter::~FrameConverter() = default;

PixelBufferRef FrameConverter::convert(const std::uint8_t* pixels, int stride, int width, int height,
                                       PixelFormat format, PixelSize output) {
  auto& s = *state_;
  const AVPixelFormat target = avFormat(format);
  if (width <= 0 || height <= 0 || stride < width * 4) throw std::invalid_argument("bad source size");
  if (!s.pool || s.pool->format() != format || s.pool->width() != output.width ||
      s.pool->height() != output.height || !(s.source == PixelSize{width, height})) {
    const ColorRange range = format == PixelFormat::bgra ? ColorRange::full : ColorRange::video;
    auto pool = PixelBufferPool::make(format, output.width, output.height, range, buffersKept);
    pool->acquire();  // refuses a size the buffers cannot have before anything changes
    SwsContext* context = s.makeContext({width, height}, output, target);
    if (!context) throw std::runtime_error("libswscale refused the conversion");
    if (format != PixelFormat::bgra) {
      const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
      sws_setColorspaceDetails(context, bt709, 1, bt709, 0, 0, fixedPointOne, fixedPointOne);
    }
    sws_freeContext(s.context);
    s.context = context;
    s.pool = std::move(pool);
    s.source = {width, height};
  }
  PixelBufferRef buffer = s.pool->acquire();
  if (format == PixelFormat::bgra && output == PixelSize{width, height}) {
    copyOpaque(pixels, stride, width, height, *buffer);
    return buffer;
  }
  // Every captured frame of an unscaled stream takes this road; the scaler is kept for
  // scaling and for the careful conversion of still images.
  if (s.quality == Quality::fast && output == PixelSize{width, height}) {
    bgraToBt709(pixels, stride, width, height, *buffer);
    return buffer;
  }
  // The source is only read; the frame API wants it writable in type alone.
  if (!lend(s.in, const_cast<std::uint8_t*>(pixels), static_cast<std::size_t>(stride) * height)) {
    throw std::runtime_error("out of memory");
  }
  s.in->data[0] = const_cast<std::uint8_t*>(pixels);
  s.in->linesize[0] = stride;
  s.in->width = width;
  s.in->height = height;
  s.in->format = AV_PIX_FMT_BGR0;
  const auto& last = buffer->plane(buffer->planes() - 1);
  const std::size_t span = static_cast<std::size_t>(
      last.data + static_cast<std::ptrdiff_t>(last.stride) * last.height - buffer->plane(0).data);
  if (!lend(s.out, buffer->plane(0).data, span)) throw std::runtime_error("out of memory");
  for (int i = 0; i < 4; ++i) {
    s.out->data[i] = i < buffer->planes() ? buffer->plane(i).data : nullptr;
    s.out->linesize[i] = i < buffer->planes() ? buffer->plane(i).stride : 0;
  }
  s.out->width = output.width;
  s.out->height = output.height;
  s.out->format = target;
  const int result = sws_scale_frame(s.context, s.out, s.in);
  av_buffer_unref(&s.in->buf[0]);
  av_buffer_unref(&s.out->buf[0]);
  if (result < 0) throw std::runtime_error("libswscale failed");
  return buffer;
}

}  // namespace halvorn
