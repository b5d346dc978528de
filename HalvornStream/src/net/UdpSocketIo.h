#pragma once
// What the listener and the client socket share: socket options, batched sends with a
// chosen source address, and a receive thread that hands whole datagrams on in batches.

#include <atomic>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "HalvornStream/base/Bytes.h"
#include "HalvornStream/net/UdpEndpoint.h"

namespace halvorn::udp {

// AF41, the class for interactive video.
constexpr int dscpAf41TrafficClass = 0x88;
// Enough for any UDP payload, so a datagram is never cut.
constexpr std::size_t maximumDatagramBytes = 65536;
// Datagrams read by one recvmmsg call.
constexpr std::size_t receiveBatchSize = 16;
// sendmmsg takes at most this many messages per call (UIO_MAXIOV).
constexpr std::size_t sendBatchLimit = 1024;

// Asked of the system for each socket's receive buffer (it caps the request at its maximum):
// room for a keyframe's burst, or for a receive thread that the machine holds up a moment.
constexpr int receiveBufferBytes = 2 * 1024 * 1024;

// Datagrams that may wait for the queue; past it new ones are dropped, as a full socket
// buffer would, so a flood cannot grow the queue without bound.
constexpr std::size_t maximumPendingDatagrams = 8192;

struct ReceivedDatagram {
  Bytes bytes;
  UdpEndpoint remote;
  std::optional<UdpEndpoint> local;  // from IP_PKTINFO / IPV6_PKTINFO
};

// Past this many waiting datagrams only those of proven flows are queued: under a flood the
// last quarter of the queue stays for the sessions that already work.
constexpr std::size_t maximumUnprovenPendingDatagrams = maximumPendingDatagrams / 4 * 3;

// Trims `batch` to the room left under maximumPendingDatagrams and counts it into `pending`;
// false when nothing is left to queue.
bool admitToQueue(std::atomic<std::size_t>& pending, std::vector<ReceivedDatagram>& batch);
// The same, where past maximumUnprovenPendingDatagrams only datagrams whose remote `isProven`
// says yes to are kept. `isProven` is asked only then, with the whole remaining batch at once.
using ProvenFilter = std::function<std::vector<bool>(const std::vector<ReceivedDatagram>& batch)>;
bool admitToQueue(std::atomic<std::size_t>& pending, std::vector<ReceivedDatagram>& batch,
                  const ProvenFilter& isProven);

// Throws UdpError with `message` built from the errno description.
[[noreturn]] void throwSystemError(int code, const std::string& message);

void enableAddressReuse(int fd);
// Marks the socket's datagrams AF41 (both traffic-class options on an IPv6 socket, since its
// IPv4-mapped traffic uses the IPv4 one).
void setTrafficClass(int fd, int family);
void enablePacketInfo(int fd, int family);
// Best effort: a smaller buffer still works.
void enlargeReceiveBuffer(int fd);
std::uint16_t boundPort(int fd);
std::optional<UdpEndpoint> boundEndpoint(int fd);

// ICMP reports surface as these on a later call; they say nothing about the socket itself.
bool isTransientError(int code);

// Sends each datagram to `to` (none on a connected socket), from the source address `from`
// when given. Returns how many went out.
std::size_t sendDatagrams(int fd, int family, const UdpEndpoint* to, const std::optional<UdpEndpoint>& from,
                          std::span<const ByteView> datagrams);

// A thread reading `fd` until `stop`. Batches go to `onBatch`, a socket error that is not
// transient ends the thread after `onError`; both run on the receive thread.
class DatagramReceiver {
 public:
  using BatchHandler = std::function<void(std::vector<ReceivedDatagram>)>;
  using ErrorHandler = std::function<void(int code)>;

  DatagramReceiver(int fd, BatchHandler onBatch, ErrorHandler onError);
  ~DatagramReceiver();
  DatagramReceiver(const DatagramReceiver&) = delete;
  DatagramReceiver& operator=(const DatagramReceiver&) = delete;

  // Ends the thread and joins it; idempotent. Not from the receive thread.
  void stop();

 private:
  void run();

  int fd_;
  int wakeFd_;
  std::uint16_t localPort_;
  BatchHandler onBatch_;
  ErrorHandler onError_;
  std::thread thread_;
};

}  // namespace halvorn::udp
