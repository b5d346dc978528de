// The cursor for a client that draws it itself: the monitor on the main thread, positions
// as `cursor` messages, shapes cut into pieces, kept and resent on request under a budget.

#include <algorithm>
#include <cstdlib>

#include "HalvornHostKit/server/HostServer.h"
#include "HalvornStream/transfer/CursorShapes.h"

namespace halvorn {

void HostServer::startCursorMonitor(bool on) {
  lastCursor_.reset();
  auto monitor = services_.cursorMonitor;
  if (!monitor || !services_.mainThread) return;
  const std::uint32_t display = services_.capturer ? services_.capturer->displayID() : 0;
  const int width = services_.capturer ? services_.capturer->nativeWidth() : 0;
  services_.mainThread->post([monitor, on, display, width, weak = weak_from_this(), queue = services_.queue] {
    if (!on) {
      monitor->stop();
      return;
    }
    monitor->onShape = [weak, queue](const CursorMonitoring::Shape& shape) {
      std::vector<StreamMessage> pieces;
      for (auto& piece : CursorShapes::pieces(shape.id, shape.hotX, shape.hotY, shape.png))
        pieces.push_back(StreamMessage{std::move(piece)});
      queue->post([weak, shape, pieces = std::move(pieces)]() mutable {
        if (auto server = weak.lock()) server->cursorShapeChanged(shape, std::move(pieces));
      });
    };
    monitor->onUpdate = [weak, queue](std::uint32_t id, std::uint16_t x, std::uint16_t y, bool inside) {
      queue->post([weak, id, x, y, inside] {
        if (auto server = weak.lock()) server->cursorMoved(id, x, y, inside);
      });
    };
    monitor->start(display, width);
  });
}

void HostServer::cursorShapeChanged(const CursorMonitoring::Shape& shape, std::vector<StreamMessage> pieces) {
  if (pieces.empty()) return;
  if (cursorPieces_.size() > maxCursorShapes) cursorPieces_.clear();
  auto& stored = cursorPieces_[shape.id] = std::move(pieces);
  if (clientDrawsCursor_ && client_) sendMessages(stored, client_->id);
}

void HostServer::cursorMoved(std::uint32_t id, std::uint16_t x, std::uint16_t y, bool inside) {
  if (!clientDrawsCursor_ || !capturing_ || !client_) return;
  const HostTime at = now();
  // While the cursor still travels to the last pointer event, that event counts as not applied,
  // so that the device keeps drawing its own prediction.
  if (pendingPointer_) {
    const bool reached = std::abs(int{x} - int{pendingPointer_->x}) <= pointerReachedPixels &&
                         std::abs(int{y} - int{pendingPointer_->y}) <= pointerReachedPixels;
    if (reached || at - pendingPointer_->at > pointerTravelLimit) pendingPointer_.reset();
  }
  const std::uint32_t inputApplied = pendingPointer_ ? pendingPointer_->sequence - 1 : lastInputSequence_;
  if (lastCursor_ && lastCursor_->id == id && lastCursor_->x == x && lastCursor_->y == y &&
      lastCursor_->visible == inside && at - lastCursor_->sent < cursorRepeatInterval)
    return;
  lastCursor_ = SentCursor{id, x, y, inside, at};
  ++cursorSerial_;
  send(StreamMessage{StreamMessage::Cursor{id, x, y, inside, inputApplied, cursorSerial_}}, client_->id);
}

void HostServer::handleCursorRequest(std::uint32_t id) {
  auto found = cursorPieces_.find(id);
  if (found == cursorPieces_.end() || !client_) return;
  const HostTime at = now();
  if (auto last = cursorRequestedAt_.find(id);
      last != cursorRequestedAt_.end() && at - last->second <= cursorResendInterval)
    return;
  const auto cost = static_cast<std::int64_t>(found->second.size()) * cursorPieceCost;
  if (cursorBudget_ < cost) return;
  cursorBudget_ -= cost;
  if (cursorRequestedAt_.size() > maxCursorRequests) cursorRequestedAt_.clear();
  cursorRequestedAt_[id] = at;
  sendMessages(found->second, client_->id);
}

void HostServer::refillCursorBudget() {
  cursorBudget_ = std::min(cursorBudget_ + cursorBudgetRefill, cursorBudgetLimit);
}

}  // namespace halvorn
