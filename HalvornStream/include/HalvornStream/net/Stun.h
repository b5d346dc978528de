#pragma once
// The public IPv4 address and port under which the host's listening port is seen from the
// internet: one STUN Binding request (RFC 5389) sent from that very port over a connected UDP
// socket, answered by the server with XOR-MAPPED-ADDRESS or MAPPED-ADDRESS.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "HalvornStream/base/Bytes.h"

namespace halvorn::Stun {

struct Server {
  std::string host;  // a name or a numeric address
  std::uint16_t port = 0;
  bool operator==(const Server&) const = default;
};

// Two public STUN servers, the first on port 3478, the second on 19302; a setting, so the
// application and tests may give their own.
std::vector<Server> defaultServers();
// "host:port" or "[v6]:port"; nothing for anything else.
std::optional<Server> parseServer(const std::string& text);

constexpr std::uint32_t magicCookie = 0x2112A442;
constexpr std::size_t headerSize = 20;
constexpr std::uint16_t bindingRequest = 0x0001;
constexpr std::uint16_t xorMappedAddress = 0x0020;
constexpr std::uint16_t mappedAddress = 0x0001;
// A reply is read whole into a buffer of this size.
constexpr std::size_t replyLimit = 2048;

using TransactionId = std::array<std::uint8_t, 12>;

TransactionId newTransactionId();
Bytes request(const TransactionId& id);
// The "a.b.c.d:port" that a Binding success response carries for `id`, from its first usable
// IPv4 mapped address of either kind; nothing otherwise.
std::optional<std::string> parseResponse(ByteView reply, const TransactionId& id);

// Called exactly once, on a thread of the query.
using Answer = std::function<void(std::optional<std::string> endpoint)>;

// One query on its own "halvorn.stun" queue: from 0.0.0.0:localPort (shared with the listener)
// to the server; the first reply decides, silence ends it after `timeout` seconds.
void ask(const Server& server, std::uint16_t localPort, double timeout, Answer answer);
// The servers one after another, same local port and time-out; the first answer wins.
void publicAddress(std::vector<Server> servers, std::uint16_t localPort, double timeout, Answer answer);

}  // namespace halvorn::Stun
