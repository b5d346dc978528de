#pragma once
// Turns captured stereo samples into Opus packets of 20 ms each, over libopus.
//
// Samples wait across calls until they make a whole 960-sample chunk; a partial chunk is never
// flushed. A chunk that libopus fails to encode yields no packet (its samples are consumed).
// Each packet fits one `audio` datagram (OpusFormat::maxPacketBytes). Not thread-safe: use
// it from one queue.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "HalvornStream/base/Bytes.h"
#include "HalvornStream/media/OpusFormat.h"

namespace halvorn {

class OpusEncoder final {
 public:
  // Nothing when libopus cannot create the encoder or refuses the bit rate (bits per second).
  static std::shared_ptr<OpusEncoder> create(std::int32_t bitRate);
  ~OpusEncoder();
  OpusEncoder(const OpusEncoder&) = delete;
  OpusEncoder& operator=(const OpusEncoder&) = delete;

  // The packets that these samples complete, in order (often none or one). When the lists
  // differ in length only their common length is taken, so the channels stay in step.
  std::vector<Bytes> encode(std::span<const float> left, std::span<const float> right);

  // Samples received but not yet encoded, per channel.
  std::size_t pendingFrames() const { return left_.size(); }

  struct Codec;

 private:
  explicit OpusEncoder(std::unique_ptr<Codec> codec);

  std::unique_ptr<Codec> codec_;
  std::vector<float> left_;
  std::vector<float> right_;
};

}  // namespace halvorn
