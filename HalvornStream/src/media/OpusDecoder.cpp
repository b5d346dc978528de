#include "HalvornStream/media/OpusDecoder.h"

#include <opus.h>

#include <limits>

namespace halvorn {

struct OpusDecoder::Codec {
  ::OpusDecoder* decoder = nullptr;
  ~Codec() {
    if (decoder) opus_decoder_destroy(decoder);
  }
};

std::shared_ptr<OpusDecoder> OpusDecoder::create() {
  auto codec = std::make_unique<Codec>();
  int error = OPUS_OK;
  codec->decoder =
      opus_decoder_create(static_cast<opus_int32>(OpusFormat::sampleRate), OpusFormat::channelCount, &error);
  if (error != OPUS_OK || !codec->decoder) return nullptr;
  return std::shared_ptr<OpusDecoder>(new OpusDecoder(std::move(codec)));
}

OpusDecoder::OpusDecoder(std::unique_ptr<Codec> codec) : codec_(std::move(codec)) {}
OpusDecoder::~OpusDecoder() = default;

std::optional<PcmBuffer> OpusDecoder::decode(ByteView packet) {
  // libopus reads an empty packet as "lost" and conceals it; a received empty packet is nothing.
  if (packet.empty() || packet.size() > static_cast<std::size_t>(std::numeric_limits<opus_int32>::max())) {
    return std::nullopt;
  }
  std::vector<float> interleaved(OpusFormat::maxDecodedFrames * OpusFormat::channelCount);
  const int frames = opus_decode_float(codec_->decoder, packet.data(), static_cast<opus_int32>(packet.size()),
                                       interleaved.data(), static_cast<int>(OpusFormat::maxDecodedFrames), 0);
  if (frames <= 0) return std::nullopt;
  PcmBuffer buffer;
  const auto count = static_cast<std::size_t>(frames);
  buffer.left.resize(count);
  buffer.right.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    buffer.left[i] = interleaved[2 * i];
    buffer.right[i] = interleaved[2 * i + 1];
  }
  return buffer;
}

}  // namespace halvorn
