/*
 * Assembles one encoded frame from the picture at the same index in each stream, one part per
 * band; an index past a stream's pictures throws.
 */
#include "support/HevcTestFrames.h"

namespace halvorn::testing {

EncodedFrame hevcTestFrame(const std::vector<HevcTestStream>& bands, std::size_t index,
                           std::uint32_t number) {
  EncodedFrame frame;
  frame.number = number;
  frame.isKeyframe = !bands.empty();
  std::vector<EncodedFrame::Part> parts;
  for (const auto& stream : bands) {
    EncodedFrame::Part part;
    part.isKeyframe = stream.pictures.at(index).isKeyframe;
    if (part.isKeyframe) part.parameterSets = stream.parameterSets;
    part.data = stream.pictures.at(index).data;
    // One band that is not a keyframe is enough to make the whole frame a non-keyframe.
    frame.isKeyframe = frame.isKeyframe && part.isKeyframe;
    parts.push_back(std::move(part));
  }
  if (parts.size() == 1) {
    frame.parameterSets = std::move(parts.front().parameterSets);
    frame.data = std::move(parts.front().data);
  } else {
    frame.parts = std::move(parts);
  }
  return frame;
}

}  // namespace halvorn::testing
