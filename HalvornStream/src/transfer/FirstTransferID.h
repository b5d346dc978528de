#pragma once
// Where each end's numbering of clipboard clips and transfers starts: a random value in 1 to
// 0x7FFFFFFF, so that a restarted peer does not reuse the ids the other end still remembers.

#include <cstdint>
#include <span>

#include "HalvornStream/base/Crypto.h"

namespace halvorn {

inline std::uint32_t randomFirstTransferID() {
  constexpr std::uint32_t maxFirstID = 0x7FFFFFFF;
  std::uint32_t value = 0;
  crypto::fillRandom(std::span(reinterpret_cast<std::uint8_t*>(&value), sizeof value));
  return value % maxFirstID + 1;
}

}  // namespace halvorn
