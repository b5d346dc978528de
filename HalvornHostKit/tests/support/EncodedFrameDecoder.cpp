#include "support/EncodedFrameDecoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <cmath>
#include <cstring>

#include "HalvornStream/media/NalUnits.h"

namespace halvorn::test {

struct EncodedFrameDecoder::Band {
  BandRect rect;
  AVCodecContext* context = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;

  // The free functions accept pointers to null, so a band whose setup threw halfway is released
  // too.
  ~Band() {
    avcodec_free_context(&context);
    av_packet_free(&packet);
    av_frame_free(&frame);
  }
};

EncodedFrameDecoder::EncodedFrameDecoder(int width, std::vector<BandRect> bands, bool yuv444) {
  int height = 0;
  for (const auto& rect : bands) {
    auto band = std::make_unique<Band>();
    band->rect = rect;
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_HEVC);
    band->context = avcodec_alloc_context3(codec);
    // One thread and low delay let the decoder return the picture for the packet just sent; frame
    // threading would hold it back and the receive in decode() would fail.
    band->context->thread_count = 1;
    band->context->flags |= AV_CODEC_FLAG_LOW_DELAY;
    if (avcodec_open2(band->context, codec, nullptr) < 0) throw std::runtime_error("no HEVC decoder");
    band->packet = av_packet_alloc();
    band->frame = av_frame_alloc();
    // The last band sets the picture height, so bands must be listed top to bottom: 540 rows at 0,
    // then 540 at 540, give 1080.
    height = rect.top + rect.height;
    bands_.push_back(std::move(band));
  }
  picture_ =
      std::make_shared<PixelBuffer>(yuv444 ? PixelFormat::yuv444p : PixelFormat::yuv420p, width, height);
}

EncodedFrameDecoder::~EncodedFrameDecoder() = default;

bool EncodedFrameDecoder::decode(const EncodedFrame& frame) {
  std::vector<EncodedFrame::Part> parts;
  if (frame.parts) {
    parts = *frame.parts;
  } else {
    parts.push_back({frame.isKeyframe, frame.parameterSets, frame.data});
  }
  if (parts.size() != bands_.size()) return false;
  const bool yuv444 = picture_->format() == PixelFormat::yuv444p;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto& part = parts[i];
    if (part.isUnchanged()) continue;
    Band& band = *bands_[i];
    Bytes annexB;
    for (const auto& set : part.parameterSets) nal::appendAnnexB(annexB, set);
    auto data = nal::lengthPrefixedToAnnexB(part.data);
    if (!data) return false;
    annexB.insert(annexB.end(), data->begin(), data->end());
    if (av_new_packet(band.packet, static_cast<int>(annexB.size())) < 0) return false;
    std::memcpy(band.packet->data, annexB.data(), annexB.size());
    const int sent = avcodec_send_packet(band.context, band.packet);
    // Sending leaves the packet with the caller, so it is released here whether or not the decoder
    // took it.
    av_packet_unref(band.packet);
    if (sent < 0 || avcodec_receive_frame(band.context, band.frame) < 0) return false;
    const AVFrame& f = *band.frame;
    const AVPixelFormat wanted = yuv444 ? AV_PIX_FMT_YUV444P : AV_PIX_FMT_YUV420P;
    if (f.format != wanted || f.width != picture_->width() || f.height != band.rect.height) {
      av_frame_unref(band.frame);
      return false;
    }
    for (int p = 0; p < 3; ++p) {
      const int shift = (p > 0 && !yuv444) ? 1 : 0;
      // 4:2:0 chroma has half the rows, rounded up: a band of 135 rows at top 270 fills 68 chroma
      // rows from row 135.
      const int rows = (band.rect.height + shift) >> shift;
      const int top = band.rect.top >> shift;
      const auto bytes = static_cast<std::size_t>(picture_->plane(p).width);
      for (int y = 0; y < rows; ++y) {
        std::memcpy(picture_->row(p, top + y), f.data[p] + static_cast<std::ptrdiff_t>(f.linesize[p]) * y,
                    bytes);
      }
    }
    av_frame_unref(band.frame);
  }
  return true;
}

double planePsnr(const PixelBuffer& a, const PixelBuffer& b, int plane) {
  const auto& pa = a.plane(plane);
  const auto& pb = b.plane(plane);
  if (pa.width != pb.width || pa.height != pb.height) return 0;
  double squares = 0;
  for (int y = 0; y < pa.height; ++y) {
    const std::uint8_t* ra = a.row(plane, y);
    const std::uint8_t* rb = b.row(plane, y);
    for (int x = 0; x < pa.width; ++x) {
      const double d = static_cast<double>(ra[x]) - static_cast<double>(rb[x]);
      squares += d * d;
    }
  }
  const double mse = squares / (static_cast<double>(pa.width) * pa.height);
  // Samples all off by one give an MSE of 1, about 48.1 dB; an MSE of 0 has no finite ratio, hence
  // the fixed 99.
  return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace halvorn::test
