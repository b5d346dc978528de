#pragma once
// The banded HEVC encoder of the host: a frame is cut into one to four full-width bands, each
// coded by its own compression session in parallel; whole frames come back in submission
// order, numbered consecutively, through `onFrame`.
//
// Threads: `encode`, the rate setters, `confirmReference` and the reads are called on the
// owner's queue. Band outputs return on the sessions' threads. All bookkeeping is guarded by
// one lock, but `onFrame` and `onDropped` are called after it is released, one at a time and
// in wire order, on the thread that completed the frame: a hook may call back into the
// encoder or drop it without deadlocking on the lock. Dropping the encoder waits for a hook
// that is running on another thread, so a hook must not wait for the thread that drops the
// encoder; the host's hooks only hand the frame to its queue.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "HalvornHostKit/encode/BandLayout.h"
#include "HalvornHostKit/encode/BandSession.h"
#include "HalvornStream/base/HostClock.h"
#include "HalvornStream/base/PixelBuffer.h"
#include "HalvornStream/wire/Chroma.h"
#include "HalvornStream/wire/EncodedFrame.h"

namespace halvorn {

class PictureTransfer;

class VideoEncoder final {
 public:
  // Frames accepted without a forced keyframe or refresh while this many are in flight are refused.
  static constexpr std::int64_t maxInFlight = 2;
  // Most submission-to-completion times kept between two `takeEncodeTimes`.
  static constexpr std::size_t maxEncodeTimes = 1000;
  // Most unconfirmed references kept per band, and how many frames old a confirmation may be.
  static constexpr std::size_t maxReferences = 64;
  static constexpr std::uint32_t referenceWindow = 13;
  // The frame rate sessions start with.
  static constexpr int initialFrameRate = 60;

  // x265 sessions. Throws VideoEncoderError when a band's session cannot be made.
  VideoEncoder(std::int64_t width, std::int64_t height, Chroma chroma, std::int64_t kbps,
               std::uint32_t firstFrame, std::int64_t bands);
  // Sessions from `factory` (tests script their own); times from `clock`, which must outlive the encoder.
  VideoEncoder(std::int64_t width, std::int64_t height, Chroma chroma, std::int64_t kbps,
               std::uint32_t firstFrame, std::int64_t bands, const BandSessionFactory& factory,
               const Clock& clock = SystemClock::shared());
  ~VideoEncoder();
  VideoEncoder(const VideoEncoder&) = delete;
  VideoEncoder& operator=(const VideoEncoder&) = delete;

  // The band count to ask for when the client takes bands: "HALVORN_BANDS" when it reads as
  // an integer (clamped to 1...4), else by size and the machine's processors.
  static std::int64_t recommendedBands(std::int64_t width, std::int64_t height);

  // The bit rate of the whole frame in kbit/s, shared evenly among the bands.
  void setBitrate(std::int64_t kbps);
  // Frames per second expected from now on; 0 and below are ignored.
  void setFrameRate(std::int64_t framesPerSecond);

  // False: not accepted, nothing changed (two frames in flight and neither flag set, or a
  // capture time of 2^63 ns or later). True: submitted; the frame comes back through
  // `onFrame` or `onDropped`. A refresh that cannot be coded against confirmed references
  // becomes a keyframe.
  bool encode(const PixelBufferRef& buffer, HostTime captureTime, bool forceKeyframe, bool refresh);

  // The client has received the frame with wire number `wire`.
  void confirmReference(std::uint32_t wire);
  // Every band holds a confirmed reference of the last all-band keyframe.
  bool canRefresh() const;

  std::int64_t bands() const { return static_cast<std::int64_t>(bandList_.size()); }
  const std::vector<BandRect>& bandList() const { return bandList_; }
  // The wire number that the next accepted frame gets if every frame on its way is delivered.
  std::uint32_t nextFrameNumber() const;
  // Submission-to-completion times in seconds since the last call.
  std::vector<double> takeEncodeTimes();

  std::int64_t width() const { return width_; }
  std::int64_t height() const { return height_; }
  Chroma chroma() const { return chroma_; }
  std::int64_t kbps() const;
  bool usesReferences() const { return usesReferences_; }

  // Set right after construction, before the first `encode`.
  std::function<void(EncodedFrame)> onFrame;
  std::function<void()> onDropped;

  struct Core;

 private:
  std::int64_t width_;
  std::int64_t height_;
  Chroma chroma_;
  std::vector<BandRect> bandList_;
  std::vector<std::unique_ptr<BandSession>> sessions_;
  bool usesReferences_ = false;
  std::shared_ptr<Core> core_;
  // Conversion of pictures that the sessions cannot read in place; used on the owner's queue only.
  std::unique_ptr<PictureTransfer> transfer_;
};

}  // namespace halvorn
