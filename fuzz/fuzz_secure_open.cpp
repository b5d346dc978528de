// Opening arbitrary bytes on a fixed channel: never a crash, and nothing forged opens.
#include <cstdint>
#include <cstdlib>

#include "HalvornStream/SecureChannel.h"

namespace {
const halvorn::Bytes sealedHeader = {0x5A, 0x45, 0x02, 0x30};

halvorn::SecureChannel& channel() {
  static halvorn::SecureChannel* const host = [] {
    halvorn::KeySchedule::Keys keys;
    keys.clientToHost.fill(0x77);
    keys.hostToClient.fill(0x88);
    return new halvorn::SecureChannel(keys, false);
  }();
  return *host;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Without the key no input can authenticate; an opened datagram means the checks broke.
  if (channel().open(halvorn::ByteView(data, size), sealedHeader)) std::abort();
  return 0;
}
