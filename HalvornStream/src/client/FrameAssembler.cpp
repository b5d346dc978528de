#include "HalvornStream/client/FrameAssembler.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "HalvornStream/wire/StreamProtocol.h"

namespace halvorn {

namespace {

// How long a start frame may wait, and how long it may stay quiet while a keyframe is needed.
constexpr double startFrameWait = 2.0;
// A keyframe packet this recent means a keyframe is on its way.
constexpr double keyframeInFlight = 0.5;
// After this much silence, frames skipped over count as missing since the previous packet.
constexpr double silenceBeforeSkip = 0.5;
// Waits for an ordinary frame: 2.5 round trips plus 30 ms, within 60 to 350 ms.
constexpr double waitRoundTrips = 2.5;
constexpr double waitExtra = 0.03;
constexpr double waitFloor = 0.06;
constexpr double waitCeiling = 0.35;
// Requests go out 1.5 round trips and 10 ms before the give-up limit.
constexpr double requestLeadRoundTrips = 1.5;
constexpr double requestLeadExtra = 0.01;
// Two requests for one frame lie at least 1.2 round trips (and 20 ms) apart.
constexpr double spacingRoundTrips = 1.2;
constexpr double spacingFloor = 0.02;
// Quiet allowed before a missing packet counts as lost: older frames, and the newest.
constexpr double olderFrameAllowance = 0.012;
constexpr double newestFrameAllowance = 0.03;
constexpr double unseenAllowance = 0.012;
constexpr int maxRequestsPerFrame = 4;
constexpr double patienceGrowth = 1.3;
constexpr double patienceDecay = 0.97;
constexpr double minPatience = 1.0;
constexpr double maxPatience = 4.0;
constexpr std::size_t maxUnseenBeforeInsert = 89;
constexpr double nextRequestSlack = 0.001;
constexpr std::size_t parityLengthSize = 2;

std::int32_t distance(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b); }
bool later(std::uint32_t a, std::uint32_t b) { return distance(a, b) > 0; }
bool earlier(std::uint32_t a, std::uint32_t b) { return distance(a, b) < 0; }

double secondsBetween(HostTime later, HostTime earlier) {
  return static_cast<double>(static_cast<std::int64_t>(later - earlier)) / 1e9;
}

HostTime offset(HostTime time, double seconds) {
  const auto delta = static_cast<std::int64_t>(std::llround(seconds * 1e9));
  if (delta < 0 && static_cast<HostTime>(-delta) > time) return 0;
  return time + static_cast<HostTime>(delta);
}

double clamp(double value, double low, double high) { return value < low ? low : std::min(value, high); }

template <typename Numbers>
std::optional<std::uint32_t> oldestOf(const Numbers& numbers) {
  std::optional<std::uint32_t> oldest;
  for (const std::uint32_t n : numbers) {
    if (!oldest || earlier(n, *oldest)) oldest = n;
  }
  return oldest;
}

}  // namespace

void FrameAssembler::IndexRuns::insert(std::uint32_t begin, std::uint32_t end) {
  if (begin >= end) return;
  auto it = std::lower_bound(runs_.begin(), runs_.end(), begin,
                             [](const auto& run, std::uint32_t value) { return run.second < value; });
  auto last = it;
  while (last != runs_.end() && last->first <= end) {
    begin = std::min(begin, last->first);
    end = std::max(end, last->second);
    ++last;
  }
  it = runs_.erase(it, last);
  runs_.insert(it, {begin, end});
}

bool FrameAssembler::IndexRuns::contains(std::uint32_t index) const {
  auto it = std::upper_bound(runs_.begin(), runs_.end(), index,
                             [](std::uint32_t value, const auto& run) { return value < run.second; });
  return it != runs_.end() && it->first <= index;
}

bool FrameAssembler::packetFitsItsHeader(const VideoPacket& packet) const {
  if (packet.count == 0 || packet.count > maxFramePackets) return false;
  const std::size_t size = packet.payload.size();
  if (packet.isParity) {
    if (packet.index >= packet.fecGroups) return false;
    if (size < parityLengthSize || size > parityLengthSize + EncodedFrame::maxPacketPayload) return false;
  } else {
    if (packet.index >= packet.count) return false;
    // Every piece but the last is full; the last holds at least one byte.
    const bool last = packet.index + 1 == packet.count;
    if (last ? (size == 0 || size > EncodedFrame::maxPacketPayload) : size != EncodedFrame::maxPacketPayload)
      return false;
  }
  const auto it = partial_.find(packet.frame);
  return it == partial_.end() ||
         (it->second.slotCount == packet.count && it->second.groups == packet.fecGroups);
}

bool FrameAssembler::isStart(const Partial& frame) const {
  return frame.isKeyframe || (frame.refreshBase && decodingFrom_ && *frame.refreshBase == *decodingFrom_);
}

bool FrameAssembler::isStartPacket(const VideoPacket& packet) const {
  return packet.isKeyframe || (packet.refreshBase && decodingFrom_ && *packet.refreshBase == *decodingFrom_);
}

std::optional<std::uint32_t> FrameAssembler::oldestStartFrame() const {
  std::vector<std::uint32_t> starts;
  for (const auto& [number, frame] : partial_) {
    if (isStart(frame)) starts.push_back(number);
  }
  return oldestOf(starts);
}

double FrameAssembler::waitLimit(bool startFrame) const {
  if (startFrame) return startFrameWait;
  return clamp(waitRoundTrips * roundTrip_ + waitExtra, waitFloor, waitCeiling);
}

double FrameAssembler::requestSpacing() const {
  return std::max(spacingRoundTrips * roundTrip_, spacingFloor);
}

double FrameAssembler::gapAllowance(std::uint32_t frame) const {
  return newest_ && earlier(frame, *newest_) ? olderFrameAllowance : newestFrameAllowance;
}

std::vector<EncodedFrame> FrameAssembler::add(const VideoPacket& packet, HostTime now) {
  const std::uint32_t f = packet.frame;
  bytesReceived_ += static_cast<std::int64_t>(packet.payload.size() + StreamProtocol::videoHeaderSize);
  const double gap = lastPacketAt_ ? secondsBetween(now, *lastPacketAt_) : 0;
  const std::optional<HostTime> previousPacketAt = lastPacketAt_;
  lastPacketAt_ = now;

  // A packet at odds with its own header, or with the frame's first packet, is never placed.
  if (!packetFitsItsHeader(packet)) return {};

  if (next_ && earlier(f, *next_)) return {};
  if (const auto reference = next_ ? next_ : newest_; reference && distance(f, *reference) > maxFramesAhead) {
    if (!packet.isKeyframe) return {};
    if (next_) framesLost_ += 1;
    reset();
  }

  if (needsKeyframe_ && !isStartPacket(packet)) {
    const auto start = oldestStartFrame();
    if (!start || !later(f, *start)) return expire(now);
  }

  if (!newest_) {
    newest_ = f;
  } else if (later(f, *newest_)) {
    const auto start = needsKeyframe_ ? oldestStartFrame() : std::nullopt;
    if (needsKeyframe_ && (!start || later(*start, *newest_))) {
      newest_ = f;
    } else {
      const HostTime since = gap > silenceBeforeSkip && previousPacketAt ? *previousPacketAt : now;
      for (std::uint32_t d = *newest_ + 1; d != f && unseenSince_.size() <= maxUnseenBeforeInsert; ++d) {
        if (!partial_.contains(d)) unseenSince_[d] = since;
      }
      newest_ = f;
    }
  }

  auto it = partial_.find(f);
  if (it == partial_.end()) {
    if (partial_.size() >= maxPartialFrames || storedBytes_ > maxStoredBytes) {
      skipAhead();
      if ((next_ && earlier(f, *next_)) || partial_.size() >= maxPartialFrames ||
          storedBytes_ > maxStoredBytes)
        return deliverReady();
    }
    Partial fresh;
    fresh.slotCount = packet.count;
    fresh.isKeyframe = packet.isKeyframe;
    fresh.isReference = packet.isReference;
    fresh.refreshBase = packet.refreshBase;
    fresh.inBands = packet.inBands;
    fresh.captureTime = packet.captureTime;
    fresh.groups = packet.fecGroups;
    fresh.firstSeen = now;
    fresh.lastPacket = now;
    it = partial_.emplace(f, std::move(fresh)).first;
    unseenSince_.erase(f);
    if (unseenRequested_.erase(f) > 0 && !packet.isRetransmission)
      patience_ = std::min(patience_ * patienceGrowth, maxPatience);
  }
  Partial& frame = it->second;

  if (packet.isParity) {
    if (frame.groups == 0 || packet.index >= frame.groups || frame.parity.contains(packet.index)) return {};
  } else if (packet.index >= frame.slotCount || frame.slots.contains(packet.index)) {
    return {};
  }

  const auto size = static_cast<std::int64_t>(packet.payload.size());
  if (frame.bytes + size > maxFrameBytes || storedBytes_ + size > maxStoredBytes) {
    dropFrame(f);
    if (next_ && !earlier(f, *next_)) needsKeyframe_ = true;
    return expire(now);
  }

  frame.lastPacket = now;
  std::optional<int> group;
  if (packet.isParity) {
    frame.parity[packet.index] = packet.payload;
    group = packet.index;
  } else {
    frame.slots[packet.index] = packet.payload;
    if (packet.isRetransmission) {
      frame.retransmitted += 1;
      patience_ = std::max(patience_ * patienceDecay, minPatience);
    } else if (frame.requested.contains(packet.index)) {
      patience_ = std::min(patience_ * patienceGrowth, maxPatience);
    }
    if (frame.groups > 0) group = packet.index % frame.groups;
  }
  frame.bytes += size;
  storedBytes_ += size;
  if (group) recoverGroup(*group, frame);

  return frame.complete() ? deliverReady() : expire(now);
}

void FrameAssembler::recoverGroup(int group, Partial& frame) {
  const auto parity = frame.parity.find(group);
  if (parity == frame.parity.end()) return;
  std::optional<std::uint16_t> empty;
  std::vector<ByteView> others;
  for (std::size_t i = static_cast<std::size_t>(group); i < frame.slotCount;
       i += static_cast<std::size_t>(frame.groups)) {
    const auto slot = frame.slots.find(static_cast<std::uint16_t>(i));
    if (slot != frame.slots.end()) {
      others.emplace_back(slot->second);
    } else if (empty) {
      return;  // two or more gaps: parity cannot help yet
    } else {
      empty = static_cast<std::uint16_t>(i);
    }
  }
  if (!empty) return;
  auto rebuilt = recoverPacket(parity->second, others);
  if (!rebuilt) return;
  // A piece that does not fit its place in the frame means the group does not add up.
  const bool last = *empty + 1 == frame.slotCount;
  if (last ? rebuilt->empty() : rebuilt->size() != EncodedFrame::maxPacketPayload) return;
  const auto size = static_cast<std::int64_t>(rebuilt->size());
  if (storedBytes_ + size > maxStoredBytes || frame.bytes + size > maxFrameBytes) return;
  frame.slots.emplace(*empty, std::move(*rebuilt));
  frame.recovered += 1;
  frame.bytes += size;
  storedBytes_ += size;
}

std::vector<EncodedFrame> FrameAssembler::deliverReady() {
  std::vector<std::uint32_t> ready;
  for (const auto& [number, frame] : partial_) {
    if (frame.complete() && isStart(frame)) ready.push_back(number);
  }

  if (!next_ || needsKeyframe_) {
    const auto start = oldestOf(ready);
    if (!start) return {};
    discardFrames(*start, next_.has_value());
    next_ = *start;
    needsKeyframe_ = false;
  } else if (const auto current = partial_.find(*next_);
             current == partial_.end() || !current->second.complete()) {
    std::vector<std::uint32_t> ahead;
    for (const std::uint32_t n : ready) {
      if (later(n, *next_)) ahead.push_back(n);
    }
    if (const auto start = oldestOf(ahead)) {
      discardFrames(*start, true);
      next_ = *start;
    }
  }

  std::vector<EncodedFrame> delivered;
  for (auto it = partial_.find(*next_); it != partial_.end() && it->second.complete();
       it = partial_.find(*next_)) {
    const std::uint32_t number = it->first;
    Partial frame = std::move(it->second);
    partial_.erase(it);
    storedBytes_ -= frame.bytes;
    next_ = number + 1;
    packetsExpected_ += frame.slotCount;
    packetsMissing_ += static_cast<std::uint32_t>(frame.recovered + frame.retransmitted);
    packetsRecovered_ += static_cast<std::uint32_t>(frame.recovered);

    std::size_t total = 0;
    for (const auto& [index, piece] : frame.slots) total += piece.size();
    Bytes payload;
    payload.reserve(total);
    for (const auto& [index, piece] : frame.slots) append(payload, piece);

    auto built = EncodedFrame::fromPayload(number, frame.isKeyframe, frame.captureTime, payload,
                                           frame.isReference, frame.refreshBase, frame.inBands);
    if (!built) {
      needsKeyframe_ = true;
      break;
    }
    if (built->isKeyframe) decodingFrom_ = number;
    framesDelivered_ += 1;
    delivered.push_back(std::move(*built));
  }
  return delivered;
}

std::vector<EncodedFrame> FrameAssembler::expire(HostTime now) {
  if (needsKeyframe_) {
    std::vector<std::uint32_t> stale;
    for (const auto& [number, frame] : partial_) {
      if (isStart(frame) && !frame.complete() && secondsBetween(now, frame.lastPacket) > startFrameWait)
        stale.push_back(number);
    }
    for (const std::uint32_t number : stale) dropFrame(number);

    const auto start = oldestStartFrame();
    std::vector<std::uint32_t> useless;
    for (const auto& [number, frame] : partial_) {
      if (!isStart(frame) && (!start || !later(number, *start))) useless.push_back(number);
    }
    for (const std::uint32_t number : useless) dropFrame(number);

    std::erase_if(unseenSince_, [&](const auto& entry) { return !start || !later(entry.first, *start); });
    std::erase_if(unseenRequested_, [&](const auto& entry) { return !unseenSince_.contains(entry.first); });
    return deliverReady();
  }
  if (!next_) return {};

  std::optional<HostTime> since;
  double limit = waitLimit(false);
  if (const auto it = partial_.find(*next_); it != partial_.end()) {
    if (!it->second.complete()) since = it->second.firstSeen;
    limit = waitLimit(isStart(it->second));
  } else if (const auto unseen = unseenSince_.find(*next_); unseen != unseenSince_.end()) {
    since = unseen->second;
  }
  if (!since || secondsBetween(now, *since) <= limit) return {};
  skipAhead();
  return deliverReady();
}

void FrameAssembler::skipAhead() {
  needsKeyframe_ = true;
  if (!next_) {
    std::vector<std::uint32_t> numbers;
    for (const auto& entry : partial_) numbers.push_back(entry.first);
    if (const auto oldest = oldestOf(numbers)) dropFrame(*oldest);
    return;
  }
  std::vector<std::uint32_t> starts;
  for (const auto& [number, frame] : partial_) {
    if (isStart(frame) && later(number, *next_)) starts.push_back(number);
  }
  if (const auto start = oldestOf(starts)) {
    discardFrames(*start, true);
    next_ = *start;
  } else {
    discardFrames(std::nullopt, true);
    if (newest_) next_ = *newest_ + 1;
  }
}

void FrameAssembler::discardFrames(std::optional<std::uint32_t> before, bool countLost) {
  std::set<std::uint32_t> doomed;
  for (const auto& entry : partial_) {
    if (!before || earlier(entry.first, *before)) doomed.insert(entry.first);
  }
  for (const auto& entry : unseenSince_) {
    if (!before || earlier(entry.first, *before)) doomed.insert(entry.first);
  }
  if (countLost) framesLost_ += static_cast<std::uint32_t>(doomed.size());
  for (const std::uint32_t number : doomed) dropFrame(number);
  std::erase_if(unseenRequested_,
                [&](const auto& entry) { return !before || earlier(entry.first, *before); });
}

void FrameAssembler::dropFrame(std::uint32_t number) {
  if (const auto it = partial_.find(number); it != partial_.end()) {
    const Partial& frame = it->second;
    packetsExpected_ += frame.slotCount;
    packetsMissing_ += static_cast<std::uint32_t>(frame.slotCount - frame.received() + frame.recovered);
    packetsRecovered_ += static_cast<std::uint32_t>(frame.recovered);
    storedBytes_ -= frame.bytes;
    partial_.erase(it);
  }
  unseenSince_.erase(number);
  unseenRequested_.erase(number);
}

void FrameAssembler::reset() {
  std::vector<std::uint32_t> numbers;
  for (const auto& entry : partial_) numbers.push_back(entry.first);
  for (const std::uint32_t number : numbers) dropFrame(number);
  unseenSince_.clear();
  unseenRequested_.clear();
  next_.reset();
  newest_.reset();
  decodingFrom_.reset();
  needsKeyframe_ = true;
}

std::vector<FrameAssembler::RetransmissionRequest> FrameAssembler::retransmissionRequests(HostTime now) {
  if (!newest_) return {};
  const double spacing = requestSpacing();
  std::vector<RetransmissionRequest> requests;
  for (auto& entry : partial_) {
    const std::uint32_t number = entry.first;
    Partial& frame = entry.second;
    if (frame.complete()) continue;
    const double gap = secondsBetween(now, frame.lastPacket);
    const double age = secondsBetween(now, frame.firstSeen);
    const double allowance = gapAllowance(number);
    const double requestPoint =
        waitLimit(isStart(frame)) - requestLeadRoundTrips * roundTrip_ - requestLeadExtra;
    const bool due = gap > patience_ * allowance || (gap > allowance && age >= requestPoint);
    if (!due || frame.requests >= maxRequestsPerFrame ||
        (frame.lastRequest && secondsBetween(now, *frame.lastRequest) <= spacing))
      continue;

    std::vector<std::uint16_t> missing;
    std::uint32_t index = 0;
    const auto addRun = [&](std::uint32_t end) {
      frame.requested.insert(index, end);
      for (; index < end; ++index) missing.push_back(static_cast<std::uint16_t>(index));
    };
    for (const auto& slot : frame.slots) {
      addRun(slot.first);
      index = slot.first + 1u;
    }
    addRun(frame.slotCount);

    frame.lastRequest = now;
    frame.requests += 1;
    packetsRequested_ += static_cast<std::uint32_t>(missing.size());
    for (std::size_t start = 0; start < missing.size(); start += StreamProtocol::maxRetransmitIndices) {
      const std::size_t end = std::min(missing.size(), start + StreamProtocol::maxRetransmitIndices);
      requests.push_back(
          {number, std::vector<std::uint16_t>(missing.begin() + static_cast<std::ptrdiff_t>(start),
                                              missing.begin() + static_cast<std::ptrdiff_t>(end))});
    }
  }
  for (const auto& [number, since] : unseenSince_) {
    const auto asked = unseenRequested_.find(number);
    const bool due =
        asked == unseenRequested_.end()
            ? secondsBetween(now, since) > patience_ * unseenAllowance
            : asked->second.count < maxRequestsPerFrame && secondsBetween(now, asked->second.at) > spacing;
    if (!due) continue;
    const int count = asked == unseenRequested_.end() ? 1 : asked->second.count + 1;
    unseenRequested_[number] = UnseenRequest{now, count};
    packetsRequested_ += 1;
    requests.push_back({number, {}});
  }
  return requests;
}

std::optional<HostTime> FrameAssembler::nextRequestTime() const {
  if (!newest_) return std::nullopt;
  const double spacing = requestSpacing();
  std::optional<HostTime> earliest;
  const auto consider = [&](HostTime due) {
    const HostTime candidate = offset(due, nextRequestSlack);
    if (!earliest || candidate < *earliest) earliest = candidate;
  };
  for (const auto& [number, frame] : partial_) {
    if (frame.complete() || frame.requests >= maxRequestsPerFrame) continue;
    const double allowance = gapAllowance(number);
    const HostTime a = offset(
        frame.firstSeen, waitLimit(isStart(frame)) - requestLeadRoundTrips * roundTrip_ - requestLeadExtra);
    const HostTime b = offset(frame.lastPacket, allowance);
    const HostTime c = offset(frame.lastPacket, patience_ * allowance);
    HostTime due = std::min(c, std::max(a, b));
    if (frame.lastRequest) due = std::max(due, offset(*frame.lastRequest, spacing));
    consider(due);
  }
  for (const auto& [number, since] : unseenSince_) {
    const auto asked = unseenRequested_.find(number);
    if (asked == unseenRequested_.end()) {
      consider(offset(since, patience_ * unseenAllowance));
    } else if (asked->second.count < maxRequestsPerFrame) {
      consider(offset(asked->second.at, spacing));
    }
  }
  return earliest;
}

bool FrameAssembler::wantsKeyframe(HostTime now) const {
  if (!needsKeyframe_) return false;
  for (const auto& entry : partial_) {
    const Partial& frame = entry.second;
    if (isStart(frame) && !frame.complete() && secondsBetween(now, frame.lastPacket) < keyframeInFlight)
      return false;
  }
  return true;
}

}  // namespace halvorn
