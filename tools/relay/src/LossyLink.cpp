#include "HalvornTestTools/LossyLink.h"

#include <memory>

namespace halvorn::testing {

void LossyLink::push(ByteView datagram) {
  ++pushed_;
  const auto deliveries = model_.fate();
  if (deliveries.empty()) {
    ++dropped_;
    return;
  }
  if (deliveries.size() > 1) ++duplicated_;
  auto copy = std::make_shared<const Bytes>(datagram.begin(), datagram.end());
  for (auto delay : deliveries) {
    auto deliver = [this, copy] {
      if (onDeliver) onDeliver(*copy);
    };
    if (delay == 0) {
      deliver();
    } else {
      queue_.postAfter(delay, deliver);
    }
  }
}

}  // namespace halvorn::testing
