#pragma once
// Turns delivered frames into pictures. A plain frame goes to one decoder; a banded frame is
// split into one frame per band, each band has its own decoder, and once every band of a
// frame has a picture the band pictures are stacked into one. A band the host left
// unchanged keeps the picture it showed last. Pictures leave in frame order.
//
// After a decoder failure or too many waiting frames nothing is shown until reset(). A band
// frame its decoder drops stops being waited for; the band keeps its earlier picture.
// Band decoders call back on their own threads; onImage may run on any of them (with the
// decoder's lock held in the banded layout, so it must be quick), onFailure outside the lock.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "HalvornStream/media/BandCompositor.h"
#include "HalvornStream/media/BandDecoding.h"
#include "HalvornStream/media/VideoDecoder.h"
#include "HalvornStream/wire/EncodedFrame.h"

namespace halvorn {

class FrameDecoder : public std::enable_shared_from_this<FrameDecoder> {
 public:
  static constexpr std::int32_t overflowStatus = -1;
  // Banded frames that may wait for their band pictures.
  static constexpr std::size_t largestPending = 8;

  // `makeDecoder` makes each band's decoder; by default a VideoDecoder.
  static std::shared_ptr<FrameDecoder> make(bool nativeOutput, BandDecoderFactory makeDecoder = {});

  std::function<void(PixelBufferRef, const EncodedFrame&)> onImage;
  std::function<void(std::int32_t status)> onFailure;

  void decode(const EncodedFrame& frame);
  void reset();

 private:
  struct Pending {
    EncodedFrame frame;
    std::vector<PixelBufferRef> pictures;
    std::set<std::size_t> waiting;
  };

  FrameDecoder(bool nativeOutput, BandDecoderFactory makeDecoder)
      : nativeOutput_(nativeOutput), makeDecoder_(std::move(makeDecoder)) {}
  void bandPicture(std::size_t band, std::int64_t generation, PixelBufferRef picture,
                   const EncodedFrame& bandFrame);
  void bandDropped(std::size_t band, std::int64_t generation, const EncodedFrame& bandFrame);
  void bandFailure(std::int64_t generation, std::int32_t status);
  void showFinished();

  const bool nativeOutput_;
  const BandDecoderFactory makeDecoder_;
  // Recursive so that a callback may call decode() or reset() on the same thread.
  std::recursive_mutex lock_;
  std::vector<std::shared_ptr<BandDecoding>> decoders_;
  bool inBands_ = false;
  std::vector<PixelBufferRef> shown_;
  std::deque<Pending> pending_;
  BandCompositor compositor_;
  std::int64_t generation_ = 0;
  bool failed_ = false;
};

}  // namespace halvorn
