/*
 * Counts each pushed datagram, drops it on command or by the model's fate, and otherwise delivers
 * it at once or through the queue.
 */
#include "HalvornTestTools/LossyLink.h"

namespace halvorn::testing {

void LossyLink::push(ByteView datagram) {
  ++pushed_;
  if (dropNext_ > 0 || queue_.now() < darkUntil_) {
    if (dropNext_ > 0) --dropNext_;
    ++dropped_;
    ++forced_;
    return;
  }
  const auto deliveries = model_.fate();
  if (deliveries.empty()) {
    ++dropped_;
    return;
  }
  if (deliveries.size() > 1) ++duplicated_;
  // Delayed deliveries outlast the caller's view, so they share one copy of the bytes.
  auto copy = std::make_shared<const Bytes>(datagram.begin(), datagram.end());
  for (auto delay : deliveries) {
    if (delay == 0) {
      if (onDeliver) onDeliver(*copy);
      continue;
    }
    queue_.postAfter(delay, [weak = std::weak_ptr<LossyLink*>(self_), copy] {
      const auto link = weak.lock();
      if (link && (*link)->onDeliver) (*link)->onDeliver(*copy);
    });
  }
}

void LossyLink::blackOut(HostTime span) { darkUntil_ = queue_.now() + span; }

}  // namespace halvorn::testing
