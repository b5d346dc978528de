#pragma once
// One input event of an `input` message. On the wire: a kind byte (1 to 5), then the fields
// of the case in declaration order; signed values are two's complement.

#include <cstdint>
#include <optional>
#include <variant>

#include "HalvornStream/base/ByteReader.h"
#include "HalvornStream/base/ByteWriter.h"

namespace halvorn {

struct InputEvent {
  enum class ScrollPhase : std::uint8_t {
    none = 0,
    began = 1,
    changed = 2,
    ended = 3,
    momentumBegan = 4,
    momentum = 5,
    momentumEnded = 6,
  };
  enum class PasteSource : std::uint8_t {
    text = 0,
    image = 1,
  };

  // Bits of `Pointer::buttons`.
  static constexpr std::uint8_t primaryButton = 0x01;
  static constexpr std::uint8_t middleButton = 0x02;
  static constexpr std::uint8_t secondaryButton = 0x04;

  struct Pointer {  // kind 1: a position in pixels of the streamed picture
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    std::uint8_t buttons = 0;
    bool operator==(const Pointer&) const = default;
  };
  struct Scroll {  // kind 2: whole scroll steps
    std::int16_t dx = 0;
    std::int16_t dy = 0;
    bool operator==(const Scroll&) const = default;
  };
  struct Key {  // kind 3: an X11 keysym pressed or released
    std::uint32_t keysym = 0;
    bool down = false;
    bool operator==(const Key&) const = default;
  };
  struct SmoothScroll {  // kind 4: pixel deltas
    std::int16_t dx = 0;
    std::int16_t dy = 0;
    ScrollPhase phase = ScrollPhase::none;
    bool operator==(const SmoothScroll&) const = default;
  };
  struct Paste {  // kind 5: paste the content of transfer `transfer`
    PasteSource source = PasteSource::text;
    std::uint32_t transfer = 0;
    bool operator==(const Paste&) const = default;
  };

  using Value = std::variant<Pointer, Scroll, Key, SmoothScroll, Paste>;
  Value value;

  bool operator==(const InputEvent&) const = default;
};

void writeInputEvent(ByteWriter& writer, const InputEvent& event);
// Nothing for an unknown kind, phase or paste source, or when a field does not fit.
std::optional<InputEvent> readInputEvent(ByteReader& reader);

}  // namespace halvorn
