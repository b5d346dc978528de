#include "HalvornHostKit/server/SendHistory.h"

#include <algorithm>

#include "HalvornStream/wire/StreamProtocol.h"

namespace halvorn {

std::size_t SendHistory::payloadSum(const std::vector<VideoPacket>& packets) {
  std::size_t sum = 0;
  for (const auto& packet : packets) sum += packet.payload.size();
  return sum;
}

void SendHistory::record(std::uint32_t number, std::vector<VideoPacket> packets, bool keep, HostTime now) {
  if (keep) {
    std::erase_if(sentKeyframes_, [&](const auto& item) { return now - item.second.at >= keyframeLifetime; });
    if (sentKeyframes_.size() >= largestKeptKeyframes) {
      auto earliest =
          std::min_element(sentKeyframes_.begin(), sentKeyframes_.end(),
                           [](const auto& a, const auto& b) { return a.second.at < b.second.at; });
      sentKeyframes_.erase(earliest);
    }
    sentKeyframes_[number] = Entry{now, packets};
  }
  // A number sent again (frame numbers wrap) replaces the older entry and its bytes.
  if (auto previous = sentFrames_.find(number); previous != sentFrames_.end()) {
    sentBytes_ -= payloadSum(previous->second.packets);
    sentFrames_.erase(previous);
  }
  sentBytes_ += payloadSum(packets);
  sentFrames_[number] = Entry{now, std::move(packets)};
  sentOrder_.push_back(number);
  while (!sentOrder_.empty() && (sentOrder_.size() > largestFrameCount || sentBytes_ > largestPayloadBytes)) {
    const auto oldest = sentOrder_.front();
    sentOrder_.pop_front();
    // The number may have been recorded again later; only the last mention owns the entry.
    if (std::find(sentOrder_.begin(), sentOrder_.end(), oldest) != sentOrder_.end()) continue;
    if (auto found = sentFrames_.find(oldest); found != sentFrames_.end()) {
      sentBytes_ -= payloadSum(found->second.packets);
      sentFrames_.erase(found);
    }
  }
}

const SendHistory::Entry* SendHistory::lookup(std::uint32_t number, HostTime now) const {
  if (auto kept = sentKeyframes_.find(number); kept != sentKeyframes_.end()) {
    return now - kept->second.at < keyframeLifetime ? &kept->second : nullptr;
  }
  if (auto sent = sentFrames_.find(number); sent != sentFrames_.end()) {
    return now - sent->second.at < StreamProtocol::retransmitLifetimeHostTime ? &sent->second : nullptr;
  }
  return nullptr;
}

void SendHistory::clear() {
  sentFrames_.clear();
  sentKeyframes_.clear();
  sentOrder_.clear();
  sentBytes_ = 0;
}

}  // namespace halvorn
