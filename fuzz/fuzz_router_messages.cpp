// NAT-PMP and PCP answers as any router (or anyone on the path) may send them: whatever parses
// keeps its promises, and a PCP answer is only taken for the request it answers.
#include <cstdint>
#include <cstdlib>

#include "HalvornHostKit/internet/RouterMessages.h"
#include "HalvornHostKit/internet/UpnpIgd.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvorn;
  const ByteView reply(data, size);
  if (auto address = RouterMessages::parseNatPmpAddressReply(reply)) {
    if (size < RouterMessages::natPmpAddressReplySize || address->size() > 15) std::abort();
  }
  if (RouterMessages::parseNatPmpMapReply(reply) && size < RouterMessages::natPmpMapReplySize) std::abort();
  RouterMessages::Nonce nonce{};
  if (size >= 36) std::copy(data + 24, data + 36, nonce.begin());
  const std::uint16_t internal = size >= 42 ? static_cast<std::uint16_t>((data[40] << 8) | data[41]) : 5960;
  if (auto granted = RouterMessages::parsePcpMapReply(reply, nonce, internal)) {
    if (size < RouterMessages::pcpSize || granted->externalAddress.size() > 15) std::abort();
    RouterMessages::Nonce other = nonce;
    other[0] ^= 1;
    if (RouterMessages::parsePcpMapReply(reply, other, internal)) std::abort();
  }
  // The same bytes as an SSDP reply and as a description or SOAP answer.
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& location : UpnpIgd::locations(text, "192.168.1.1")) {
    if (location.size() < 7) std::abort();
  }
  if (auto gateway = UpnpIgd::gatewayFrom(text, "http://192.168.1.1:5000/root.xml")) {
    if (gateway->control.rfind("http", 0) != 0 && gateway->control.rfind("HTTP", 0) != 0) std::abort();
  }
  (void)UpnpIgd::value(text, "NewExternalIPAddress");
  return 0;
}
