#pragma once
// Asks the home router to forward one external UDP port to the host's listening port: NAT-PMP,
// then PCP, then UPnP IGD (the method that worked last time first), keeps the mapping it got
// and removes it on request. Every operation blocks the calling thread for bounded times; one
// caller at a time (the internet access service's queue).

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "HalvornStream/base/Bytes.h"
#include "HalvornStream/base/HostClock.h"
#include "HalvornStream/net/NetworkInterfaces.h"
#include "HalvornStream/net/RouteTable.h"

namespace halvorn {

class UpnpIgd;

// Where the router is asked. Tests point these at their own responders.
struct PortMapperOptions {
  std::uint16_t gatewayPort = 5351;
  std::string ssdpAddress = "239.255.255.250";
  std::uint16_t ssdpPort = 1900;
  bool upnp = true;
};

class PortMapper {
 public:
  struct Network {
    std::string interface;                // of the IPv4 default route
    std::string localIPv4;                // the interface's first IPv4 address
    std::string gateway;                  // the default route's gateway
    std::vector<std::string> globalIPv6;  // 2000::/3 on that interface, no zone, at most 4
    bool operator==(const Network&) const = default;
  };

  struct Mapping {
    enum class Method { natPMP, pcp, upnp };
    Method method = Method::natPMP;
    std::string externalAddress;
    std::uint16_t externalPort = 0;
    std::uint32_t lifetime = 0;  // seconds granted (for UPnP: requested)
    std::string control;         // UPnP control URL; empty otherwise
    std::string service;         // UPnP service type; empty otherwise
    HostTime obtained = 0;
    bool operator==(const Mapping&) const = default;
  };

  using Options = PortMapperOptions;

  static constexpr std::size_t receiveLimit = 1100;
  static constexpr std::array<double, 3> waits = {0.25, 0.5, 1.0};

  PortMapper(std::uint16_t internalPort, Options options = {}, const Clock& clock = SystemClock::shared());
  virtual ~PortMapper();
  PortMapper(const PortMapper&) = delete;
  PortMapper& operator=(const PortMapper&) = delete;

  // The network of the IPv4 default route, from the parsed route table and the interface list.
  static std::optional<Network> currentNetwork();
  static std::optional<Network> networkFrom(const std::optional<DefaultRoute>& route,
                                            const std::optional<InterfaceList>& interfaces);

  // A new mapping for `lifetime` seconds, or nothing; when every method fails an earlier
  // mapping is kept while it has not expired.
  virtual std::optional<Mapping> map(const Network& network, std::uint32_t lifetime);
  // Drops the mapping held and tells the router (on `network` when given; UPnP needs none).
  virtual void removeMapping(const std::optional<Network>& network);
  virtual std::optional<Mapping> mapping() const { return mapping_; }

  std::uint16_t internalPort() const { return internalPort_; }
  const std::array<std::uint8_t, 12>& pcpNonce() const { return pcpNonce_; }

  // One request to gateway:port, up to three tries with the waits above; the reply when it has
  // at least `minimumLength` bytes; nothing at once for a shorter reply of 4 bytes or more.
  static std::optional<Bytes> udpExchange(ByteView request, const std::string& gateway, std::uint16_t port,
                                          std::size_t minimumLength);

 protected:
  HostTime now() const { return clock_.now(); }

 private:
  std::optional<Mapping> mapNatPmp(const Network& network, std::uint32_t lifetime);
  std::optional<Mapping> mapPcp(const Network& network, std::uint32_t lifetime);
  std::optional<Mapping> mapUpnp(const Network& network, std::uint32_t lifetime);
  std::uint16_t suggestedPort(std::uint32_t lifetime) const;

  const std::uint16_t internalPort_;
  const Options options_;
  const Clock& clock_;
  std::optional<Mapping> mapping_;
  std::array<std::uint8_t, 12> pcpNonce_{};
  std::unique_ptr<UpnpIgd> upnp_;
};

// "NAT-PMP", "PCP" or "UPnP", as logs show it.
std::string_view methodName(PortMapper::Mapping::Method method);

// A dotted IPv4 text that is public unicast: four numbers 0-255 outside 0/8, 10/8, 127/8,
// 100.64/10, 169.254/16, 172.16/12, 192.168/16, and below 224.
bool isPublicIPv4(std::string_view text);

// Builds the diagnostic report of the current network and a trial mapping.
std::string portMapperProbe(std::uint16_t port, PortMapper::Options options = {});

}  // namespace halvorn
