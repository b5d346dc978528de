#include "HalvornStream/net/Stun.h"

#include <netdb.h>

#include <memory>
#include <mutex>

#include "HalvornStream/base/ByteWriter.h"
#include "HalvornStream/base/Crypto.h"
#include "HalvornStream/base/SerialQueue.h"
#include "HalvornStream/net/Rendezvous.h"
#include "HalvornStream/net/UdpClientSocket.h"

namespace halvorn::Stun {
namespace {

std::uint16_t be16(ByteView b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

// A numeric address as it stands; a name through the resolver, IPv4 only (the answer is IPv4).
std::optional<UdpEndpoint> resolve(const Server& server) {
  if (auto numeric = UdpEndpoint::parse(server.host, server.port)) return numeric;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(server.host.c_str(), nullptr, &hints, &found) != 0 || !found) return std::nullopt;
  auto endpoint = UdpEndpoint::fromSockaddr(found->ai_addr, found->ai_addrlen);
  ::freeaddrinfo(found);
  if (!endpoint) return std::nullopt;
  return endpoint->withPort(server.port);
}

struct Query {
  std::shared_ptr<SerialQueue> queue = std::make_shared<SerialQueue>("halvorn.stun");
  TransactionId id = newTransactionId();
  std::unique_ptr<UdpClientSocket> socket;
  std::mutex mutex;
  Answer answer;

  void complete(std::optional<std::string> result) {
    Answer taken;
    {
      std::lock_guard lock(mutex);
      taken = std::move(answer);
      answer = nullptr;
    }
    if (taken) taken(std::move(result));
    if (socket) socket->cancel();
  }
};

}  // namespace

std::vector<Server> defaultServers() { return {{"stun.cloudflare.com", 3478}, {"stun.l.google.com", 19302}}; }

std::optional<Server> parseServer(const std::string& text) {
  auto parsed = Rendezvous::hostPort(text);
  if (!parsed || parsed->host.empty() || parsed->port == 0) return std::nullopt;
  return Server{parsed->host, parsed->port};
}

TransactionId newTransactionId() {
  TransactionId id{};
  crypto::fillRandom(id);
  return id;
}

Bytes request(const TransactionId& id) {
  ByteWriter writer;
  writer.u16(bindingRequest);
  writer.u16(0);
  writer.u32(magicCookie);
  writer.bytes(ByteView(id.data(), id.size()));
  return writer.take();
}

std::optional<std::string> parseResponse(ByteView reply, const TransactionId& id) {
  if (reply.size() < headerSize || reply[0] != 0x01 || reply[1] != 0x01) return std::nullopt;
  if (!std::equal(id.begin(), id.end(), reply.begin() + 8)) return std::nullopt;
  std::size_t offset = headerSize;
  for (;;) {
    if (offset + 4 > reply.size()) return std::nullopt;
    const auto type = be16(reply, offset);
    const std::size_t length = be16(reply, offset + 2);
    if (offset + 4 + length > reply.size()) return std::nullopt;
    const auto value = reply.subspan(offset + 4, length);
    if ((type == xorMappedAddress || type == mappedAddress) && length >= 8 && value[1] == 0x01) {
      std::uint16_t port = be16(value, 2);
      std::array<std::uint8_t, 4> address{value[4], value[5], value[6], value[7]};
      if (type == xorMappedAddress) {
        port ^= static_cast<std::uint16_t>(magicCookie >> 16);
        for (int i = 0; i < 4; ++i) address[i] ^= static_cast<std::uint8_t>(magicCookie >> (24 - 8 * i));
      }
      return std::to_string(address[0]) + "." + std::to_string(address[1]) + "." +
             std::to_string(address[2]) + "." + std::to_string(address[3]) + ":" + std::to_string(port);
    }
    offset += 4 + ((length + 3) & ~std::size_t{3});
  }
}

void ask(const Server& server, std::uint16_t localPort, double timeout, Answer answer) {
  auto query = std::make_shared<Query>();
  query->answer = std::move(answer);
  auto& queue = *query->queue;
  // The time-out holds the query, so it lives until then whatever comes first.
  queue.postAfter(secondsToHostTime(timeout), [query] {
    query->complete(std::nullopt);
    query->socket.reset();
  });
  queue.post([weak = std::weak_ptr<Query>(query), server, localPort] {
    auto running = weak.lock();
    if (!running) return;
    auto remote = resolve(server);
    if (!remote) return running->complete(std::nullopt);
    try {
      running->socket = std::make_unique<UdpClientSocket>(*remote, *running->queue, localPort);
    } catch (const std::exception&) {
      return running->complete(std::nullopt);
    }
    running->socket->onReceive = [weak](ByteView datagram) {
      if (auto owner = weak.lock()) owner->complete(parseResponse(datagram, owner->id));
    };
    running->socket->onFailed = [weak](const std::string&) {
      if (auto owner = weak.lock()) owner->complete(std::nullopt);
    };
    running->socket->start();
    if (!running->socket->send(request(running->id))) running->complete(std::nullopt);
  });
}

void publicAddress(std::vector<Server> servers, std::uint16_t localPort, double timeout, Answer answer) {
  if (servers.empty()) return answer(std::nullopt);
  auto first = servers.front();
  servers.erase(servers.begin());
  ask(first, localPort, timeout,
      [rest = std::move(servers), localPort, timeout,
       answer = std::move(answer)](std::optional<std::string> found) mutable {
        if (found || rest.empty()) return answer(std::move(found));
        publicAddress(std::move(rest), localPort, timeout, std::move(answer));
      });
}

}  // namespace halvorn::Stun
