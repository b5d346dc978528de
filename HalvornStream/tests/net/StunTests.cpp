// labels: threaded
// The STUN client: replies of every shape, and real queries over loopback to a scripted
// server, from a port that a listener shares.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "HalvornStream/base/SerialQueue.h"
#include "HalvornStream/net/Stun.h"
#include "HalvornStream/net/UdpListener.h"
#include "support/HexBytes.h"

namespace halvorn {
namespace {

using testing::hex;

const Stun::TransactionId id{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
const std::string header = "0101 0000 2112a442 0102030405060708090a0b0c";

TEST(StunRequest, IsABindingRequestWithTheCookieAndId) {
  EXPECT_EQ(Stun::request(id), hex("0001 0000 2112a442 0102030405060708090a0b0c"));
  EXPECT_NE(Stun::newTransactionId(), Stun::newTransactionId());
}

TEST(StunResponse, TakesTheFirstUsableIpv4Address) {
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::string> answer;
  };
  const Case cases[] = {
      // 0x2112 ^ 0xa4d5 = 0x85c7 (34247); 0x2112a442 ^ 0xe1ba9660 = 0xc0a83222 (192.168.50.34).
      {"xor mapped", header + "0020 0008 0001 a4d5 e1ba9660", "192.168.50.34:34247"},
      {"mapped", header + "0001 0008 0001 1f90 cb007107", "203.0.113.7:8080"},
      {"mapped before xor mapped wins", header + "0001 0008 0001 1f90 cb007107 0020 0008 0001 a4d5 e1ba9660",
       "203.0.113.7:8080"},
      {"xor mapped of the cookie is zero", header + "0020 0008 0001 2112 2112a442", "0.0.0.0:0"},
      {"only ipv6", header + "0020 0014 0002 a4d5 " + std::string(32, '0'), std::nullopt},
      {"ipv6 then ipv4",
       header + "0020 0014 0002 a4d5 " + std::string(32, '0') + "0001 0008 0001 0050 0a000001",
       "10.0.0.1:80"},
      // A 5-byte attribute is padded to 8: the next one starts 12 bytes on.
      {"padded attribute skipped", header + "8022 0005 6162636465 000000 0001 0008 0001 0050 0a000001",
       "10.0.0.1:80"},
      {"short mapped attribute", header + "0001 0007 0001 0050 0a0000", std::nullopt},
      {"truncated attribute", header + "0001 0008 0001 0050 0a00", std::nullopt},
      {"no attributes", header, std::nullopt},
      {"half an attribute header", header + "0001", std::nullopt},
      {"error response", "0111 0000 2112a442 0102030405060708090a0b0c 0001 0008 0001 0050 0a000001",
       std::nullopt},
      {"another transaction", "0101 0000 2112a442 0102030405060708090a0b0d 0001 0008 0001 0050 0a000001",
       std::nullopt},
      {"shorter than a header", "0101 0000 2112a442 0102030405", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(Stun::parseResponse(hex(c.bytes), id), c.answer) << c.name;
}

TEST(StunServers, ParseFromSettings) {
  EXPECT_EQ(Stun::parseServer("192.0.2.1:3478"), (Stun::Server{"192.0.2.1", 3478}));
  EXPECT_EQ(Stun::parseServer("[2001:db8::1]:19302"), (Stun::Server{"2001:db8::1", 19302}));
  EXPECT_FALSE(Stun::parseServer("192.0.2.1"));
  EXPECT_FALSE(Stun::parseServer("192.0.2.1:0"));
  EXPECT_EQ(Stun::defaultServers().size(), 2u);
}

// A STUN server on loopback that answers each request with `reply(request, from)`, or stays
// silent when that gives nothing.
class ScriptedServer {
 public:
  using Reply = std::function<std::optional<Bytes>(ByteView request, const sockaddr_in& from)>;
  explicit ScriptedServer(Reply reply) : reply_(std::move(reply)) {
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
        ++requests_;
        if (auto answer = reply_(ByteView(buffer, static_cast<std::size_t>(n)), from)) {
          ::sendto(fd_, answer->data(), answer->size(), 0, reinterpret_cast<sockaddr*>(&from), fromLength);
        }
      }
    });
  }
  ~ScriptedServer() {
    done_ = true;
    thread_.join();
    ::close(fd_);
  }
  Stun::Server server() const { return {"127.0.0.1", port_}; }
  int requests() const { return requests_; }

 private:
  Reply reply_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> done_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

// Answers with MAPPED-ADDRESS: the address and port the request came from.
std::optional<Bytes> reflect(ByteView request, const sockaddr_in& from) {
  if (request.size() != 20) return std::nullopt;
  Bytes out(request.begin(), request.end());
  out[0] = 0x01;
  out[1] = 0x01;
  out[3] = 12;
  const std::uint16_t port = ntohs(from.sin_port);
  const std::uint32_t address = ntohl(from.sin_addr.s_addr);
  for (auto b : {0x00, 0x01, 0x00, 0x08, 0x00, 0x01}) out.push_back(static_cast<std::uint8_t>(b));
  out.push_back(static_cast<std::uint8_t>(port >> 8));
  out.push_back(static_cast<std::uint8_t>(port));
  for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<std::uint8_t>(address >> shift));
  return out;
}

std::optional<std::string> publicAddress(std::vector<Stun::Server> servers, std::uint16_t localPort,
                                         double timeout) {
  std::promise<std::optional<std::string>> result;
  auto future = result.get_future();
  Stun::publicAddress(std::move(servers), localPort, timeout,
                      [&result](std::optional<std::string> answer) { result.set_value(std::move(answer)); });
  return future.get();
}

class StunQuery : public ::testing::Test {
 protected:
  // The host's listener on its port, which every query shares.
  void SetUp() override {
    listener_ = std::make_unique<UdpListener>(0, queue_);
    listener_->onNewConnection = [this](const std::shared_ptr<UdpConnection>&) { ++toListener_; };
    listener_->start();
    port_ = listener_->port();
  }
  void TearDown() override { listener_->cancel(); }

  SerialQueue queue_{"listener"};
  std::unique_ptr<UdpListener> listener_;
  std::uint16_t port_ = 0;
  std::atomic<int> toListener_{0};
};

TEST_F(StunQuery, AnswersWithTheListeningPortAsSeen) {
  ScriptedServer server(reflect);
  EXPECT_EQ(publicAddress({server.server()}, port_, 2.0), "127.0.0.1:" + std::to_string(port_));
  EXPECT_EQ(toListener_, 0);
}

TEST_F(StunQuery, ASilentServerTimesOutAndTheNextIsAskedFromTheSamePort) {
  ScriptedServer silent([](ByteView, const sockaddr_in&) { return std::optional<Bytes>(); });
  ScriptedServer good(reflect);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(publicAddress({silent.server(), good.server()}, port_, 0.3),
            "127.0.0.1:" + std::to_string(port_));
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(290));
  EXPECT_EQ(silent.requests(), 1);
  EXPECT_EQ(good.requests(), 1);
}

TEST_F(StunQuery, AForeignTransactionEndsTheQueryAtOnce) {
  ScriptedServer foreign([](ByteView request, const sockaddr_in& from) {
    auto reply = reflect(request, from);
    if (reply) (*reply)[19] ^= 0xFF;
    return reply;
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(publicAddress({foreign.server()}, port_, 5.0), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
}

TEST_F(StunQuery, NoServersGiveNothing) { EXPECT_EQ(publicAddress({}, port_, 0.2), std::nullopt); }

}  // namespace
}  // namespace halvorn
