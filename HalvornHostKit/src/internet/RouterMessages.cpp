#include "HalvornHostKit/internet/RouterMessages.h"

#include <algorithm>

#include "HalvornStream/base/ByteWriter.h"

namespace halvorn::RouterMessages {
namespace {

constexpr std::uint8_t natPmpVersion = 0;
constexpr std::uint8_t pcpVersion = 2;
constexpr std::uint8_t opcodeUdpMap = 1;
constexpr std::uint8_t responseBit = 0x80;
constexpr std::uint8_t udpProtocol = 17;

std::uint16_t be16(ByteView b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}
std::uint32_t be32(ByteView b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) |
         b[at + 3];
}
std::string dotted(ByteView b, std::size_t at) {
  return std::to_string(b[at]) + "." + std::to_string(b[at + 1]) + "." + std::to_string(b[at + 2]) + "." +
         std::to_string(b[at + 3]);
}
void ipv4Mapped(ByteWriter& writer, ByteView address) {
  for (int i = 0; i < 10; ++i) writer.u8(0);
  writer.u8(0xFF).u8(0xFF);
  writer.bytes(address);
}

}  // namespace

Bytes natPmpAddressRequest() { return Bytes{natPmpVersion, 0}; }

std::optional<std::string> parseNatPmpAddressReply(ByteView reply) {
  if (reply.size() < natPmpAddressReplySize || reply[0] != natPmpVersion || reply[1] != responseBit ||
      be16(reply, 2) != 0) {
    return std::nullopt;
  }
  return dotted(reply, 8);
}

Bytes natPmpMapRequest(std::uint16_t internalPort, std::uint16_t suggestedPort, std::uint32_t lifetime) {
  ByteWriter writer;
  writer.u8(natPmpVersion).u8(opcodeUdpMap).u16(0).u16(internalPort).u16(suggestedPort).u32(lifetime);
  return writer.take();
}

std::optional<Granted> parseNatPmpMapReply(ByteView reply) {
  if (reply.size() < natPmpMapReplySize || reply[0] != natPmpVersion ||
      reply[1] != (responseBit | opcodeUdpMap) || be16(reply, 2) != 0) {
    return std::nullopt;
  }
  return Granted{{}, be16(reply, 10), be32(reply, 12)};
}

std::optional<Bytes> pcpMapRequest(ByteView client, const Nonce& nonce, std::uint16_t internalPort,
                                   std::uint16_t suggestedPort, std::uint32_t lifetime) {
  if (client.size() != 4) return std::nullopt;
  ByteWriter writer(pcpSize);
  writer.u8(pcpVersion).u8(opcodeUdpMap).u16(0).u32(lifetime);
  ipv4Mapped(writer, client);
  writer.bytes(ByteView(nonce.data(), nonce.size()));
  writer.u8(udpProtocol).u8(0).u16(0);
  writer.u16(internalPort).u16(suggestedPort);
  const std::uint8_t any[4] = {0, 0, 0, 0};
  ipv4Mapped(writer, ByteView(any, 4));
  return writer.take();
}

std::optional<Granted> parsePcpMapReply(ByteView reply, const Nonce& nonce, std::uint16_t internalPort) {
  if (reply.size() < pcpSize || reply[0] != pcpVersion || reply[1] != (responseBit | opcodeUdpMap) ||
      reply[3] != 0) {
    return std::nullopt;
  }
  if (!std::equal(nonce.begin(), nonce.end(), reply.begin() + 24)) return std::nullopt;
  // A router may answer another client's mapping, or an older one of ours, with this nonce's
  // neighbours: what it maps must be what we asked for.
  if (reply[36] != udpProtocol || be16(reply, 40) != internalPort) return std::nullopt;
  static constexpr std::uint8_t mappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (!std::equal(std::begin(mappedPrefix), std::end(mappedPrefix), reply.begin() + 44)) return std::nullopt;
  return Granted{dotted(reply, 56), be16(reply, 42), be32(reply, 4)};
}

}  // namespace halvorn::RouterMessages
