// Card JSON, endpoint texts and sealed cards as a synced folder may hold them: whatever decodes
// re-encodes to the same card, and sealed bytes open only when they are what was sealed.
#include <cstdint>
#include <cstdlib>

#include "HalvornStream/net/Rendezvous.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvorn;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static const auto host = DeviceIdentity::generate();
  static const auto device = DeviceIdentity::generate();
  static const auto hostKey = host.publicKey();
  static const auto deviceKey = device.publicKey();
  if (auto card = Rendezvous::decodeJson(text)) {
    auto again = Rendezvous::decodeJson(Rendezvous::encodeJson(*card));
    if (!again || again->addresses != card->addresses || again->punch != card->punch) std::abort();
    // Sealed by the host, the card opens for the device as it was.
    auto sealed = Rendezvous::seal(*card, host, crypto::view(deviceKey), crypto::view(hostKey),
                                   crypto::view(deviceKey));
    if (!sealed) std::abort();
    auto opened = Rendezvous::open(*sealed, device, crypto::view(hostKey), crypto::view(hostKey),
                                   crypto::view(deviceKey));
    if (!opened || opened->addresses != card->addresses || opened->punch != card->punch) std::abort();
  }
  if (auto endpoint = Rendezvous::hostPort(text)) {
    if (text.front() == '[' && Rendezvous::address(endpoint->host, endpoint->port).size() > text.size())
      std::abort();
  }
  if (Rendezvous::open(ByteView(data, size), host, crypto::view(deviceKey), crypto::view(hostKey),
                       crypto::view(deviceKey))) {
    std::abort();  // random bytes never carry a valid tag under a fresh key
  }
  return 0;
}
