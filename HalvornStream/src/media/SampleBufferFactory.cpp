#include "HalvornStream/media/SampleBufferFactory.h"

#include <limits>

#include "HalvornStream/media/NalUnits.h"

namespace halvorn {

std::optional<DecoderSample> SampleBufferFactory::sampleBuffer(const EncodedFrame& frame) {
  if (frame.isKeyframe && !frame.parameterSets.empty()) {
    if (auto format = makeHevcFormat(frame.parameterSets)) formatDescription_ = std::move(format);
  }
  if (!formatDescription_) return std::nullopt;
  if (frame.data.empty() ||
      frame.captureTime > static_cast<HostTime>(std::numeric_limits<std::int64_t>::max())) {
    return std::nullopt;
  }
  auto annexB = nal::lengthPrefixedToAnnexB(frame.data);
  if (!annexB) return std::nullopt;
  DecoderSample sample;
  sample.annexB = std::move(*annexB);
  sample.presentationTime = frame.captureTime;
  sample.notSync = !frame.isKeyframe;
  return sample;
}

}  // namespace halvorn
