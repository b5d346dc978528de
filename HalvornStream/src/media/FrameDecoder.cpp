#include "HalvornStream/media/FrameDecoder.h"

#include <algorithm>

namespace halvorn {

std::shared_ptr<FrameDecoder> FrameDecoder::make(bool nativeOutput, BandDecoderFactory makeDecoder) {
  if (!makeDecoder) {
    makeDecoder = [](bool native) -> std::shared_ptr<BandDecoding> { return VideoDecoder::make(native); };
  }
  return std::shared_ptr<FrameDecoder>(new FrameDecoder(nativeOutput, std::move(makeDecoder)));
}

void FrameDecoder::decode(const EncodedFrame& frame) {
  const auto bands = frame.bandFrames();
  const bool banded = frame.parts.has_value();
  std::vector<std::shared_ptr<BandDecoding>> retired;
  std::vector<std::pair<std::shared_ptr<BandDecoding>, const EncodedFrame*>> work;
  bool overflow = false;
  {
    std::lock_guard guard(lock_);
    if (decoders_.size() != bands.size() || inBands_ != banded) {
      ++generation_;
      inBands_ = banded;
      retired.swap(decoders_);
      std::weak_ptr<FrameDecoder> weak = weak_from_this();
      const auto generation = generation_;
      for (std::size_t band = 0; band < bands.size(); ++band) {
        auto decoder = makeDecoder_(nativeOutput_);
        decoder->onImage = [weak, band, generation](PixelBufferRef picture, const EncodedFrame& bandFrame) {
          if (auto self = weak.lock()) self->bandPicture(band, generation, std::move(picture), bandFrame);
        };
        decoder->onDropped = [weak, band, generation](const EncodedFrame& bandFrame) {
          if (auto self = weak.lock()) self->bandDropped(band, generation, bandFrame);
        };
        decoder->onFailure = [weak, generation](std::int32_t status) {
          if (auto self = weak.lock()) self->bandFailure(generation, status);
        };
        decoders_.push_back(std::move(decoder));
      }
      shown_.assign(bands.size(), nullptr);
      pending_.clear();
    }
    if (!inBands_) {
      if (!failed_ && !bands.empty() && bands.front()) work.emplace_back(decoders_.front(), &*bands.front());
    } else {
      std::set<std::size_t> waiting;
      for (std::size_t band = 0; band < bands.size(); ++band) {
        if (bands[band]) waiting.insert(band);
      }
      if (!waiting.empty()) {
        if (pending_.size() >= largestPending && !failed_) {
          pending_.clear();
          shown_.assign(bands.size(), nullptr);
          failed_ = true;
          overflow = true;
        }
        if (!failed_) {
          for (auto band : waiting) work.emplace_back(decoders_[band], &*bands[band]);
          pending_.push_back(Pending{frame, std::vector<PixelBufferRef>(bands.size()), std::move(waiting)});
        }
      }
    }
  }
  retired.clear();
  if (overflow && onFailure) onFailure(overflowStatus);
  for (auto& [decoder, bandFrame] : work) decoder->decode(*bandFrame);
}

void FrameDecoder::reset() {
  std::vector<std::shared_ptr<BandDecoding>> retired;
  {
    std::lock_guard guard(lock_);
    ++generation_;
    shown_.clear();
    pending_.clear();
    failed_ = false;
    retired.swap(decoders_);
  }
}

void FrameDecoder::bandPicture(std::size_t band, std::int64_t generation, PixelBufferRef picture,
                               const EncodedFrame& bandFrame) {
  std::unique_lock guard(lock_);
  if (generation != generation_ || band >= shown_.size() || failed_) return;
  if (!inBands_) {
    guard.unlock();
    if (onImage) onImage(std::move(picture), bandFrame);
    return;
  }
  auto entry = std::find_if(pending_.begin(), pending_.end(),
                            [&](const Pending& p) { return p.frame.number == bandFrame.number; });
  if (entry == pending_.end()) return;
  entry->pictures[band] = std::move(picture);
  entry->waiting.erase(band);
  showFinished();
}

void FrameDecoder::bandDropped(std::size_t band, std::int64_t generation, const EncodedFrame& bandFrame) {
  std::lock_guard guard(lock_);
  if (generation != generation_ || band >= shown_.size() || failed_ || !inBands_) return;
  auto entry = std::find_if(pending_.begin(), pending_.end(),
                            [&](const Pending& p) { return p.frame.number == bandFrame.number; });
  if (entry == pending_.end()) return;
  entry->waiting.erase(band);
  showFinished();
}

void FrameDecoder::showFinished() {
  const auto generation = generation_;
  while (!pending_.empty() && pending_.front().waiting.empty() && generation == generation_ && !failed_) {
    Pending done = std::move(pending_.front());
    pending_.pop_front();
    for (std::size_t band = 0; band < done.pictures.size() && band < shown_.size(); ++band) {
      if (done.pictures[band]) shown_[band] = done.pictures[band];
    }
    if (std::all_of(shown_.begin(), shown_.end(), [](const PixelBufferRef& p) { return p != nullptr; })) {
      if (auto picture = compositor_.compose(shown_)) {
        if (onImage) onImage(std::move(picture), done.frame);
      }
    }
  }
}

void FrameDecoder::bandFailure(std::int64_t generation, std::int32_t status) {
  {
    std::lock_guard guard(lock_);
    if (generation == generation_) {
      pending_.clear();
      shown_.assign(shown_.size(), nullptr);
      failed_ = true;
    }
  }
  if (onFailure) onFailure(status);
}

}  // namespace halvorn
