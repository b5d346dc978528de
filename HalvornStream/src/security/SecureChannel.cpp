#include "HalvornStream/security/SecureChannel.h"

#include <array>
#include <limits>

namespace halvorn {

namespace {
using Nonce = std::array<std::uint8_t, crypto::nonceSize>;

// Four zero bytes, then the counter bytes as they travel.
Nonce nonceFor(ByteView counterBytes) {
  Nonce nonce{};
  std::copy(counterBytes.begin(), counterBytes.end(),
            nonce.begin() + (crypto::nonceSize - SecureChannel::counterSize));
  return nonce;
}

void writeCounter(std::uint64_t counter, std::uint8_t* out) {
  for (std::size_t i = 0; i < SecureChannel::counterSize; ++i) {
    out[i] = static_cast<std::uint8_t>(counter >> (8 * (SecureChannel::counterSize - 1 - i)));
  }
}

std::uint64_t readCounter(const std::uint8_t* in) {
  std::uint64_t counter = 0;
  for (std::size_t i = 0; i < SecureChannel::counterSize; ++i) counter = (counter << 8) | in[i];
  return counter;
}
}  // namespace

SecureChannel::SecureChannel(const KeySchedule::Keys& keys, bool isClient)
    : sendKey_(isClient ? keys.clientToHost : keys.hostToClient),
      receiveKey_(isClient ? keys.hostToClient : keys.clientToHost) {}

std::optional<Bytes> SecureChannel::seal(ByteView plaintext, ByteView associated) {
  Bytes out;
  if (!sealInto(plaintext, associated, out)) return std::nullopt;
  return out;
}

std::optional<Bytes> SecureChannel::open(ByteView sealed, ByteView associated) {
  Bytes out;
  if (!openInto(sealed, associated, out)) return std::nullopt;
  return out;
}

bool SecureChannel::sealInto(ByteView plaintext, ByteView associated, Bytes& out) {
  std::uint64_t counter = 0;
  {
    std::lock_guard guard(lock_);
    if (sendCounter_ == std::numeric_limits<std::uint64_t>::max()) return false;
    counter = ++sendCounter_;
  }
  out.resize(overhead + plaintext.size());
  writeCounter(counter, out.data());
  const ByteView counterBytes(out.data(), counterSize);
  crypto::sealChaChaPolyInto(sendKey_, nonceFor(counterBytes), associated, plaintext,
                             std::span(out).subspan(counterSize));
  return true;
}

bool SecureChannel::openInto(ByteView sealed, ByteView associated, Bytes& out) {
  if (sealed.size() < overhead) return false;
  const std::uint64_t counter = readCounter(sealed.data());
  if (counter == 0) return false;
  {
    std::lock_guard guard(lock_);
    if (!window_.admits(counter)) return false;
  }
  out.resize(sealed.size() - overhead);
  if (!crypto::openChaChaPolyInto(receiveKey_, nonceFor(sealed.first(counterSize)), associated,
                                  sealed.subspan(counterSize), out)) {
    return false;
  }
  // The window may have moved while we decrypted: another open of this counter may have won,
  // or newer datagrams may have pushed it out. Recording checks again, under the same lock.
  std::lock_guard guard(lock_);
  return window_.record(counter);
}

std::uint64_t SecureChannel::sendCounter() const {
  std::lock_guard guard(lock_);
  return sendCounter_;
}

}  // namespace halvorn
