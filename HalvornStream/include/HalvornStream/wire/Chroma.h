#pragma once
// The chroma format of the stream, as `config` carries it.

#include <cstdint>
#include <optional>

namespace halvorn {

enum class Chroma : std::uint8_t {
  yuv420 = 0,
  yuv444 = 3,
};

// Nothing for any other wire value.
constexpr std::optional<Chroma> chromaFromWire(std::uint8_t value) {
  switch (value) {
    case 0:
      return Chroma::yuv420;
    case 3:
      return Chroma::yuv444;
    default:
      return std::nullopt;
  }
}
constexpr std::uint8_t wireValue(Chroma chroma) { return static_cast<std::uint8_t>(chroma); }

}  // namespace halvorn
