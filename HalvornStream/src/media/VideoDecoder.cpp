#include "HalvornStream/media/VideoDecoder.h"

#include "HalvornStream/media/NalUnits.h"

namespace halvorn {

namespace {
// Frames whose picture never came (a decoder that swallowed a broken unit) are forgotten
// once this many newer ones are in flight.
constexpr std::size_t largestInFlight = 32;
}  // namespace

std::shared_ptr<VideoDecoder> VideoDecoder::make(bool nativeOutput) {
  return std::shared_ptr<VideoDecoder>(new VideoDecoder(nativeOutput));
}

VideoDecoder::~VideoDecoder() = default;

void VideoDecoder::decode(const EncodedFrame& frame) {
  auto sample = factory_.sampleBuffer(frame);
  if (!sample) {
    if (onDropped) onDropped(frame);
    return;
  }
  const auto& format = *factory_.formatDescription();
  if (!session_ || !sessionFormat_ || !(*sessionFormat_ == format)) {
    session_.reset();
    sessionFormat_.reset();
    std::weak_ptr<VideoDecoder> weak = weak_from_this();
    std::int32_t status = 0;
    auto session = HevcDecodeSession::make(
        format, nativeOutput_,
        [weak](std::int32_t result, PixelBufferRef picture, std::uint64_t token) {
          if (auto self = weak.lock()) self->deliver(result, std::move(picture), token);
        },
        status);
    if (!session || status != 0) {
      if (onFailure) onFailure(status != 0 ? status : -1);
      return;
    }
    session_ = std::move(session);
    sessionFormat_ = format;
    sessionFresh_ = true;
  }
  Bytes unit;
  if (sessionFresh_ || !sample->notSync) {
    // A new session learns the stream's parameter sets in front of its first picture.
    for (const auto& set : format.parameterSets) nal::appendAnnexB(unit, set);
    sessionFresh_ = false;
  }
  append(unit, sample->annexB);
  std::uint64_t token = 0;
  std::vector<EncodedFrame> forgotten;
  {
    std::lock_guard lock(inFlightLock_);
    token = nextToken_++;
    inFlight_.emplace(token, frame);
    while (inFlight_.size() > largestInFlight) {
      forgotten.push_back(std::move(inFlight_.begin()->second));
      inFlight_.erase(inFlight_.begin());
    }
  }
  if (onDropped) {
    for (const auto& lost : forgotten) onDropped(lost);
  }
  session_->submit(std::move(unit), token);
}

void VideoDecoder::deliver(std::int32_t status, PixelBufferRef picture, std::uint64_t token) {
  std::optional<EncodedFrame> frame;
  std::vector<EncodedFrame> swallowed;
  {
    std::lock_guard lock(inFlightLock_);
    // Pictures leave in submission order, so anything older than this one never will.
    auto found = inFlight_.find(token);
    if (found != inFlight_.end()) frame = std::move(found->second);
    const auto last = inFlight_.upper_bound(token);
    for (auto it = inFlight_.begin(); it != last; ++it) {
      if (it != found) swallowed.push_back(std::move(it->second));
    }
    inFlight_.erase(inFlight_.begin(), last);
  }
  if (onDropped) {
    for (const auto& lost : swallowed) onDropped(lost);
  }
  if (status != 0) {
    if (onFailure) onFailure(status);
    return;
  }
  if (picture && frame && onImage) {
    picture->timestamp = frame->captureTime;
    onImage(std::move(picture), *frame);
  }
}

}  // namespace halvorn
