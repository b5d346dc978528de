#include "HalvornStream/transfer/CursorShapes.h"

#include <algorithm>

namespace halvorn::CursorShapes {

std::vector<StreamMessage::CursorShape> pieces(std::uint32_t id, std::uint16_t hotX, std::uint16_t hotY,
                                               ByteView png) {
  std::vector<StreamMessage::CursorShape> messages;
  if (png.empty() || png.size() > maxPngBytes) return messages;
  const std::size_t count = (png.size() + pieceBytes - 1) / pieceBytes;
  for (std::size_t i = 0; i < count; ++i) {
    const auto piece = png.subspan(i * pieceBytes, std::min(pieceBytes, png.size() - i * pieceBytes));
    messages.push_back({id, hotX, hotY, static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(count),
                        Bytes(piece.begin(), piece.end())});
  }
  return messages;
}

void Assembler::reset() {
  partial_.clear();
  complete_.clear();
  requested_.clear();
}

std::optional<Assembler::Shape> Assembler::add(std::uint32_t id, std::uint16_t hotX, std::uint16_t hotY,
                                               std::uint8_t index, std::uint8_t count, ByteView bytes) {
  if (complete_.contains(id)) return std::nullopt;
  if (count == 0 || index >= count || count > maxPieces || bytes.size() > pieceBytes) return std::nullopt;
  auto found = partial_.find(id);
  if (found == partial_.end() || found->second.pieces.size() != count) {
    if (found == partial_.end() && partial_.size() >= maxPartial) partial_.erase(partial_.begin());
    Partial fresh{hotX, hotY, std::vector<std::optional<Bytes>>(count)};
    found = partial_.insert_or_assign(id, std::move(fresh)).first;
  }
  auto& shape = found->second;
  shape.pieces[index] = Bytes(bytes.begin(), bytes.end());
  if (!std::all_of(shape.pieces.begin(), shape.pieces.end(),
                   [](const auto& piece) { return piece.has_value(); })) {
    return std::nullopt;
  }
  Shape done{shape.hotX, shape.hotY, {}};
  for (const auto& piece : shape.pieces) append(done.png, *piece);
  partial_.erase(found);
  if (complete_.size() > maxComplete) complete_.clear();
  complete_.insert(id);
  requested_.erase(id);
  return done;
}

bool Assembler::shouldRequest(std::uint32_t id, HostTime now) {
  if (complete_.contains(id)) return false;
  if (auto it = requested_.find(id);
      it != requested_.end() && (now < it->second || now - it->second < requestInterval)) {
    return false;
  }
  if (requested_.size() > maxRequested) requested_.clear();
  requested_[id] = now;
  return true;
}

void Assembler::forget(std::uint32_t id) { complete_.erase(id); }

}  // namespace halvorn::CursorShapes
