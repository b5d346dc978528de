#pragma once
// Turns one received Opus packet back into 48 kHz stereo float samples, over libopus.
//
// The codec keeps its state from packet to packet, so one decoder takes the packets of one
// stream in order. An empty packet, a packet libopus rejects, or one longer than
// OpusFormat::maxDecodedFrames gives nothing. Not thread-safe: use it from one queue.

#include <memory>
#include <optional>

#include "HalvornStream/base/Bytes.h"
#include "HalvornStream/media/OpusFormat.h"

namespace halvorn {

class OpusDecoder final {
 public:
  // Nothing when libopus cannot create the decoder.
  static std::shared_ptr<OpusDecoder> create();
  ~OpusDecoder();
  OpusDecoder(const OpusDecoder&) = delete;
  OpusDecoder& operator=(const OpusDecoder&) = delete;

  std::optional<PcmBuffer> decode(ByteView packet);

  struct Codec;

 private:
  explicit OpusDecoder(std::unique_ptr<Codec> codec);

  std::unique_ptr<Codec> codec_;
};

}  // namespace halvorn
