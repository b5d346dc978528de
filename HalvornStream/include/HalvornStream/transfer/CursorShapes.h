#pragma once
// Cursor images as PNGs cut into `cursorShape` pieces under a shape id, and the client's
// assembler that puts them back together, remembers the ids it holds and rations its requests
// for ids it has not seen. Pieces may come in any order, more than once or not at all.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "HalvornStream/base/HostClock.h"
#include "HalvornStream/wire/StreamMessage.h"

namespace halvorn::CursorShapes {

constexpr std::size_t maxPngBytes = 65'536;
constexpr std::size_t pieceBytes = 1000;
constexpr std::size_t maxPieces = 66;  // 65,536 bytes in pieces of 1000

// No pieces for an empty PNG or one above `maxPngBytes`.
std::vector<StreamMessage::CursorShape> pieces(std::uint32_t id, std::uint16_t hotX, std::uint16_t hotY,
                                               ByteView png);

class Assembler {
 public:
  static constexpr std::size_t maxPartial = 8;
  static constexpr std::size_t maxComplete = 1024;
  static constexpr std::size_t maxRequested = 64;
  static constexpr HostTime requestInterval = 500 * 1'000'000ULL;  // 0.5 s

  struct Shape {
    std::uint16_t hotX = 0;
    std::uint16_t hotY = 0;
    Bytes png;
    bool operator==(const Shape&) const = default;
  };

  void reset();

  // The shape when this piece completes it; nothing otherwise, and nothing for an id already
  // assembled.
  std::optional<Shape> add(std::uint32_t id, std::uint16_t hotX, std::uint16_t hotY, std::uint8_t index,
                           std::uint8_t count, ByteView bytes);

  // Whether to send `cursorRequest`(id) now: not for a shape held, not twice within 0.5 s.
  bool shouldRequest(std::uint32_t id, HostTime now);

  void forget(std::uint32_t id);

 private:
  struct Partial {
    std::uint16_t hotX = 0;
    std::uint16_t hotY = 0;
    std::vector<std::optional<Bytes>> pieces;
  };

  std::map<std::uint32_t, Partial> partial_;
  std::set<std::uint32_t> complete_;
  std::map<std::uint32_t, HostTime> requested_;
};

}  // namespace halvorn::CursorShapes
