#include "HalvornStream/media/OpusEncoder.h"

#include <opus.h>

#include <algorithm>

namespace halvorn {

struct OpusEncoder::Codec {
  ::OpusEncoder* encoder = nullptr;
  ~Codec() {
    if (encoder) opus_encoder_destroy(encoder);
  }
};

namespace {
constexpr opus_int32 sampleRateHz = static_cast<opus_int32>(OpusFormat::sampleRate);
constexpr std::size_t chunk = OpusFormat::framesPerPacket;
}  // namespace

std::shared_ptr<OpusEncoder> OpusEncoder::create(std::int32_t bitRate) {
  auto codec = std::make_unique<Codec>();
  int error = OPUS_OK;
  codec->encoder =
      opus_encoder_create(sampleRateHz, OpusFormat::channelCount, OPUS_APPLICATION_AUDIO, &error);
  if (error != OPUS_OK || !codec->encoder) return nullptr;
  if (opus_encoder_ctl(codec->encoder, OPUS_SET_BITRATE(bitRate)) != OPUS_OK) return nullptr;
  return std::shared_ptr<OpusEncoder>(new OpusEncoder(std::move(codec)));
}

OpusEncoder::OpusEncoder(std::unique_ptr<Codec> codec) : codec_(std::move(codec)) {}
OpusEncoder::~OpusEncoder() = default;

std::vector<Bytes> OpusEncoder::encode(std::span<const float> left, std::span<const float> right) {
  const std::size_t common = std::min(left.size(), right.size());
  left_.insert(left_.end(), left.begin(), left.begin() + static_cast<std::ptrdiff_t>(common));
  right_.insert(right_.end(), right.begin(), right.begin() + static_cast<std::ptrdiff_t>(common));

  std::vector<Bytes> packets;
  std::size_t consumed = 0;
  std::vector<float> interleaved(chunk * OpusFormat::channelCount);
  Bytes out(OpusFormat::maxPacketBytes);
  while (left_.size() - consumed >= chunk) {
    for (std::size_t i = 0; i < chunk; ++i) {
      interleaved[2 * i] = left_[consumed + i];
      interleaved[2 * i + 1] = right_[consumed + i];
    }
    consumed += chunk;
    const opus_int32 length = opus_encode_float(codec_->encoder, interleaved.data(), static_cast<int>(chunk),
                                                out.data(), static_cast<opus_int32>(out.size()));
    if (length <= 0) continue;  // a failed chunk is dropped; its samples are gone
    packets.emplace_back(out.begin(), out.begin() + length);
  }
  left_.erase(left_.begin(), left_.begin() + static_cast<std::ptrdiff_t>(consumed));
  right_.erase(right_.begin(), right_.begin() + static_cast<std::ptrdiff_t>(consumed));
  return packets;
}

}  // namespace halvorn
