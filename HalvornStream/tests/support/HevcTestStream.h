#pragma once
// Small HEVC streams for decoder tests, made with libavcodec's x265 wrapper: parameter sets
// as bare NAL units and each picture as length-prefixed NAL units, as the host sends them.

#include <vector>

#include "HalvornStream/base/Bytes.h"

namespace halvorn::testing {

struct HevcTestPicture {
  bool isKeyframe = false;
  Bytes data;  // length-prefixed NAL units, parameter sets removed
};

struct HevcTestStream {
  std::vector<Bytes> parameterSets;  // VPS, SPS, PPS
  std::vector<HevcTestPicture> pictures;
};

// `frames` pictures of a moving gradient; `yuv444` selects 4:4:4. The first is a keyframe.
// `lumaBase` shifts the gradient so two streams can be told apart.
HevcTestStream makeHevcTestStream(int width, int height, int frames, bool yuv444 = false, int lumaBase = 16);

}  // namespace halvorn::testing
