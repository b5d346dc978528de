#pragma once
// BGRA pixels to BT.709 limited-range Y'CbCr of the same size, without scaling: the capture's
// everyday conversion, written out in vector instructions, at a fraction of the
// processor time of the general scaler. 4:2:0 chroma is the mean of each 2x2 block.

#include <cstdint>

#include "HalvornStream/base/PixelBuffer.h"

namespace halvorn {

// `out` is nv12, nv24, yuv420p or yuv444p of `width` x `height`; `pixels` rows are `stride`
// bytes apart. Where the processor has AVX2 eight pixels go at once, with the same results
// to the bit.
void bgraToBt709(const std::uint8_t* pixels, int stride, int width, int height, PixelBuffer& out);

}  // namespace halvorn
