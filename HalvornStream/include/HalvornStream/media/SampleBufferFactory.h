#pragma once
// Keeps one decoder's current stream format, rebuilt from the parameter sets that come with
// every keyframe, and turns each frame's coded data into a sample the decode session takes.

#include <optional>

#include "HalvornStream/media/HevcFormat.h"
#include "HalvornStream/wire/EncodedFrame.h"

namespace halvorn {

struct DecoderSample {
  Bytes annexB;                   // the frame's NAL units behind start codes
  HostTime presentationTime = 0;  // the frame's capture time, nanoseconds
  bool displayImmediately = true;
  bool notSync = false;  // not a keyframe
};

class SampleBufferFactory {
 public:
  // Nothing before the first keyframe with usable parameter sets, for empty or malformed
  // data, or for a capture time beyond the signed 64-bit range. Parameter sets that do not
  // parse keep the earlier format.
  std::optional<DecoderSample> sampleBuffer(const EncodedFrame& frame);

  const std::optional<HevcFormat>& formatDescription() const { return formatDescription_; }

 private:
  std::optional<HevcFormat> formatDescription_;
};

}  // namespace halvorn
