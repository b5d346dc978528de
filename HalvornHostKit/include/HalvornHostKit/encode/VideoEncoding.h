#pragma once
// The banded encoder of one stream, and the factory that makes one per encoder set-up.
// The encoder guards its own state; its hooks run on its sessions' threads with its lock held,
// so they only hop onto the owner's queue.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "HalvornStream/base/HostClock.h"
#include "HalvornStream/base/PixelBuffer.h"
#include "HalvornStream/wire/Chroma.h"
#include "HalvornStream/wire/EncodedFrame.h"

namespace halvorn {

class VideoEncoding {
 public:
  virtual ~VideoEncoding() = default;

  virtual void setOnFrame(std::function<void(EncodedFrame frame)> handler) = 0;
  virtual void setOnDropped(std::function<void()> handler) = 0;

  virtual void setBitrate(int kbps) = 0;
  virtual void setFrameRate(int fps) = 0;
  // False: not accepted, nothing changed. True: submitted; the frame comes back through the hook.
  virtual bool encode(const PixelBufferRef& buffer, HostTime captureTime, bool forceKeyframe,
                      bool refresh) = 0;
  // The client has received frame `wireNumber`.
  virtual void confirmReference(std::uint32_t wireNumber) = 0;
  virtual bool canRefresh() const = 0;
  // Encode durations in seconds since the last call.
  virtual std::vector<double> takeEncodeTimes() = 0;

  virtual int bands() const = 0;
  virtual std::uint32_t nextFrameNumber() const = 0;
  virtual int width() const = 0;
  virtual int height() const = 0;
  virtual Chroma chroma() const = 0;
  virtual int kbps() const = 0;
  virtual bool usesReferences() const = 0;
};

struct VideoEncoderFactory {
  // Throws when no encoder can be made for these settings.
  std::function<std::shared_ptr<VideoEncoding>(int width, int height, Chroma chroma, int kbps,
                                               std::uint32_t firstFrame, int bands)>
      make;
  // The band count to ask for when the client takes bands.
  std::function<int(int width, int height)> recommendedBands;
};

}  // namespace halvorn
