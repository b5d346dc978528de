#include "HalvornHostKit/server/RetransmitRequests.h"

#include <algorithm>
#include <unordered_set>

namespace halvorn {

void RetransmitRequests::add(std::uint32_t frame, const std::vector<std::uint16_t>& indices) {
  auto entry =
      std::find_if(requests_.begin(), requests_.end(), [&](const Request& r) { return r.frame == frame; });
  if (entry == requests_.end()) {
    requests_.push_back(Request{frame, {}});
    entry = std::prev(requests_.end());
  }
  std::unordered_set<std::uint16_t> held(entry->indices.begin(), entry->indices.end());
  for (auto index : indices) {
    if (held.insert(index).second) {
      entry->indices.push_back(index);
      ++indexCount_;
    }
  }
  while (indexCount_ > largestIndexCount && !requests_.empty()) {
    indexCount_ -= requests_.front().indices.size();
    requests_.pop_front();
  }
}

void RetransmitRequests::recount() {
  indexCount_ = 0;
  for (const auto& r : requests_) indexCount_ += r.indices.size();
}

}  // namespace halvorn
