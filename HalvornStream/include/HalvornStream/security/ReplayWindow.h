#pragma once
// Which sealed-datagram counters a channel still accepts: each counter at most once, out of
// order while fewer than `size` counters behind the highest accepted one, never counter 0.
// Not synchronised; `SecureChannel` guards it.

#include <array>
#include <cstdint>

namespace halvorn {

class ReplayWindow {
 public:
  static constexpr std::uint64_t size = 4096;

  // Would `counter` be accepted now?
  bool admits(std::uint64_t counter) const;
  // Marks `counter` as accepted if it still is admissible; false (and no change) otherwise.
  bool record(std::uint64_t counter);

  bool receivedAny() const { return receivedAny_; }
  std::uint64_t highestReceived() const { return highestReceived_; }

 private:
  static constexpr std::uint64_t bitsPerWord = 64;

  bool bit(std::uint64_t counter) const;
  void setBit(std::uint64_t counter);
  void clearBit(std::uint64_t counter);

  std::array<std::uint64_t, size / bitsPerWord> words_{};
  std::uint64_t highestReceived_ = 0;
  bool receivedAny_ = false;
};

}  // namespace halvorn
