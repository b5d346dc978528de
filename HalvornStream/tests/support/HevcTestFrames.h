#pragma once
// Encoded frames made of HEVC test streams, as the host would hand them to the packetizer.

#include <cstdint>
#include <vector>

#include "HalvornStream/wire/EncodedFrame.h"
#include "support/HevcTestStream.h"

namespace halvorn::testing {

// Picture `index` of every stream as frame `number`: a plain frame from one stream, a banded
// frame (top band first) from several. Keyframes carry their parameter sets.
EncodedFrame hevcTestFrame(const std::vector<HevcTestStream>& bands, std::size_t index, std::uint32_t number);

}  // namespace halvorn::testing
