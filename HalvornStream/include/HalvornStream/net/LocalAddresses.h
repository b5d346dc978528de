#pragma once
// Address classes and the local-network test the host applies before it allows pairing. Pure
// functions of their arguments and of the interface list, which is read afresh for each call
// that needs it (or supplied by the caller).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "HalvornStream/net/IpAddress.h"
#include "HalvornStream/net/NetworkInterfaces.h"

namespace halvorn::LocalAddresses {

// 4 bytes for IPv4 (also for an IPv4-mapped IPv6 text), 16 for IPv6; nothing when unreadable.
std::optional<Bytes> addressBytes(std::string_view text);

bool isLoopback(const IpAddress& address);
bool isLinkLocal(const IpAddress& address);
// 10/8, 172.16/12, 192.168/16, fc00::/7 except the shared fd7a:115c:a1e0::/48.
bool isPrivateRange(const IpAddress& address);
// 100.64/10 and fd7a:115c:a1e0::/48: neither private nor public.
bool isSharedRange(const IpAddress& address);

bool isNearby(std::string_view text);

// Whether a peer at `remote` reaches us over the local network, `local` being our address on
// the connection's path. A peer whose local address is unknown or unreadable never passes,
// loopback included: without it nothing says which path the datagrams took.
bool isNearbyFlow(std::string_view remote, const std::optional<std::string>& local,
                  const InterfaceReader& interfaces = readInterfaceAddresses);

bool isPublic(std::string_view text);

// Whether `remote` lies in the subnet of the interface entry that holds `local`.
bool sharesLocalSubnet(const IpAddress& remote, const IpAddress& local,
                       const InterfaceReader& interfaces = readInterfaceAddresses);

// Up to four distinct global (2000::/3) IPv6 addresses of interfaces that are up and not loopback.
std::vector<std::string> globalIPv6(const InterfaceReader& interfaces = readInterfaceAddresses);

}  // namespace halvorn::LocalAddresses
