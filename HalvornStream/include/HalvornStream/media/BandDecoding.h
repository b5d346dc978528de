#pragma once
// What the frame decoder needs of one band's decoder. Callbacks may come on any thread; each
// frame given to decode() ends in exactly one of onImage, onDropped or onFailure (a failure
// may also stand for several frames).

#include <cstdint>
#include <functional>
#include <memory>

#include "HalvornStream/base/PixelBuffer.h"
#include "HalvornStream/wire/EncodedFrame.h"

namespace halvorn {

class BandDecoding {
 public:
  virtual ~BandDecoding() = default;
  virtual void decode(const EncodedFrame& frame) = 0;

  std::function<void(PixelBufferRef, const EncodedFrame&)> onImage;
  // The frame produced no picture and never will (no format yet, data that cannot be read,
  // a decoder that swallowed it).
  std::function<void(const EncodedFrame&)> onDropped;
  std::function<void(std::int32_t status)> onFailure;
};

using BandDecoderFactory = std::function<std::shared_ptr<BandDecoding>(bool nativeOutput)>;

}  // namespace halvorn
