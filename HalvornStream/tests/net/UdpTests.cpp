// labels: threaded
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "HalvornStream/base/ManualQueue.h"
#include "HalvornStream/base/SerialQueue.h"
#include "HalvornStream/net/UdpClientSocket.h"
#include "HalvornStream/net/UdpListener.h"

namespace halvorn {
namespace {

using namespace std::chrono_literals;

// Waits for `condition` with a generous deadline, returning as soon as it holds.
template <class Condition>
bool waitUntil(Condition condition, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// What arrived somewhere, filled on a queue and read by the test thread.
class Inbox {
 public:
  void add(ByteView datagram) {
    std::lock_guard lock(mutex_);
    datagrams_.emplace_back(datagram.begin(), datagram.end());
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return datagrams_.size();
  }
  std::vector<Bytes> all() const {
    std::lock_guard lock(mutex_);
    return datagrams_;
  }
  bool waitFor(std::size_t n) const {
    return waitUntil([&] { return count() >= n; });
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Bytes> datagrams_;
};

// A listener on a free port whose flows are kept with what each received.
struct Host {
  explicit Host(Queue& queue, std::uint16_t port = 0) : listener(port, queue) {
    listener.onNewConnection = [this](const std::shared_ptr<UdpConnection>& connection) {
      auto inbox = std::make_shared<Inbox>();
      connection->onReceive = [inbox](ByteView datagram) { inbox->add(datagram); };
      std::lock_guard lock(mutex);
      flows.push_back({connection, inbox});
    };
    listener.start();
  }

  struct Flow {
    std::shared_ptr<UdpConnection> connection;
    std::shared_ptr<Inbox> inbox;
  };
  std::size_t flowCount() const {
    std::lock_guard lock(mutex);
    return flows.size();
  }
  std::vector<Flow> flowList() const {
    std::lock_guard lock(mutex);
    return flows;
  }

  UdpListener listener;
  mutable std::mutex mutex;
  std::vector<Flow> flows;
};

struct Client {
  Client(const UdpEndpoint& remote, Queue& queue, std::optional<std::uint16_t> localPort = std::nullopt)
      : socket(remote, queue, localPort) {
    socket.onReceive = [this](ByteView datagram) { inbox.add(datagram); };
    socket.onFailed = [this](const std::string&) { ++failures; };
    socket.start();
  }
  Inbox inbox;
  std::atomic<int> failures{0};
  UdpClientSocket socket;
};

UdpEndpoint at(const char* host, std::uint16_t port) { return *UdpEndpoint::parse(host, port); }

class UdpTest : public ::testing::Test {
 protected:
  SerialQueue queue{"halvorn.test.udp"};
};

TEST(UdpEndpoint, ParsesAndPrintsAddresses) {
  struct Case {
    const char* input;
    const char* host;
    const char* description;
    bool isV4;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1", "127.0.0.1:5960", true},
      {"::ffff:192.0.2.7", "192.0.2.7", "192.0.2.7:5960", true},
      {"::1", "::1", "[::1]:5960", false},
      {"2001:db8::1", "2001:db8::1", "[2001:db8::1]:5960", false},
      {"fe80::1%lo", "fe80::1%lo", "[fe80::1%lo]:5960", false},
      {"fe80::1%1", "fe80::1%lo", "[fe80::1%lo]:5960", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const auto endpoint = UdpEndpoint::parse(c.input, 5960);
    ASSERT_TRUE(endpoint);
    EXPECT_EQ(endpoint->host(), c.host);
    EXPECT_EQ(endpoint->description(), c.description);
    EXPECT_EQ(endpoint->isV4(), c.isV4);
    // The socket-address round trip gives the same endpoint in both families it fits.
    sockaddr_storage storage{};
    const socklen_t length = endpoint->toSockaddr(AF_INET6, storage);
    EXPECT_EQ(UdpEndpoint::fromSockaddr(reinterpret_cast<const sockaddr*>(&storage), length), endpoint);
    if (c.isV4) {
      const socklen_t v4Length = endpoint->toSockaddr(AF_INET, storage);
      ASSERT_EQ(v4Length, sizeof(sockaddr_in));
      EXPECT_EQ(UdpEndpoint::fromSockaddr(reinterpret_cast<const sockaddr*>(&storage), v4Length), endpoint);
    } else {
      EXPECT_EQ(endpoint->toSockaddr(AF_INET, storage), 0u);
    }
  }
  for (const char* bad :
       {"", "1.2.3", "256.1.1.1", "example.com", "::1%lo", "fe80::1%", "127.0.0.1%lo", "fe80::1%nosuchif0"}) {
    EXPECT_FALSE(UdpEndpoint::parse(bad, 1)) << bad;
  }
  sockaddr_in shortAddress{};
  shortAddress.sin_family = AF_INET6;
  EXPECT_FALSE(
      UdpEndpoint::fromSockaddr(reinterpret_cast<const sockaddr*>(&shortAddress), sizeof shortAddress));
}

// Each datagram's local address is reported, and the reply leaves from it: the client's
// connected socket takes only datagrams from the address it sent to.
class UdpLocalAddressTest : public UdpTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(UdpLocalAddressTest, ReportsTheLocalAddressAndRepliesFromIt) {
  Host host(queue);
  Client client(at(GetParam(), host.listener.port()), queue);
  ASSERT_TRUE(client.socket.send(toBytes("ping")));
  ASSERT_TRUE(waitUntil([&] { return host.flowCount() == 1 && host.flowList()[0].inbox->count() == 1; }));

  const auto flow = host.flowList()[0];
  EXPECT_EQ(flow.inbox->all()[0], toBytes("ping"));
  ASSERT_TRUE(flow.connection->local());
  EXPECT_EQ(flow.connection->local()->host(), GetParam());
  EXPECT_EQ(flow.connection->local()->port(), host.listener.port());
  EXPECT_EQ(flow.connection->remote(), client.socket.local());

  ASSERT_TRUE(flow.connection->send(toBytes("pong")));
  ASSERT_TRUE(client.inbox.waitFor(1));
  EXPECT_EQ(client.inbox.all()[0], toBytes("pong"));
}

INSTANTIATE_TEST_SUITE_P(Loopback, UdpLocalAddressTest, ::testing::Values("127.0.0.1", "127.0.0.2", "::1"));

TEST_F(UdpTest, SortsDatagramsIntoOneFlowPerRemote) {
  Host host(queue);
  const std::uint16_t port = host.listener.port();
  std::vector<std::unique_ptr<Client>> clients;
  for (const char* address : {"127.0.0.1", "::1", "127.0.0.1"}) {
    clients.push_back(std::make_unique<Client>(at(address, port), queue));
  }
  constexpr int perClient = 5;
  for (int round = 0; round < perClient; ++round) {
    for (std::size_t i = 0; i < clients.size(); ++i) {
      clients[i]->socket.send(toBytes("c" + std::to_string(i) + "-" + std::to_string(round)));
    }
  }
  ASSERT_TRUE(waitUntil([&] {
    if (host.flowCount() != clients.size()) return false;
    for (const auto& flow : host.flowList()) {
      if (flow.inbox->count() != perClient) return false;
    }
    return true;
  }));
  EXPECT_EQ(host.listener.connectionCount(), clients.size());

  for (const auto& flow : host.flowList()) {
    std::size_t owner = clients.size();
    for (std::size_t i = 0; i < clients.size(); ++i) {
      if (clients[i]->socket.local() == flow.connection->remote()) owner = i;
    }
    ASSERT_LT(owner, clients.size()) << flow.connection->remote().description();
    const auto datagrams = flow.inbox->all();
    for (int round = 0; round < perClient; ++round) {
      EXPECT_EQ(datagrams[static_cast<std::size_t>(round)],
                toBytes("c" + std::to_string(owner) + "-" + std::to_string(round)));
    }
    flow.connection->send(toBytes("to" + std::to_string(owner)));
  }
  for (std::size_t i = 0; i < clients.size(); ++i) {
    ASSERT_TRUE(clients[i]->inbox.waitFor(1));
    EXPECT_EQ(clients[i]->inbox.all(), std::vector<Bytes>{toBytes("to" + std::to_string(i))});
  }

  // A cancelled flow is gone: the remote's next datagram starts a new one.
  const auto first = host.flowList()[0];
  std::atomic<int> cancelled{0};
  queue.runSync([&] {
    first.connection->onCancelled = [&] { ++cancelled; };
    first.connection->cancel();
    first.connection->cancel();
  });
  EXPECT_FALSE(first.connection->send(toBytes("late")));
  for (auto& client : clients) {
    if (client->socket.local() == first.connection->remote()) client->socket.send(toBytes("again"));
  }
  ASSERT_TRUE(waitUntil([&] { return host.flowCount() == clients.size() + 1; }));
  const auto renewed = host.flowList().back();
  EXPECT_EQ(renewed.connection->remote(), first.connection->remote());
  EXPECT_NE(renewed.connection, first.connection);
  ASSERT_TRUE(renewed.inbox->waitFor(1));
  EXPECT_EQ(first.inbox->count(), static_cast<std::size_t>(perClient));
  EXPECT_EQ(cancelled.load(), 1);
}

TEST_F(UdpTest, BatchesArriveWholeAndInOrder) {
  Host host(queue);
  Client client(UdpEndpoint::loopbackV6(host.listener.port()), queue);
  ASSERT_TRUE(client.socket.send(toBytes("hello")));
  ASSERT_TRUE(waitUntil([&] { return host.flowCount() == 1; }));
  const auto flow = host.flowList()[0];

  // Small enough for the default receive buffer, so loopback loses none.
  constexpr std::size_t batchSize = 48;
  constexpr std::size_t datagramBytes = 1200;
  std::vector<Bytes> batch;
  for (std::size_t i = 0; i < batchSize; ++i) batch.emplace_back(datagramBytes, static_cast<std::uint8_t>(i));
  EXPECT_EQ(flow.connection->send(std::span<const Bytes>(batch)), batchSize);
  ASSERT_TRUE(client.inbox.waitFor(batchSize));
  EXPECT_EQ(client.inbox.all(), batch);

  EXPECT_EQ(client.socket.send(std::span<const Bytes>(batch)), batchSize);
  ASSERT_TRUE(flow.inbox->waitFor(batchSize + 1));
  const auto received = flow.inbox->all();
  EXPECT_EQ(std::vector<Bytes>(received.begin() + 1, received.end()), batch);
  EXPECT_EQ(flow.connection->send(std::span<const Bytes>()), 0u);
}

TEST_F(UdpTest, MarksDatagramsAsInteractiveVideo) {
  struct Case {
    int family;
    const char* address;
  };
  for (const Case c : {Case{AF_INET, "127.0.0.1"}, Case{AF_INET6, "::1"}}) {
    SCOPED_TRACE(c.address);
    // A plain socket that reads the traffic class of what it receives.
    const int probe = socket(c.family, SOCK_DGRAM, 0);
    ASSERT_GE(probe, 0);
    const int on = 1;
    if (c.family == AF_INET) {
      ASSERT_EQ(setsockopt(probe, IPPROTO_IP, IP_RECVTOS, &on, sizeof on), 0);
    } else {
      ASSERT_EQ(setsockopt(probe, IPPROTO_IPV6, IPV6_RECVTCLASS, &on, sizeof on), 0);
    }
    sockaddr_storage address{};
    socklen_t length = at(c.address, 0).toSockaddr(c.family, address);
    ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&address), length), 0);
    length = sizeof address;
    getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    const auto probeEndpoint = UdpEndpoint::fromSockaddr(reinterpret_cast<sockaddr*>(&address), length);

    Host host(queue);
    Client client(*probeEndpoint, queue);
    const auto flow = host.listener.connectionTo(*probeEndpoint);
    ASSERT_TRUE(flow->send(toBytes("listener")));
    ASSERT_TRUE(client.socket.send(toBytes("client")));

    for (int i = 0; i < 2; ++i) {
      std::uint8_t data[64];
      iovec piece{data, sizeof data};
      alignas(cmsghdr) std::uint8_t control[128];
      msghdr header{};
      header.msg_iov = &piece;
      header.msg_iovlen = 1;
      header.msg_control = control;
      header.msg_controllen = sizeof control;
      ASSERT_GT(recvmsg(probe, &header, 0), 0);
      int trafficClass = -1;
      for (cmsghdr* m = CMSG_FIRSTHDR(&header); m != nullptr; m = CMSG_NXTHDR(&header, m)) {
        if (m->cmsg_type == IP_TOS && m->cmsg_level == IPPROTO_IP) trafficClass = *CMSG_DATA(m);
        if (m->cmsg_type == IPV6_TCLASS && m->cmsg_level == IPPROTO_IPV6) {
          std::memcpy(&trafficClass, CMSG_DATA(m), sizeof trafficClass);
        }
      }
      EXPECT_EQ(trafficClass, 0x88);
    }
    close(probe);
  }
}

TEST_F(UdpTest, SharesItsPortWithOtherReusingSockets) {
  Host first(queue);
  const std::uint16_t port = first.listener.port();
  EXPECT_NO_THROW(UdpListener(port, queue));

  // A client socket on the listener's port: its datagrams leave from that port.
  Host peer(queue);
  for (const char* address : {"127.0.0.1", "::1"}) {
    Client client(at(address, peer.listener.port()), queue, port);
    ASSERT_TRUE(client.socket.local());
    EXPECT_EQ(client.socket.local()->port(), port);
    ASSERT_TRUE(client.socket.send(toBytes(address)));
    ASSERT_TRUE(waitUntil([&] {
      for (const auto& flow : peer.flowList()) {
        if (flow.connection->remote() == at(address, port)) return true;
      }
      return false;
    })) << address;
  }
}

TEST_F(UdpTest, AnOccupiedPortGivesTheFailureLine) {
  for (const int family : {AF_INET6, AF_INET}) {
    // Bound without reuse, so nobody may share its port.
    const int holder = socket(family, SOCK_DGRAM, 0);
    ASSERT_GE(holder, 0);
    sockaddr_storage address{};
    socklen_t length = at(family == AF_INET6 ? "::" : "0.0.0.0", 0).toSockaddr(family, address);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), length), 0);
    length = sizeof address;
    getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
    const std::uint16_t port =
        UdpEndpoint::fromSockaddr(reinterpret_cast<sockaddr*>(&address), length)->port();
    try {
      UdpListener listener(port, queue);
      ADD_FAILURE() << "port " << port << " opened twice";
    } catch (const UdpError& error) {
      EXPECT_EQ(error.code(), EADDRINUSE);
      EXPECT_EQ(error.description(), "Address already in use");
      EXPECT_EQ(std::string(error.what()),
                "Can\u2019t open port " + std::to_string(port) + ": Address already in use");
    }
    close(holder);
  }
  EXPECT_EQ(cantOpenPortLine(5960, "Permission denied"), "Can\u2019t open port 5960: Permission denied");
}

// Port unreachable reports while nobody listens yet are not failures of the client.
TEST_F(UdpTest, ClientSurvivesSendingBeforeTheHostListens) {
  std::uint16_t port = 0;
  { port = UdpListener(0, queue).port(); }
  Client client(UdpEndpoint::loopbackV4(port), queue);
  for (int i = 0; i < 5; ++i) {
    client.socket.send(toBytes("early"));
    std::this_thread::sleep_for(5ms);
  }
  Host host(queue, port);
  ASSERT_TRUE(waitUntil([&] {
    client.socket.send(toBytes("now"));
    return host.flowCount() == 1;
  }));
  host.flowList()[0].connection->send(toBytes("welcome"));
  ASSERT_TRUE(client.inbox.waitFor(1));
  queue.runSync([] {});
  EXPECT_EQ(client.failures.load(), 0);
}

// Senders flood the listener while it is cancelled, on its queue or from another thread,
// or destroyed outright. Nothing crashes, and nothing is delivered once cancel returned.
// A plain socket on `address` (any port) sending to the listener; its port is `port`.
struct PlainSender {
  explicit PlainSender(const char* address) {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &local.sin_addr);
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local), 0);
    socklen_t length = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    port = ntohs(local.sin_port);
  }
  ~PlainSender() { ::close(fd); }
  void send(std::uint16_t to, std::size_t count) const {
    sockaddr_in host{};
    host.sin_family = AF_INET;
    host.sin_port = htons(to);
    host.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::uint8_t byte = 0;
    for (std::size_t i = 0; i < count; ++i) {
      ::sendto(fd, &byte, 1, 0, reinterpret_cast<const sockaddr*>(&host), sizeof host);
      if (i % 32 == 31) std::this_thread::sleep_for(1ms);  // within the socket's buffer
    }
  }
  int fd = -1;
  std::uint16_t port = 0;
};

// A queue that falls behind (here: one that does not run) while one source floods: the flood
// takes three quarters of the waiting room, and a proven flow's datagrams still get in.
TEST(UdpListenerQueue, WhenFullDropsUnprovenFlowsFirst) {
  ManualQueue held;
  UdpListener listener(0, held);
  std::map<std::string, std::size_t> delivered;
  listener.onNewConnection = [&](const std::shared_ptr<UdpConnection>& connection) {
    const std::string from = connection->remote().description();
    connection->onReceive = [&delivered, from](ByteView) { ++delivered[from]; };
  };
  listener.start();
  const PlainSender flood("127.0.0.2");
  const PlainSender proven("127.0.0.3");
  auto provenFlow = listener.connectionTo(at("127.0.0.3", proven.port));
  ASSERT_TRUE(provenFlow);
  provenFlow->onReceive = [&delivered, from = provenFlow->remote().description()](ByteView) {
    ++delivered[from];
  };
  provenFlow->setProven(true);

  // Waits until the receive thread has queued everything it will.
  auto settled = [&] {
    std::size_t last = 0;
    do {
      last = listener.queuedDatagrams();
      std::this_thread::sleep_for(100ms);
    } while (listener.queuedDatagrams() != last);
    return last;
  };
  flood.send(listener.port(), 9000);
  const std::size_t flooded = settled();
  EXPECT_LE(flooded, 8192u * 3 / 4);
  proven.send(listener.port(), 500);
  EXPECT_EQ(settled(), flooded + 500);
  flood.send(listener.port(), 100);  // still turned away
  EXPECT_EQ(settled(), flooded + 500);

  held.runUntilIdle();
  EXPECT_EQ(delivered[provenFlow->remote().description()], 500u);
  EXPECT_EQ(delivered[at("127.0.0.2", flood.port).description()], flooded);
  listener.cancel();
  held.runUntilIdle();
}

TEST_F(UdpTest, StopsCleanlyUnderLoad) {
  enum class Stop { cancelOnQueue, cancelFromThread, destroy };
  for (const Stop stop : {Stop::cancelOnQueue, Stop::cancelFromThread, Stop::destroy}) {
    for (int round = 0; round < 5; ++round) {
      std::atomic<std::size_t> delivered{0};
      std::atomic<std::size_t> flowsCancelled{0};
      std::atomic<std::size_t> flowsMade{0};
      auto listener = std::make_unique<UdpListener>(0, queue);
      listener->onNewConnection = [&](const std::shared_ptr<UdpConnection>& connection) {
        ++flowsMade;
        connection->onReceive = [&](ByteView) { ++delivered; };
        connection->onCancelled = [&] { ++flowsCancelled; };
      };
      listener->start();
      const std::uint16_t port = listener->port();

      std::atomic<bool> flooding{true};
      std::vector<std::thread> senders;
      for (const char* address : {"127.0.0.1", "::1", "127.0.0.1"}) {
        senders.emplace_back([&, address] {
          UdpClientSocket sender(at(address, port), queue);
          const Bytes datagram(1200, 0x5a);
          const std::vector<Bytes> batch(16, datagram);
          // Bounded: a few seconds' worth at most, whatever the machine's speed.
          for (int i = 0; i < 200000 && flooding.load(); ++i) sender.send(std::span<const Bytes>(batch));
        });
      }
      ASSERT_TRUE(waitUntil([&] { return delivered.load() > 100; }));

      std::size_t atStop = 0;
      switch (stop) {
        case Stop::cancelOnQueue:
          queue.runSync([&] {
            listener->cancel();
            atStop = delivered.load();
          });
          break;
        case Stop::cancelFromThread:
          listener->cancel();
          queue.runSync([&] { atStop = delivered.load(); });
          break;
        case Stop::destroy:
          listener.reset();
          queue.runSync([&] { atStop = delivered.load(); });
          break;
      }
      std::this_thread::sleep_for(20ms);
      queue.runSync([] {});
      EXPECT_EQ(delivered.load(), atStop);
      EXPECT_EQ(flowsCancelled.load(), flowsMade.load());
      flooding = false;
      for (auto& sender : senders) sender.join();
      listener.reset();
    }
  }
}

}  // namespace
}  // namespace halvorn
