#pragma once
// One direction of a simulated link: datagrams go in, and come out of `onDeliver` on the
// given queue after the impairment's delay, unless lost; some twice, some out of order.

#include <functional>

#include "HalvornStream/Bytes.h"
#include "HalvornStream/Queue.h"
#include "HalvornTestTools/Impairment.h"

namespace halvorn::testing {

class LossyLink {
 public:
  LossyLink(Queue& queue, const Impairment& impairment) : queue_(queue), model_(impairment) {}

  std::function<void(const Bytes& datagram)> onDeliver;

  // Call on the queue.
  void push(ByteView datagram);

  std::uint64_t pushed() const { return pushed_; }
  std::uint64_t dropped() const { return dropped_; }
  std::uint64_t duplicated() const { return duplicated_; }

 private:
  Queue& queue_;
  ImpairmentModel model_;
  std::uint64_t pushed_ = 0, dropped_ = 0, duplicated_ = 0;
};

}  // namespace halvorn::testing
