#include "support/HevcTestStream.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

#include <stdexcept>

#include "HalvornStream/media/NalUnits.h"

namespace halvorn::testing {

namespace {

// The views borrow from `data`, and bytes before the first start code are skipped. In 00 00 01 A
// 00 00 00 01 B, the second start code is found at offset 5, the zero at offset 4 is trimmed, and
// the units are A and B.
std::vector<ByteView> annexBUnits(const std::uint8_t* data, std::size_t size) {
  std::vector<ByteView> units;
  std::size_t i = 0, start = 0;
  bool open = false;
  while (i + 3 <= size) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      if (open) {
        std::size_t end = i;
        while (end > start && data[end - 1] == 0) --end;
        units.emplace_back(data + start, end - start);
      }
      i += 3;
      start = i;
      open = true;
    } else {
      ++i;
    }
  }
  if (open && start < size) units.emplace_back(data + start, size - start);
  return units;
}

}  // namespace

HevcTestStream makeHevcTestStream(int width, int height, int frames, bool yuv444, int lumaBase) {
  const AVCodec* codec = avcodec_find_encoder_by_name("libx265");
  if (!codec) throw std::runtime_error("libx265 encoder missing from libavcodec");
  AVCodecContext* context = avcodec_alloc_context3(codec);
  context->width = width;
  context->height = height;
  context->pix_fmt = yuv444 ? AV_PIX_FMT_YUV444P : AV_PIX_FMT_YUV420P;
  context->time_base = AVRational{1, 60};
  context->gop_size = 1000;
  // Without B-frames pictures leave the encoder in the order they were drawn, so pictures[n] shows
  // gradient step n.
  context->max_b_frames = 0;
  av_opt_set(context->priv_data, "preset", "ultrafast", 0);
  av_opt_set(context->priv_data, "tune", "zerolatency", 0);
  av_opt_set(context->priv_data, "x265-params", "log-level=error:repeat-headers=1:info=0", 0);
  if (avcodec_open2(context, codec, nullptr) < 0) throw std::runtime_error("cannot open libx265");

  HevcTestStream stream;
  AVFrame* frame = av_frame_alloc();
  frame->format = context->pix_fmt;
  frame->width = width;
  frame->height = height;
  av_frame_get_buffer(frame, 0);
  AVPacket* packet = av_packet_alloc();
  auto collect = [&] {
    while (avcodec_receive_packet(context, packet) == 0) {
      HevcTestPicture picture;
      picture.isKeyframe = (packet->flags & AV_PKT_FLAG_KEY) != 0;
      std::vector<ByteView> data;
      for (auto unit : annexBUnits(packet->data, static_cast<std::size_t>(packet->size))) {
        const auto type = nal::hevcType(unit).value_or(0);
        // HEVC types 32 to 34 are VPS, SPS and PPS, and lower ones carry slices; higher types,
        // such as SEI, are dropped. repeat-headers sends the sets again with later keyframes, so
        // only the first three are kept.
        if (type >= 32 && type <= 34) {
          if (stream.parameterSets.size() < 3) stream.parameterSets.emplace_back(unit.begin(), unit.end());
        } else if (type < 32) {
          data.push_back(unit);
        }
      }
      picture.data = nal::toLengthPrefixed(data);
      stream.pictures.push_back(std::move(picture));
      av_packet_unref(packet);
    }
  };
  for (int n = 0; n < frames; ++n) {
    // The encoder may still hold a reference to the previous picture's buffer, so drawing into it
    // without this could change a picture already sent.
    av_frame_make_writable(frame);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        frame->data[0][y * frame->linesize[0] + x] =
            static_cast<std::uint8_t>(lumaBase + (x + y + 4 * n) % 200);
      }
    }
    const int chromaHeight = yuv444 ? height : height / 2, chromaWidth = yuv444 ? width : width / 2;
    for (int y = 0; y < chromaHeight; ++y) {
      for (int x = 0; x < chromaWidth; ++x) {
        frame->data[1][y * frame->linesize[1] + x] = static_cast<std::uint8_t>(64 + (x % 128));
        frame->data[2][y * frame->linesize[2] + x] = static_cast<std::uint8_t>(192 - (y % 128));
      }
    }
    frame->pts = n;
    avcodec_send_frame(context, frame);
    collect();
  }
  // A null frame starts draining: the encoder gives back what it still holds, and collect() runs
  // until nothing is left.
  avcodec_send_frame(context, nullptr);
  collect();
  av_packet_free(&packet);
  av_frame_free(&frame);
  avcodec_free_context(&context);
  return stream;
}

}  // namespace halvorn::testing
