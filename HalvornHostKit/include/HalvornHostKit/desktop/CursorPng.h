#pragma once
// Cursor images as XFixes gives them (premultiplied ARGB, one 32-bit word per pixel) made
// into straight RGBA and PNG.

#include <cstdint>
#include <optional>
#include <span>

#include "HalvornStream/base/Bytes.h"

namespace halvorn {

// Premultiplied ARGB words of `width` × `height`, resampled to `outWidth` × `outHeight` by the
// nearest pixel, as premultiplied RGBA bytes.
Bytes cursorBitmap(std::span<const std::uint32_t> argb, int width, int height, int outWidth, int outHeight);
// Premultiplied RGBA bytes with their colours made straight again, as an 8-bit RGBA PNG;
// nothing when it cannot be made.
std::optional<Bytes> straightRgbaPng(const Bytes& premultiplied, int width, int height);

}  // namespace halvorn
