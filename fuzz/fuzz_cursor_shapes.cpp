// Cursor-shape pieces from the host, in any number and order: no crash, a completed shape is
// the pieces it was built from and within the PNG limit, and an id completes once until forgotten.
#include <cstdint>
#include <cstdlib>

#include "HalvornStream/base/ByteReader.h"
#include "HalvornStream/transfer/CursorShapes.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvorn;
  CursorShapes::Assembler assembler;
  ByteReader reader(ByteView(data, size));
  HostTime now = 0;
  // Each step: op (1 byte), id (1 byte, few ids so they collide), index, count, length (u16).
  for (;;) {
    const auto op = reader.u8();
    const auto id = reader.u8();
    const auto index = reader.u8();
    const auto count = reader.u8();
    const auto length = reader.u16();
    if (!op || !id || !index || !count || !length) break;
    const auto bytes = reader.view(std::min<std::size_t>(*length % 1100, reader.remaining()));
    if (!bytes) break;
    switch (*op % 8) {
      case 0:
        assembler.forget(*id % 20);
        break;
      case 1:
        now += *length * 1'000'000ULL;
        (void)assembler.shouldRequest(*id % 20, now);
        break;
      case 2:
        assembler.reset();
        break;
      default:
        if (auto shape = assembler.add(*id % 20, *length, *length, *index, *count, *bytes)) {
          if (shape->png.size() > CursorShapes::maxPieces * CursorShapes::pieceBytes) std::abort();
          if (assembler.add(*id % 20, 0, 0, *index, *count, *bytes)) std::abort();
          if (assembler.shouldRequest(*id % 20, now + 1'000'000'000ULL)) std::abort();
        }
    }
  }
  // What is cut comes back whole.
  const ByteView image(data, std::min<std::size_t>(size, CursorShapes::maxPngBytes));
  CursorShapes::Assembler fresh;
  std::optional<CursorShapes::Assembler::Shape> got;
  for (const auto& piece : CursorShapes::pieces(3, 4, 5, image)) {
    if (auto shape = fresh.add(piece.id, piece.hotX, piece.hotY, piece.index, piece.count, piece.bytes))
      got = shape;
  }
  if (!image.empty() && (!got || got->png != Bytes(image.begin(), image.end()) || got->hotX != 4))
    std::abort();
  return 0;
}
