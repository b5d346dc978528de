#pragma once
// Seals and opens one datagram body with ChaCha20-Poly1305, and rejects forged, damaged,
// replayed and very old datagrams. One channel per connection at each end, made from the
// handshake's keys; safe to use from several threads (the lock is held only for the counter
// and window, never across encryption).
//
// Sealed form: counter (8 bytes, big-endian) ‖ ciphertext ‖ tag (16 bytes). The AEAD nonce is
// four zero bytes followed by the counter. Both ends pass `Envelope::sealedHeader` as the
// associated data.

#include <cstdint>
#include <mutex>
#include <optional>

#include "HalvornStream/base/Bytes.h"
#include "HalvornStream/base/Crypto.h"
#include "HalvornStream/security/KeySchedule.h"
#include "HalvornStream/security/ReplayWindow.h"

namespace halvorn {

class SecureChannel {
 public:
  static constexpr std::size_t counterSize = 8;
  // What `seal` adds: the counter and the tag.
  static constexpr std::size_t overhead = counterSize + crypto::tagSize;

  // The client sends with `clientToHost` and receives with `hostToClient`; the host the other
  // way round.
  SecureChannel(const KeySchedule::Keys& keys, bool isClient);
  SecureChannel(const SecureChannel&) = delete;
  SecureChannel& operator=(const SecureChannel&) = delete;

  // The first datagram carries counter 1. Nothing once counter 2^64 - 1 has been used:
  // a counter is never sealed twice.
  std::optional<Bytes> seal(ByteView plaintext, ByteView associated);
  // The plaintext, or nothing for a datagram that is too short, carries counter 0, was
  // already accepted, lies `ReplayWindow::size` or more behind the highest accepted counter,
  // or does not authenticate. A datagram that fails leaves the window as it was. Concurrent
  // opens of the same counter accept it once.
  std::optional<Bytes> open(ByteView sealed, ByteView associated);

  // The same into a caller's buffer, resized to the result and reused from call to call, so
  // that the per-packet path need not allocate. False where the forms above give nothing
  // (`out` then holds nothing meaningful).
  bool sealInto(ByteView plaintext, ByteView associated, Bytes& out);
  bool openInto(ByteView sealed, ByteView associated, Bytes& out);

  // Counter of the last sealed datagram; 0 before the first.
  std::uint64_t sendCounter() const;

 private:
  friend class SecureChannelTestAccess;

  const crypto::Key32 sendKey_;
  const crypto::Key32 receiveKey_;
  mutable std::mutex lock_;
  std::uint64_t sendCounter_ = 0;
  ReplayWindow window_;
};

}  // namespace halvorn
