// Opening arbitrary bytes on a fixed channel: never a crash, and nothing forged opens. The
// same bytes, read as a run of counters, are also sealed properly and opened in that order on
// a fresh channel, whose answers must match a plain model of the replay rule.
#include <cstdint>
#include <cstdlib>
#include <set>

#include "HalvornStream/base/ByteReader.h"
#include "HalvornStream/security/SecureChannel.h"
#include "HalvornStream/wire/Envelope.h"

namespace {
using namespace halvorn;

KeySchedule::Keys fixedKeys() {
  KeySchedule::Keys keys;
  keys.clientToHost.fill(0x77);
  keys.hostToClient.fill(0x88);
  return keys;
}

SecureChannel& fixedChannel() {
  static SecureChannel* const host = new SecureChannel(fixedKeys(), false);
  return *host;
}

Bytes sealedWithCounter(std::uint64_t counter) {
  Bytes out;
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(counter >> shift));
  Bytes nonce(4, 0);
  append(nonce, out);
  append(out, crypto::sealChaChaPoly(fixedKeys().clientToHost, nonce, Envelope::sealedHeader, out));
  return out;
}

// Each counter once, never 0, never 4096 or more behind the highest accepted one.
struct ReplayModel {
  std::set<std::uint64_t> accepted;
  bool accepts(std::uint64_t c) const {
    if (c == 0) return false;
    if (accepted.empty() || c > *accepted.rbegin()) return true;
    return *accepted.rbegin() - c < ReplayWindow::size && !accepted.count(c);
  }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView input(data, size);
  // Without the key no input can authenticate; an opened datagram means the checks broke.
  if (fixedChannel().open(input, Envelope::sealedHeader)) std::abort();

  // Counters as 16-bit steps from a 64-bit start, so that runs stay mostly within a window.
  ByteReader reader(input);
  auto counter = reader.u64();
  if (!counter) return 0;
  SecureChannel host(fixedKeys(), false);
  ReplayModel model;
  std::uint64_t c = *counter;
  for (int steps = 0; steps < 512; ++steps) {
    const bool expected = model.accepts(c);
    const Bytes sealed = sealedWithCounter(c);
    const auto opened = host.open(sealed, Envelope::sealedHeader);
    if (opened.has_value() != expected) std::abort();
    if (opened && *opened != Bytes(sealed.begin(), sealed.begin() + SecureChannel::counterSize)) std::abort();
    if (expected) model.accepted.insert(c);
    auto step = reader.i16();
    if (!step) break;
    c += static_cast<std::uint64_t>(static_cast<std::int64_t>(*step) * 4);
  }
  return 0;
}
