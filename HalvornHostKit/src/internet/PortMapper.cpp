#include "HalvornHostKit/internet/PortMapper.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "HalvornHostKit/internet/RouterMessages.h"
#include "HalvornHostKit/internet/UpnpIgd.h"
#include "HalvornStream/base/Crypto.h"

namespace halvorn {
namespace {

constexpr std::size_t maximumGlobalIPv6 = 4;
constexpr std::size_t minimumAnswer = 4;

bool isGlobalIPv6(const IpAddress& address) { return !address.isV4() && (address[0] & 0xE0) == 0x20; }

std::string withoutZone(std::string text) {
  if (auto percent = text.find('%'); percent != std::string::npos) text.resize(percent);
  return text;
}

}  // namespace

std::string_view methodName(PortMapper::Mapping::Method method) {
  switch (method) {
    case PortMapper::Mapping::Method::natPMP:
      return "NAT-PMP";
    case PortMapper::Mapping::Method::pcp:
      return "PCP";
    case PortMapper::Mapping::Method::upnp:
      return "UPnP";
  }
  return "";
}

bool isPublicIPv4(std::string_view text) {
  std::vector<int> numbers;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find('.', start);
    if (end == std::string_view::npos) end = text.size();
    const auto piece = text.substr(start, end - start);
    start = end + 1;
    if (piece.empty() || piece.size() > 3) continue;
    int value = 0;
    bool digits = true;
    for (char c : piece) {
      if (c < '0' || c > '9') digits = false;
      value = value * 10 + (c - '0');
    }
    if (digits && value <= 255) numbers.push_back(value);
  }
  if (numbers.size() != 4) return false;
  const int a = numbers[0], b = numbers[1];
  if (a == 0 || a == 10 || a == 127 || a >= 224) return false;
  if (a == 100 && b >= 64 && b <= 127) return false;
  if (a == 169 && b == 254) return false;
  if (a == 172 && b >= 16 && b <= 31) return false;
  if (a == 192 && b == 168) return false;
  return true;
}

PortMapper::PortMapper(std::uint16_t internalPort, Options options, const Clock& clock)
    : internalPort_(internalPort), options_(std::move(options)), clock_(clock) {
  crypto::fillRandom(pcpNonce_);
  if (options_.upnp) upnp_ = std::make_unique<UpnpIgd>(options_.ssdpAddress, options_.ssdpPort);
}

PortMapper::~PortMapper() = default;

std::optional<PortMapper::Network> PortMapper::currentNetwork() {
  return networkFrom(readDefaultIpv4Route(), readInterfaceAddresses());
}

std::optional<PortMapper::Network> PortMapper::networkFrom(const std::optional<DefaultRoute>& route,
                                                           const std::optional<InterfaceList>& interfaces) {
  if (!route || !interfaces) return std::nullopt;
  Network network{route->interface, {}, route->gateway.toString(), {}};
  for (const auto& entry : *interfaces) {
    if (entry.name != route->interface || !(entry.flags & IFF_UP) || !entry.address) continue;
    if (entry.address->isV4()) {
      if (network.localIPv4.empty()) network.localIPv4 = entry.address->toString();
    } else if (isGlobalIPv6(*entry.address) && network.globalIPv6.size() < maximumGlobalIPv6) {
      network.globalIPv6.push_back(withoutZone(entry.address->toString()));
    }
  }
  if (network.localIPv4.empty()) return std::nullopt;
  return network;
}

std::optional<Bytes> PortMapper::udpExchange(ByteView request, const std::string& gateway, std::uint16_t port,
                                             std::size_t minimumLength) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  if (::inet_pton(AF_INET, gateway.c_str(), &to.sin_addr) != 1) return std::nullopt;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  // Connected, so only the gateway's own address and port are received.
  std::optional<Bytes> result;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
    for (double wait : waits) {
      const auto micros = static_cast<long>(wait * 1e6);
      timeval timeout{micros / 1'000'000, static_cast<suseconds_t>(micros % 1'000'000)};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      if (::send(fd, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) break;
      Bytes buffer(receiveLimit);
      const auto received = ::recv(fd, buffer.data(), buffer.size(), 0);
      if (received < static_cast<ssize_t>(minimumAnswer)) continue;
      if (static_cast<std::size_t>(received) < minimumLength) break;
      buffer.resize(static_cast<std::size_t>(received));
      result = std::move(buffer);
      break;
    }
  }
  ::close(fd);
  return result;
}

std::uint16_t PortMapper::suggestedPort(std::uint32_t lifetime) const {
  if (lifetime == 0) return 0;
  return mapping_ ? mapping_->externalPort : internalPort_;
}

std::optional<PortMapper::Mapping> PortMapper::mapNatPmp(const Network& network, std::uint32_t lifetime) {
  auto addressReply = udpExchange(RouterMessages::natPmpAddressRequest(), network.gateway,
                                  options_.gatewayPort, RouterMessages::natPmpAddressReplySize);
  auto external = addressReply ? RouterMessages::parseNatPmpAddressReply(*addressReply) : std::nullopt;
  if (!external) return std::nullopt;
  auto mapReply =
      udpExchange(RouterMessages::natPmpMapRequest(internalPort_, suggestedPort(lifetime), lifetime),
                  network.gateway, options_.gatewayPort, RouterMessages::natPmpMapReplySize);
  auto granted = mapReply ? RouterMessages::parseNatPmpMapReply(*mapReply) : std::nullopt;
  if (!granted) return std::nullopt;
  return Mapping{Mapping::Method::natPMP, *external, granted->externalPort, granted->lifetime, {}, {}, now()};
}

std::optional<PortMapper::Mapping> PortMapper::mapPcp(const Network& network, std::uint32_t lifetime) {
  in_addr client{};
  if (::inet_pton(AF_INET, network.localIPv4.c_str(), &client) != 1) return std::nullopt;
  auto request = RouterMessages::pcpMapRequest(ByteView(reinterpret_cast<const std::uint8_t*>(&client), 4),
                                               pcpNonce_, internalPort_, suggestedPort(lifetime), lifetime);
  auto reply = udpExchange(*request, network.gateway, options_.gatewayPort, RouterMessages::pcpSize);
  auto granted = reply ? RouterMessages::parsePcpMapReply(*reply, pcpNonce_, internalPort_) : std::nullopt;
  if (!granted) return std::nullopt;
  return Mapping{Mapping::Method::pcp,
                 granted->externalAddress,
                 granted->externalPort,
                 granted->lifetime,
                 {},
                 {},
                 now()};
}

std::optional<PortMapper::Mapping> PortMapper::mapUpnp(const Network& network, std::uint32_t lifetime) {
  if (!upnp_) return std::nullopt;
  const std::uint16_t first = mapping_ ? mapping_->externalPort : internalPort_;
  auto granted = upnp_->map(network.localIPv4, internalPort_, first, lifetime);
  if (!granted) return std::nullopt;
  return Mapping{Mapping::Method::upnp,
                 granted->externalAddress,
                 granted->externalPort,
                 lifetime,
                 granted->control,
                 granted->service,
                 now()};
}

std::optional<PortMapper::Mapping> PortMapper::map(const Network& network, std::uint32_t lifetime) {
  using Method = Mapping::Method;
  const auto old = mapping_;
  std::vector<Method> order{Method::natPMP, Method::pcp, Method::upnp};
  if (old) {
    std::erase(order, old->method);
    order.insert(order.begin(), old->method);
  }
  for (auto method : order) {
    std::optional<Mapping> made;
    switch (method) {
      case Method::natPMP:
        made = mapNatPmp(network, lifetime);
        break;
      case Method::pcp:
        made = mapPcp(network, lifetime);
        break;
      case Method::upnp:
        made = mapUpnp(network, lifetime);
        break;
    }
    if (made) {
      mapping_ = made;
      return made;
    }
  }
  const bool unexpired = old && old->obtained + secondsToHostTime(old->lifetime) > now();
  if (!unexpired) mapping_.reset();
  return std::nullopt;
}

void PortMapper::removeMapping(const std::optional<Network>& network) {
  if (!mapping_) return;
  const auto held = *mapping_;
  mapping_.reset();
  switch (held.method) {
    case Mapping::Method::natPMP:
      if (network) {
        auto addressReply = udpExchange(RouterMessages::natPmpAddressRequest(), network->gateway,
                                        options_.gatewayPort, RouterMessages::natPmpAddressReplySize);
        if (addressReply && RouterMessages::parseNatPmpAddressReply(*addressReply)) {
          udpExchange(RouterMessages::natPmpMapRequest(internalPort_, 0, 0), network->gateway,
                      options_.gatewayPort, RouterMessages::natPmpMapReplySize);
        }
      }
      break;
    case Mapping::Method::pcp:
      if (network) {
        in_addr client{};
        if (::inet_pton(AF_INET, network->localIPv4.c_str(), &client) == 1) {
          auto request = RouterMessages::pcpMapRequest(
              ByteView(reinterpret_cast<const std::uint8_t*>(&client), 4), pcpNonce_, internalPort_, 0, 0);
          udpExchange(*request, network->gateway, options_.gatewayPort, RouterMessages::pcpSize);
        }
      }
      break;
    case Mapping::Method::upnp:
      if (upnp_ && !held.control.empty() && !held.service.empty()) {
        upnp_->remove(held.control, held.service, held.externalPort);
      }
      break;
  }
}

std::string portMapperProbe(std::uint16_t port, PortMapper::Options options) {
  auto network = PortMapper::currentNetwork();
  if (!network) return "No network (no default route)";
  std::string out = "Interface " + network->interface + ", address " + network->localIPv4 + ", router " +
                    network->gateway + "\nPublic IPv6: ";
  if (network->globalIPv6.empty()) out += "none";
  for (std::size_t i = 0; i < network->globalIPv6.size(); ++i)
    out += (i ? ", " : "") + network->globalIPv6[i];
  PortMapper mapper(port, std::move(options));
  auto mapping = mapper.map(*network, 120);
  if (!mapping) return out + "\nThe router opened no port (NAT-PMP, PCP and UPnP didn't answer or refused)";
  out += "\n" + std::string(methodName(mapping->method)) + ": " + mapping->externalAddress + ":" +
         std::to_string(mapping->externalPort) + " for " + std::to_string(mapping->lifetime) + " s";
  if (!isPublicIPv4(mapping->externalAddress)) out += " (not public: another NAT in front)";
  mapper.removeMapping(network);
  return out + "\nMapping removed";
}

}  // namespace halvorn
