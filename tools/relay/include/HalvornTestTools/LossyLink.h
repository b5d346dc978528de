#pragma once
// One direction of a simulated link: datagrams go in, and come out of `onDeliver` on the
// given queue after the impairment's delay, unless lost; some twice, some out of order.

#include <functional>
#include <memory>

#include "HalvornStream/base/Bytes.h"
#include "HalvornStream/base/Queue.h"
#include "HalvornTestTools/Impairment.h"

namespace halvorn::testing {

class LossyLink {
 public:
  LossyLink(Queue& queue, const Impairment& impairment) : queue_(queue), model_(impairment) {}
  LossyLink(const LossyLink&) = delete;
  LossyLink& operator=(const LossyLink&) = delete;

  std::function<void(const Bytes& datagram)> onDeliver;

  // Call on the queue. Deliveries still delayed when the link goes are dropped.
  void push(ByteView datagram);

  // The link goes dark: every datagram pushed during the next `span` is dropped, whatever
  // the impairment says. A later call replaces the span. Call on the queue.
  void blackOut(HostTime span);
  // The next `count` datagrams pushed are dropped: a burst of loss. Call on the queue.
  void dropNext(std::uint64_t count) { dropNext_ = count; }

  std::uint64_t pushed() const { return pushed_; }
  std::uint64_t dropped() const { return dropped_; }
  std::uint64_t forced() const { return forced_; }  // of those dropped: on command, not by chance
  std::uint64_t duplicated() const { return duplicated_; }

 private:
  Queue& queue_;
  ImpairmentModel model_;
  // Delayed deliveries hold it weakly, so one that fires after the link went does nothing.
  std::shared_ptr<LossyLink*> self_ = std::make_shared<LossyLink*>(this);
  HostTime darkUntil_ = 0;
  std::uint64_t dropNext_ = 0;
  std::uint64_t pushed_ = 0, dropped_ = 0, duplicated_ = 0, forced_ = 0;
};

}  // namespace halvorn::testing
