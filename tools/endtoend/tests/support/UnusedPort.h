#pragma once
// A UDP port for a host the test starts later.

#include <cstdint>

namespace halvorn::testing {

// A free UDP port on loopback (nothing listens on it once this returns).
std::uint16_t unusedPort();

}  // namespace halvorn::testing
