#pragma once
// Hex fixtures for wire tests: spaces and '|' are ignored, so fixtures can be laid out by field.

#include <stdexcept>
#include <string>
#include <string_view>

#include "HalvornStream/base/Bytes.h"

namespace halvorn::testing {

inline Bytes hex(std::string_view text) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("bad hex digit in fixture");
  };
  Bytes out;
  int high = -1;
  for (char c : text) {
    if (c == ' ' || c == '|' || c == '\n') continue;
    const int value = digit(c);
    if (high < 0) {
      high = value;
    } else {
      out.push_back(static_cast<std::uint8_t>(high * 16 + value));
      high = -1;
    }
  }
  if (high >= 0) throw std::invalid_argument("odd number of hex digits in fixture");
  return out;
}

// `count` copies of the two-digit byte `pair`, as hex text to splice into fixtures.
inline std::string hexRepeat(std::string_view pair, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += pair;
  return out;
}

}  // namespace halvorn::testing
