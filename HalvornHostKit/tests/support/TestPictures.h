#pragma once
// Pictures of a moving desktop for the encoder's tests and benchmark.

#include "HalvornStream/base/PixelBuffer.h"

namespace halvorn::test {

// A window-like scene: a soft gradient, text-like stripes and a box that moves with `frame`.
// Y'CbCr formats only; planar or with interleaved chroma.
PixelBufferRef movingDesktop(PixelFormat format, int width, int height, int frame);

// Fine colour detail: Cb alternates between two values from one column to the next, Cr
// from one row to the next, over a gradient luma. A 4:2:0 picture cannot hold it.
PixelBufferRef colourStripes(PixelFormat format, int width, int height);

// `picture` as planar Y'CbCr of the same chroma (a copy).
PixelBufferRef toPlanar(const PixelBuffer& picture);

}  // namespace halvorn::test
