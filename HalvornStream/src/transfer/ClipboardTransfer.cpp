#include "HalvornStream/transfer/ClipboardTransfer.h"

#include <algorithm>

#include "HalvornStream/base/Crypto.h"
#include "HalvornStream/base/Utf8.h"
#include "transfer/FirstTransferID.h"

namespace halvorn {

ClipboardTransfer::ClipboardTransfer() : nextID_(randomFirstTransferID()) {}

void ClipboardTransfer::appendMessages(const Outgoing& clip, std::vector<StreamMessage::Clipboard>& to) {
  const auto count = static_cast<std::uint16_t>(clip.pieces.size());
  for (std::size_t i = 0; i < clip.pieces.size(); ++i) {
    to.push_back({clip.id, static_cast<std::uint16_t>(i), count, clip.pieces[i]});
  }
}

std::vector<StreamMessage::Clipboard> ClipboardTransfer::send(std::string_view text, HostTime now) {
  const std::string_view bytes = text.substr(0, maxClipBytes);
  Outgoing clip;
  clip.id = ++nextID_;
  clip.since = now;
  std::size_t offset = 0;
  do {
    const auto piece = bytes.substr(offset, pieceBytes);
    clip.pieces.push_back(toBytes(piece));
    offset += piece.size();
  } while (offset < bytes.size());
  outgoing_.push_back(std::move(clip));
  while (outgoing_.size() > maxOutgoing) outgoing_.pop_front();
  std::vector<StreamMessage::Clipboard> messages;
  appendMessages(outgoing_.back(), messages);
  return messages;
}

std::vector<StreamMessage::Clipboard> ClipboardTransfer::pending(HostTime now) {
  std::erase_if(outgoing_, [now](const Outgoing& clip) {
    return now > clip.since && now - clip.since > resendLifetime;
  });
  std::vector<StreamMessage::Clipboard> messages;
  for (const auto& clip : outgoing_) appendMessages(clip, messages);
  return messages;
}

void ClipboardTransfer::acknowledged(std::uint32_t transfer) {
  std::erase_if(outgoing_, [transfer](const Outgoing& clip) { return clip.id == transfer; });
}

ClipboardTransfer::Received ClipboardTransfer::receive(std::uint32_t transfer, std::uint16_t index,
                                                       std::uint16_t count, ByteView bytes) {
  if (auto done = std::find_if(completed_.begin(), completed_.end(),
                               [&](const auto& entry) { return entry.first == transfer; });
      done != completed_.end()) {
    if (done->second == count) return {StreamMessage::ClipboardAck{transfer}, std::nullopt};
    completed_.erase(done);
  }
  if (count == 0 || count > maxPieces || index >= count || bytes.size() > pieceBytes) return {};
  auto found = incoming_.find(transfer);
  if (found == incoming_.end()) {
    incomingOrder_.push_back(transfer);
    if (incomingOrder_.size() > maxIncoming) {
      incoming_.erase(incomingOrder_.front());
      incomingOrder_.pop_front();
    }
    found = incoming_.emplace(transfer, Incoming{count, {}}).first;
  }
  auto& clip = found->second;
  // Pieces that disagree about the count would leave a gap in the joined text.
  if (clip.count != count) return {};
  clip.pieces[index] = Bytes(bytes.begin(), bytes.end());
  if (clip.pieces.size() < clip.count) return {};

  Bytes joined;
  for (const auto& [i, piece] : clip.pieces) append(joined, piece);
  completed_.emplace_back(transfer, clip.count);
  incoming_.erase(found);
  std::erase(incomingOrder_, transfer);
  while (completed_.size() > completedMemory) completed_.pop_front();
  return {StreamMessage::ClipboardAck{transfer}, utf8::decodeLossy(ByteView(joined))};
}

std::optional<std::uint32_t> ClipboardTransfer::sendingID() const {
  if (outgoing_.empty()) return std::nullopt;
  return outgoing_.back().id;
}

}  // namespace halvorn
