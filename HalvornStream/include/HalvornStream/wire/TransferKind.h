#pragma once
// What a reliable transfer carries, as `transferOffer` names it.

#include <cstdint>
#include <optional>

namespace halvorn {

enum class TransferKind : std::uint8_t {
  file = 1,
  clipboardImage = 2,
};

// Nothing for any other wire value.
constexpr std::optional<TransferKind> transferKindFromWire(std::uint8_t value) {
  switch (value) {
    case 1:
      return TransferKind::file;
    case 2:
      return TransferKind::clipboardImage;
    default:
      return std::nullopt;
  }
}
constexpr std::uint8_t wireValue(TransferKind kind) { return static_cast<std::uint8_t>(kind); }

}  // namespace halvorn
