// Opus decoding of arbitrary `audio` packets, on one decoder so that codec state carries over.
#include <cstdint>
#include <cstdlib>

#include "HalvornStream/media/OpusDecoder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto decoder = halvorn::OpusDecoder::create();
  if (!decoder) std::abort();
  auto pcm = decoder->decode(halvorn::ByteView(data, size));
  if (pcm &&
      (pcm->left.size() != pcm->right.size() || pcm->frameLength() > halvorn::OpusFormat::maxDecodedFrames)) {
    std::abort();
  }
  return 0;
}
