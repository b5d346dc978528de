#pragma once
// Clipboard text in either direction: each clip goes out as a burst of `clipboard` pieces,
// repeated until the other end acknowledges it, and incoming pieces are put back together in
// any order. A value its owner keeps on its own queue; it sends nothing itself, it returns the
// messages to send.

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "HalvornStream/base/HostClock.h"
#include "HalvornStream/wire/StreamMessage.h"

namespace halvorn {

class ClipboardTransfer {
 public:
  static constexpr std::size_t maxClipBytes = 262'144;
  static constexpr std::size_t pieceBytes = 1000;
  // 262,144 bytes take 263 pieces; a count above that is no clip of ours.
  static constexpr std::size_t maxPieces = 263;
  static constexpr std::size_t maxOutgoing = 4;
  static constexpr std::size_t maxIncoming = 4;
  static constexpr std::size_t completedMemory = 32;
  static constexpr HostTime resendLifetime = 10 * nanosecondsPerSecond;

  struct Received {
    std::optional<StreamMessage::ClipboardAck> ack;
    std::optional<std::string> text;
  };

  // The first id handed out is one above a random value in 1 to 0x7FFFFFFF.
  ClipboardTransfer();
  explicit ClipboardTransfer(std::uint32_t lastID) : nextID_(lastID) {}

  // The text's first `maxClipBytes` bytes (the cut may fall inside a character) as pieces; an
  // empty text is one empty piece. Keeps the newest `maxOutgoing` clips for resending.
  std::vector<StreamMessage::Clipboard> send(std::string_view text, HostTime now);
  // Every clip not yet acknowledged and younger than `resendLifetime`, oldest first, in full.
  std::vector<StreamMessage::Clipboard> pending(HostTime now);
  void acknowledged(std::uint32_t transfer);

  // One received piece. Gives the ack to send when the clip is complete (again, for a piece of
  // a clip already delivered) and the text once, invalid UTF-8 replaced by U+FFFD.
  Received receive(std::uint32_t transfer, std::uint16_t index, std::uint16_t count, ByteView bytes);

  std::optional<std::uint32_t> sendingID() const;

 private:
  struct Outgoing {
    std::uint32_t id = 0;
    std::vector<Bytes> pieces;
    HostTime since = 0;
  };
  struct Incoming {
    std::uint16_t count = 0;  // from the clip's first piece
    std::map<std::uint16_t, Bytes> pieces;
  };

  static void appendMessages(const Outgoing& clip, std::vector<StreamMessage::Clipboard>& to);

  std::deque<Outgoing> outgoing_;
  std::uint32_t nextID_ = 0;
  std::map<std::uint32_t, Incoming> incoming_;
  std::deque<std::uint32_t> incomingOrder_;
  // (id, piece count): a piece of another count under a delivered id is another clip.
  std::deque<std::pair<std::uint32_t, std::uint16_t>> completed_;
};

}  // namespace halvorn
