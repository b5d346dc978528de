#pragma once
// Packets the client asked for again and the host has not yet resent, oldest request first.
// Requests for one frame merge; the backlog is bounded so a flood of requests cannot grow it.

#include <cstdint>
#include <deque>
#include <vector>

namespace halvorn {

class RetransmitRequests {
 public:
  static constexpr std::size_t largestIndexCount = 20'000;

  struct Request {
    std::uint32_t frame;
    std::vector<std::uint16_t> indices;
  };

  // Appends the indices not yet asked for to the frame's entry, or a new entry at the end.
  void add(std::uint32_t frame, const std::vector<std::uint16_t>& indices);
  bool empty() const { return requests_.empty(); }
  void clear() {
    requests_.clear();
    indexCount_ = 0;
  }
  std::deque<Request>& entries() { return requests_; }
  // After the caller changed entries(): recount.
  void recount();
  std::size_t indexCount() const { return indexCount_; }

 private:
  std::deque<Request> requests_;
  std::size_t indexCount_ = 0;
};

}  // namespace halvorn
