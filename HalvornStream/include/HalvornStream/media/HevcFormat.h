#pragma once
// What a decoder needs to know of an HEVC stream before decoding, read from its parameter
// sets: the stand-in for a platform video format description.

#include <optional>
#include <vector>

#include "HalvornStream/base/Bytes.h"

namespace halvorn {

struct HevcFormat {
  std::vector<Bytes> parameterSets;  // VPS, SPS, PPS as they came, in order
  int chromaFormatIdc = 1;           // 0 monochrome, 1 4:2:0, 2 4:2:2, 3 4:4:4
  int bitDepthLuma = 8;
  int bitDepthChroma = 8;
  int width = 0;  // coded size less the conformance window
  int height = 0;

  bool operator==(const HevcFormat&) const = default;
};

// A format from parameter sets that hold at least one VPS, SPS and PPS and whose first SPS
// parses; nothing otherwise.
std::optional<HevcFormat> makeHevcFormat(const std::vector<Bytes>& parameterSets);

}  // namespace halvorn
