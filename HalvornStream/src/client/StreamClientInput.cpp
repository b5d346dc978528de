// Input numbering, the events kept until the host acknowledges them, paste reservations and
// the clipboard text that fills them.

#include <algorithm>

#include "HalvornStream/client/StreamClient.h"

namespace halvorn {

namespace {

// Numbers wrap at 2^32: a is later than b when a − b, read as signed, is positive.
bool isLater(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) > 0; }

}  // namespace

std::uint32_t StreamClient::send(const InputEvent& event) {
  std::lock_guard lock(inputNumbering_);
  const std::uint32_t number = nextInputSequence_++;
  // Queued under the lock, so that the queue sees the events in the order of their numbers.
  onQueue([number, event](StreamClient& self) { self.enqueueInput(number, event); });
  return number;
}

StreamClient::PasteReservation StreamClient::reservePaste() {
  std::lock_guard lock(inputNumbering_);
  const std::uint32_t number = nextInputSequence_++;
  onQueue([number](StreamClient& self) { self.reserveOnQueue(number); });
  return PasteReservation{number};
}

void StreamClient::fill(PasteReservation reservation, std::string text) {
  onQueue([number = reservation.sequence, text = std::move(text)](StreamClient& self) mutable {
    self.fillPaste(number, std::move(text));
  });
}

void StreamClient::fill(PasteReservation reservation, Bytes imagePNG) {
  onQueue([number = reservation.sequence, png = std::move(imagePNG)](StreamClient& self) mutable {
    self.fillPaste(number, std::move(png));
  });
}

void StreamClient::cancel(PasteReservation reservation) {
  onQueue([number = reservation.sequence](StreamClient& self) { self.fillPaste(number, std::monostate{}); });
}

bool StreamClient::hostPastes() const {
  std::lock_guard lock(inputNumbering_);
  return pasteSupport_;
}

void StreamClient::sendClipboard(std::string text) {
  onQueue([text = std::move(text)](StreamClient& self) {
    if (!self.running_ || self.phase_ != Phase::ready) return;
    for (auto& piece : self.clipboard_.send(text, self.queue_->now())) self.sendMessage(StreamMessage{piece});
  });
}

void StreamClient::enqueueInput(std::uint32_t number, InputEvent event) {
  if (!running_) return;
  pendingInput_.push_back(PendingInput{number, std::move(event)});
  while (pendingInput_.size() > maxPendingInput) pendingInput_.pop_front();
  flushInput();
}

void StreamClient::reserveOnQueue(std::uint32_t number) {
  if (!running_) return;
  // The placeholder: a paste of nothing, until it is filled.
  pendingInput_.push_back(
      PendingInput{number, InputEvent{InputEvent::Paste{InputEvent::PasteSource::text, 0}}});
  while (pendingInput_.size() > maxPendingInput) pendingInput_.pop_front();
  unfilledPastes_[number] = queue_->now();
}

void StreamClient::fillPaste(std::uint32_t number, PasteFill content) {
  if (unfilledPastes_.erase(number) == 0) return;
  auto entry = std::find_if(pendingInput_.begin(), pendingInput_.end(),
                            [&](const PendingInput& pending) { return pending.sequence == number; });
  if (entry == pendingInput_.end()) return;
  InputEvent::Paste paste{InputEvent::PasteSource::text, 0};
  // The content leaves before the paste that names it.
  if (running_ && phase_ == Phase::ready) {
    if (const auto* text = std::get_if<std::string>(&content)) {
      for (auto& piece : clipboard_.send(*text, queue_->now())) sendMessage(StreamMessage{piece});
      paste.transfer = clipboard_.sendingID().value_or(0);
    } else if (auto* png = std::get_if<Bytes>(&content)) {
      paste.source = InputEvent::PasteSource::image;
      paste.transfer =
          transfers_->sendData(std::move(*png), clipboardImageName, TransferKind::clipboardImage);
      ensureTransfersTicking();
    }
  }
  entry->event = InputEvent{paste};
  flushInput();
}

void StreamClient::flushInput() {
  const HostTime now = queue_->now();
  std::erase_if(unfilledPastes_, [&](const auto& entry) { return now - entry.second > reservationLifetime; });
  if (!running_ || phase_ != Phase::ready || pendingInput_.empty()) return;
  std::vector<InputEvent> events;
  for (const auto& pending : pendingInput_) {
    if (unfilledPastes_.count(pending.sequence) || events.size() == eventsPerInput) break;
    events.push_back(pending.event);
  }
  if (events.empty()) return;
  sendMessage(StreamMessage{StreamMessage::Input{pendingInput_.front().sequence, std::move(events)}});
}

void StreamClient::inputAcknowledged(std::uint32_t ack) {
  if (ack == 0) return;
  while (!pendingInput_.empty() && !isLater(pendingInput_.front().sequence, ack)) pendingInput_.pop_front();
}

}  // namespace halvorn
