// labels: threaded
// NAT-PMP and PCP against a scripted gateway on loopback: the order of methods, what each
// request suggests, which replies count, and how a held mapping outlives a failed renewal.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "HalvornHostKit/internet/PortMapper.h"
#include "HalvornHostKit/internet/RouterMessages.h"

namespace halvorn {
namespace {

using Method = PortMapper::Mapping::Method;

Bytes natPmpAddressReply(std::uint16_t result, std::array<std::uint8_t, 4> address = {198, 51, 100, 1}) {
  return Bytes{0,
               0x80,
               static_cast<std::uint8_t>(result >> 8),
               static_cast<std::uint8_t>(result),
               0,
               0,
               0,
               1,
               address[0],
               address[1],
               address[2],
               address[3]};
}
Bytes natPmpMapReply(std::uint16_t port, std::uint32_t lifetime) {
  return Bytes{0,
               0x81,
               0,
               0,
               0,
               0,
               0,
               1,
               0x17,
               0x48,
               static_cast<std::uint8_t>(port >> 8),
               static_cast<std::uint8_t>(port),
               static_cast<std::uint8_t>(lifetime >> 24),
               static_cast<std::uint8_t>(lifetime >> 16),
               static_cast<std::uint8_t>(lifetime >> 8),
               static_cast<std::uint8_t>(lifetime)};
}
// The router's answer to a PCP MAP request: granting `port` on 203.0.113.5 for `lifetime`.
Bytes pcpReply(ByteView request, std::uint16_t port, std::uint32_t lifetime, std::uint8_t result = 0) {
  Bytes reply(request.begin(), request.end());
  reply[1] = 0x81;
  reply[3] = result;
  for (int i = 0; i < 4; ++i) reply[4 + i] = static_cast<std::uint8_t>(lifetime >> (24 - 8 * i));
  reply[42] = static_cast<std::uint8_t>(port >> 8);
  reply[43] = static_cast<std::uint8_t>(port);
  const std::uint8_t assigned[4] = {203, 0, 113, 5};
  std::copy(assigned, assigned + 4, reply.begin() + 56);
  return reply;
}

std::uint16_t be16(const Bytes& b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}
std::uint32_t be32(const Bytes& b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) |
         b[at + 3];
}

// A gateway on loopback that answers each request with `reply(request)`, or stays silent.
class ScriptedGateway {
 public:
  using Reply = std::function<std::optional<Bytes>(const Bytes& request)>;
  explicit ScriptedGateway(Reply reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    timeval wait{0, 50'000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    thread_ = std::thread([this] {
      std::uint8_t buffer[1500];
      while (!done_) {
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        const auto n =
            ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n <= 0) continue;
        Bytes request(buffer, buffer + n);
        std::optional<Bytes> answer;
        {
          std::lock_guard lock(mutex_);
          requests_.push_back(request);
          answer = reply_(request);
        }
        if (answer)
          ::sendto(fd_, answer->data(), answer->size(), 0, reinterpret_cast<sockaddr*>(&from), fromLength);
      }
    });
  }
  ~ScriptedGateway() {
    done_ = true;
    thread_.join();
    ::close(fd_);
  }
  void setReply(Reply reply) {
    std::lock_guard lock(mutex_);
    reply_ = std::move(reply);
  }
  std::vector<Bytes> takeRequests() {
    std::lock_guard lock(mutex_);
    return std::exchange(requests_, {});
  }
  PortMapper::Options options() const { return {port_, "127.0.0.1", 9, false}; }

 private:
  std::mutex mutex_;
  Reply reply_;
  std::vector<Bytes> requests_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

const PortMapper::Network network{"lo", "127.0.0.1", "127.0.0.1", {}};

// A NAT-PMP router that grants what is suggested for the lifetime asked.
std::optional<Bytes> natPmpRouter(const Bytes& request) {
  if (request.size() == 2) return natPmpAddressReply(0);
  if (request.size() == 12) return natPmpMapReply(be16(request, 6) ? be16(request, 6) : 1, be32(request, 8));
  return Bytes{2, 0x81, 0, 1};  // PCP: unsupported version
}
// A router that speaks only PCP: NAT-PMP gets "unsupported opcode".
std::optional<Bytes> pcpRouter(const Bytes& request) {
  if (request.size() == 2) return natPmpAddressReply(5);
  if (request.size() == 60)
    return pcpReply(request, be16(request, 42) ? be16(request, 42) : 5960, be32(request, 4));
  return std::nullopt;
}
// Refuses everything at once.
std::optional<Bytes> refusingRouter(const Bytes& request) {
  if (request.size() == 60) return pcpReply(request, 0, 0, 2);
  return natPmpAddressReply(2);
}

TEST(PortMapperMethods, NatPmpMapsWithTheInternalPortSuggested) {
  ScriptedGateway gateway(natPmpRouter);
  ManualClock clock;
  PortMapper mapper(5960, gateway.options(), clock);
  auto mapping = mapper.map(network, 3600);
  ASSERT_TRUE(mapping);
  EXPECT_EQ(*mapping, (PortMapper::Mapping{Method::natPMP, "198.51.100.1", 5960, 3600, {}, {}, clock.now()}));
  EXPECT_EQ(mapper.mapping(), mapping);
  auto requests = gateway.takeRequests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0], (Bytes{0, 0}));
  EXPECT_EQ(requests[1], RouterMessages::natPmpMapRequest(5960, 5960, 3600));

  // Removal: the address request, then lifetime 0 and suggested port 0.
  mapper.removeMapping(network);
  EXPECT_FALSE(mapper.mapping());
  requests = gateway.takeRequests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1], RouterMessages::natPmpMapRequest(5960, 0, 0));
}

TEST(PortMapperMethods, ANatPmpErrorMovesOnToPcpWhichRenewsWithItsPortAndNonce) {
  ScriptedGateway gateway(pcpRouter);
  ManualClock clock;
  PortMapper mapper(5960, gateway.options(), clock);
  auto mapping = mapper.map(network, 3600);
  ASSERT_TRUE(mapping);
  EXPECT_EQ(mapping->method, Method::pcp);
  EXPECT_EQ(mapping->externalAddress, "203.0.113.5");
  // Result code 5 on the address request: no mapping request, then one PCP request.
  auto requests = gateway.takeRequests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].size(), 2u);
  const auto& pcp = requests[1];
  ASSERT_EQ(pcp.size(), 60u);
  EXPECT_EQ(pcp[0], 2);
  EXPECT_EQ(pcp[1], 1);
  EXPECT_EQ(be32(pcp, 4), 3600u);
  EXPECT_EQ(Bytes(pcp.begin() + 8, pcp.begin() + 24),
            (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 127, 0, 0, 1}));
  EXPECT_TRUE(std::equal(mapper.pcpNonce().begin(), mapper.pcpNonce().end(), pcp.begin() + 24));
  EXPECT_EQ(pcp[36], 17);
  EXPECT_EQ(be16(pcp, 40), 5960);
  EXPECT_EQ(be16(pcp, 42), 5960);

  // The router moved the mapping to 6001; renewal asks PCP first and suggests 6001.
  gateway.setReply([](const Bytes& request) -> std::optional<Bytes> {
    if (request.size() == 60)
      return pcpReply(request, be16(request, 42) == 5960 ? 6001 : be16(request, 42), 3600);
    return natPmpAddressReply(5);
  });
  mapper.map(network, 3600);
  gateway.takeRequests();
  mapper.map(network, 3600);
  requests = gateway.takeRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(be16(requests[0], 42), 6001);
  EXPECT_EQ(mapper.mapping()->externalPort, 6001);

  // Removal: PCP with lifetime 0, suggested port 0, the same nonce.
  mapper.removeMapping(network);
  requests = gateway.takeRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(be32(requests[0], 4), 0u);
  EXPECT_EQ(be16(requests[0], 42), 0);
  EXPECT_TRUE(std::equal(mapper.pcpNonce().begin(), mapper.pcpNonce().end(), requests[0].begin() + 24));
}

TEST(PortMapperMethods, ShortErrorRepliesEndAnExchangeAtOnce) {
  // A NAT-PMP router answering PCP with a 16-byte error: shorter than 60, so no retries.
  ScriptedGateway gateway([](const Bytes& request) -> std::optional<Bytes> {
    if (request.size() == 2) return natPmpAddressReply(2);
    return Bytes{0, 0x81, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  });
  PortMapper mapper(5960, gateway.options());
  EXPECT_FALSE(mapper.map(network, 3600));
  EXPECT_EQ(gateway.takeRequests().size(), 2u);
}

TEST(PortMapperMethods, PcpAnswersForAnotherRequestAreRefused) {
  struct Case {
    const char* name;
    std::function<void(Bytes&)> alter;
  };
  const Case cases[] = {
      {"nonce", [](Bytes& r) { r[30] ^= 1; }},
      {"internal port", [](Bytes& r) { r[41] ^= 1; }},
      {"protocol", [](Bytes& r) { r[36] = 6; }},
      {"assigned address not IPv4-mapped", [](Bytes& r) { r[44] = 0x20; }},
      {"result code", [](Bytes& r) { r[3] = 8; }},
      {"opcode", [](Bytes& r) { r[1] = 0x82; }},
  };
  for (const auto& c : cases) {
    ScriptedGateway gateway([&](const Bytes& request) -> std::optional<Bytes> {
      if (request.size() == 2) return natPmpAddressReply(5);
      auto reply = pcpReply(request, 5960, 3600);
      c.alter(reply);
      return reply;
    });
    PortMapper mapper(5960, gateway.options());
    EXPECT_FALSE(mapper.map(network, 3600)) << c.name;
  }
}

TEST(PortMapperMethods, AHeldMappingOutlivesAFailedRenewalUntilItExpires) {
  for (const auto& [age, kept] : {std::pair{3000.0, true}, std::pair{3700.0, false}}) {
    ScriptedGateway gateway(natPmpRouter);
    ManualClock clock;
    PortMapper mapper(5960, gateway.options(), clock);
    ASSERT_TRUE(mapper.map(network, 3600));
    gateway.setReply(refusingRouter);
    clock.advance(secondsToHostTime(age));
    EXPECT_FALSE(mapper.map(network, 3600));
    EXPECT_EQ(mapper.mapping().has_value(), kept) << age;
  }
}

TEST(PortMapperMethods, ASilentGatewayIsAskedThreeTimes) {
  ScriptedGateway gateway([](const Bytes&) { return std::optional<Bytes>(); });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(PortMapper::udpExchange(Bytes{0, 0}, "127.0.0.1", gateway.options().gatewayPort, 12));
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1700));
  EXPECT_EQ(gateway.takeRequests().size(), 3u);
  EXPECT_FALSE(PortMapper::udpExchange(Bytes{0, 0}, "not an address", 5351, 12));
}

TEST(PortMapperNetwork, IsTheDefaultRoutesInterfaceWithItsFirstAddresses) {
  const DefaultRoute route{"eth0", *IpAddress::parse("192.168.1.1")};
  const unsigned up = IFF_UP;
  InterfaceList list{
      {"eth1", up, IpAddress::parse("10.0.0.2"), {}},
      {"eth0", 0, IpAddress::parse("192.168.9.9"), {}},  // down
      {"eth0", up, IpAddress::parse("192.168.1.20"), {}},
      {"eth0", up, IpAddress::parse("192.168.1.21"), {}},
      {"eth0", up, IpAddress::parse("fe80::1"), {}},
      {"eth0", up, IpAddress::parse("fd00::1"), {}},
  };
  for (int i = 1; i <= 5; ++i)
    list.push_back({"eth0", up, IpAddress::parse("2001:db8::" + std::to_string(i)), {}});
  auto found = PortMapper::networkFrom(route, list);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, (PortMapper::Network{"eth0",
                                         "192.168.1.20",
                                         "192.168.1.1",
                                         {"2001:db8::1", "2001:db8::2", "2001:db8::3", "2001:db8::4"}}));
  EXPECT_FALSE(
      PortMapper::networkFrom(route, InterfaceList{{"eth0", up, IpAddress::parse("2001:db8::1"), {}}}));
  EXPECT_FALSE(PortMapper::networkFrom(std::nullopt, list));
}

TEST(PortMapperAddresses, PublicIpv4) {
  const std::pair<const char*, bool> cases[] = {
      {"100.127.255.255", false}, {"100.128.0.1", true},  {"1.2.3", false},      {"224.0.0.1", false},
      {"198.51.100.1", true},     {"10.1.2.3", false},    {"172.31.0.1", false}, {"172.32.0.1", true},
      {"192.168.0.1", false},     {"169.254.1.1", false}, {"0.1.2.3", false},    {"127.0.0.1", false},
      {"8.8.8.8", true},          {"8.8.8.256", false},   {"8..8.8.8", true},    {"", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(isPublicIPv4(text), expected) << text;
}

}  // namespace
}  // namespace halvorn
