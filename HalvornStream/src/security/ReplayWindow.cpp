#include "HalvornStream/security/ReplayWindow.h"

namespace halvorn {

bool ReplayWindow::admits(std::uint64_t counter) const {
  if (counter == 0) return false;
  if (!receivedAny_ || counter > highestReceived_) return true;
  if (highestReceived_ - counter >= size) return false;
  return !bit(counter);
}

bool ReplayWindow::record(std::uint64_t counter) {
  if (!admits(counter)) return false;
  if (receivedAny_ && counter <= highestReceived_) {
    setBit(counter);
    return true;
  }
  // Moving forward: the bits of the counters skipped over still describe counters one
  // window older and must be cleared.
  const std::uint64_t start = receivedAny_ ? highestReceived_ + 1 : counter;
  if (counter - start >= size) {
    words_.fill(0);
  } else {
    for (std::uint64_t c = start; c != counter; ++c) clearBit(c);
  }
  highestReceived_ = counter;
  receivedAny_ = true;
  setBit(counter);
  return true;
}

bool ReplayWindow::bit(std::uint64_t counter) const {
  const std::uint64_t b = counter % size;
  return (words_[b / bitsPerWord] >> (b % bitsPerWord)) & 1U;
}

void ReplayWindow::setBit(std::uint64_t counter) {
  const std::uint64_t b = counter % size;
  words_[b / bitsPerWord] |= std::uint64_t{1} << (b % bitsPerWord);
}

void ReplayWindow::clearBit(std::uint64_t counter) {
  const std::uint64_t b = counter % size;
  words_[b / bitsPerWord] &= ~(std::uint64_t{1} << (b % bitsPerWord));
}

}  // namespace halvorn
