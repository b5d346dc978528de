#include "net/UdpSocketIo.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "HalvornStream/net/UdpError.h"

namespace halvorn {

std::string errorDescription(int code) {
  char buffer[256] = {};
  // The GNU strerror_r returns the text, which may or may not be in `buffer`.
  return strerror_r(code, buffer, sizeof buffer);
}

std::string cantOpenPortLine(std::uint16_t port, const std::string& description) {
  std::string line = cantOpenPortKey;
  line.replace(line.find("%u"), 2, std::to_string(port));
  line.replace(line.find("%@"), 2, description);
  return line;
}

namespace udp {

namespace {

void setOption(int fd, int level, int name, int value) {
  if (setsockopt(fd, level, name, &value, sizeof value) != 0) {
    throwSystemError(errno, errorDescription(errno));
  }
}

// Room for either packet-info message.
constexpr std::size_t controlBytes = CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(in_pktinfo));

std::optional<UdpEndpoint> localFromControl(msghdr& header, std::uint16_t localPort) {
  for (cmsghdr* message = CMSG_FIRSTHDR(&header); message != nullptr;
       message = CMSG_NXTHDR(&header, message)) {
    if (message->cmsg_level == IPPROTO_IPV6 && message->cmsg_type == IPV6_PKTINFO &&
        message->cmsg_len >= CMSG_LEN(sizeof(in6_pktinfo))) {
      in6_pktinfo info{};
      std::memcpy(&info, CMSG_DATA(message), sizeof info);
      sockaddr_in6 address{};
      address.sin6_family = AF_INET6;
      address.sin6_addr = info.ipi6_addr;
      address.sin6_port = htons(localPort);
      address.sin6_scope_id = static_cast<std::uint32_t>(info.ipi6_ifindex);
      return UdpEndpoint::fromSockaddr(reinterpret_cast<const sockaddr*>(&address), sizeof address);
    }
    if (message->cmsg_level == IPPROTO_IP && message->cmsg_type == IP_PKTINFO &&
        message->cmsg_len >= CMSG_LEN(sizeof(in_pktinfo))) {
      in_pktinfo info{};
      std::memcpy(&info, CMSG_DATA(message), sizeof info);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr = info.ipi_addr;
      address.sin_port = htons(localPort);
      return UdpEndpoint::fromSockaddr(reinterpret_cast<const sockaddr*>(&address), sizeof address);
    }
  }
  return std::nullopt;
}

}  // namespace

bool admitToQueue(std::atomic<std::size_t>& pending, std::vector<ReceivedDatagram>& batch) {
  const std::size_t room = maximumPendingDatagrams - std::min(maximumPendingDatagrams, pending.load());
  if (batch.size() > room) batch.resize(room);
  if (batch.empty()) return false;
  pending += batch.size();
  return true;
}

bool admitToQueue(std::atomic<std::size_t>& pending, std::vector<ReceivedDatagram>& batch,
                  const ProvenFilter& isProven) {
  const std::size_t waiting = pending.load();
  if (waiting + batch.size() <= maximumUnprovenPendingDatagrams) return admitToQueue(pending, batch);
  const std::vector<bool> proven = isProven(batch);
  std::size_t queued = waiting;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const bool room =
        queued < maximumUnprovenPendingDatagrams || (proven[i] && queued < maximumPendingDatagrams);
    if (!room) continue;
    if (kept != i) batch[kept] = std::move(batch[i]);
    ++kept;
    ++queued;
  }
  batch.resize(kept);
  if (batch.empty()) return false;
  pending += batch.size();
  return true;
}

void throwSystemError(int code, const std::string& message) {
  throw UdpError(code, errorDescription(code), message);
}

void enableAddressReuse(int fd) {
  setOption(fd, SOL_SOCKET, SO_REUSEADDR, 1);
  setOption(fd, SOL_SOCKET, SO_REUSEPORT, 1);
}

void setTrafficClass(int fd, int family) {
  if (family == AF_INET6) setOption(fd, IPPROTO_IPV6, IPV6_TCLASS, dscpAf41TrafficClass);
  setOption(fd, IPPROTO_IP, IP_TOS, dscpAf41TrafficClass);
}

void enablePacketInfo(int fd, int family) {
  if (family == AF_INET6) setOption(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, 1);
  setOption(fd, IPPROTO_IP, IP_PKTINFO, 1);
}

void enlargeReceiveBuffer(int fd) {
  const int bytes = receiveBufferBytes;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

std::optional<UdpEndpoint> boundEndpoint(int fd) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return std::nullopt;
  return UdpEndpoint::fromSockaddr(reinterpret_cast<const sockaddr*>(&storage), length);
}

std::uint16_t boundPort(int fd) {
  const auto endpoint = boundEndpoint(fd);
  return endpoint ? endpoint->port() : 0;
}

bool isTransientError(int code) {
  switch (code) {
    case EINTR:
    case EAGAIN:
    case ECONNREFUSED:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EHOSTDOWN:
    case ENETDOWN:
    case EPROTO:
    case EMSGSIZE:
    case ENOBUFS:
      return true;
    default:
      return false;
  }
}

std::size_t sendDatagrams(int fd, int family, const UdpEndpoint* to, const std::optional<UdpEndpoint>& from,
                          std::span<const ByteView> datagrams) {
  if (fd < 0 || datagrams.empty()) return 0;
  sockaddr_storage destination{};
  socklen_t destinationLength = 0;
  if (to != nullptr) {
    destinationLength = to->toSockaddr(family, destination);
    if (destinationLength == 0) return 0;
  }

  // One control message for the source address, shared by every datagram of the batch.
  alignas(cmsghdr) std::uint8_t control[controlBytes] = {};
  std::size_t controlLength = 0;
  if (from && !from->isUnspecified() && !from->isMulticast()) {
    msghdr scratch{};
    scratch.msg_control = control;
    scratch.msg_controllen = sizeof control;
    cmsghdr* message = CMSG_FIRSTHDR(&scratch);
    if (family == AF_INET6) {
      in6_pktinfo info{};
      std::memcpy(info.ipi6_addr.s6_addr, from->address().data(), 16);
      info.ipi6_ifindex = from->scopeId();
      message->cmsg_level = IPPROTO_IPV6;
      message->cmsg_type = IPV6_PKTINFO;
      message->cmsg_len = CMSG_LEN(sizeof info);
      std::memcpy(CMSG_DATA(message), &info, sizeof info);
      controlLength = CMSG_SPACE(sizeof info);
    } else if (from->isV4()) {
      in_pktinfo info{};
      std::memcpy(&info.ipi_spec_dst.s_addr, from->address().data() + 12, 4);
      message->cmsg_level = IPPROTO_IP;
      message->cmsg_type = IP_PKTINFO;
      message->cmsg_len = CMSG_LEN(sizeof info);
      std::memcpy(CMSG_DATA(message), &info, sizeof info);
      controlLength = CMSG_SPACE(sizeof info);
    }
  }

  std::size_t sent = 0;
  std::vector<mmsghdr> headers;
  std::vector<iovec> pieces;
  while (sent < datagrams.size()) {
    const std::size_t count = std::min(sendBatchLimit, datagrams.size() - sent);
    headers.assign(count, mmsghdr{});
    pieces.assign(count, iovec{});
    for (std::size_t i = 0; i < count; ++i) {
      const ByteView datagram = datagrams[sent + i];
      pieces[i].iov_base = const_cast<std::uint8_t*>(datagram.data());
      pieces[i].iov_len = datagram.size();
      msghdr& header = headers[i].msg_hdr;
      header.msg_iov = &pieces[i];
      header.msg_iovlen = 1;
      if (destinationLength != 0) {
        header.msg_name = &destination;
        header.msg_namelen = destinationLength;
      }
      if (controlLength != 0) {
        header.msg_control = control;
        header.msg_controllen = controlLength;
      }
    }
    int result = -1;
    // An ICMP report left on the socket fails one call; the datagrams themselves are fine.
    for (int attempt = 0; attempt < 3 && result < 0; ++attempt) {
      result = sendmmsg(fd, headers.data(), static_cast<unsigned>(count), 0);
      if (result < 0 && !isTransientError(errno)) break;
    }
    if (result <= 0) break;
    sent += static_cast<std::size_t>(result);
  }
  return sent;
}

DatagramReceiver::DatagramReceiver(int fd, BatchHandler onBatch, ErrorHandler onError)
    : fd_(fd),
      wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      localPort_(boundPort(fd)),
      onBatch_(std::move(onBatch)),
      onError_(std::move(onError)) {
  if (wakeFd_ < 0) throwSystemError(errno, errorDescription(errno));
  thread_ = std::thread([this] { run(); });
}

DatagramReceiver::~DatagramReceiver() {
  stop();
  close(wakeFd_);
}

void DatagramReceiver::stop() {
  if (!thread_.joinable()) return;
  const std::uint64_t one = 1;
  while (write(wakeFd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
  thread_.join();
}

void DatagramReceiver::run() {
  std::vector<std::uint8_t> buffers(receiveBatchSize * maximumDatagramBytes);
  std::vector<sockaddr_storage> names(receiveBatchSize);
  std::vector<std::array<std::uint8_t, controlBytes>> controls(receiveBatchSize);
  std::vector<iovec> pieces(receiveBatchSize);
  std::vector<mmsghdr> headers(receiveBatchSize);

  pollfd watched[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
  for (;;) {
    if (poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      onError_(errno);
      return;
    }
    if (watched[1].revents != 0) return;
    if (watched[0].revents == 0) continue;

    for (std::size_t i = 0; i < receiveBatchSize; ++i) {
      pieces[i] = {buffers.data() + i * maximumDatagramBytes, maximumDatagramBytes};
      msghdr& header = headers[i].msg_hdr;
      header = {};
      header.msg_name = &names[i];
      header.msg_namelen = sizeof names[i];
      header.msg_iov = &pieces[i];
      header.msg_iovlen = 1;
      header.msg_control = controls[i].data();
      header.msg_controllen = controls[i].size();
      headers[i].msg_len = 0;
    }
    const int count = recvmmsg(fd_, headers.data(), receiveBatchSize, MSG_DONTWAIT, nullptr);
    if (count < 0) {
      if (isTransientError(errno)) continue;
      onError_(errno);
      return;
    }
    std::vector<ReceivedDatagram> batch;
    batch.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
      msghdr& header = headers[static_cast<std::size_t>(i)].msg_hdr;
      if ((header.msg_flags & MSG_TRUNC) != 0) continue;  // a cut datagram is not the peer's
      auto remote =
          UdpEndpoint::fromSockaddr(static_cast<const sockaddr*>(header.msg_name), header.msg_namelen);
      if (!remote) continue;
      const auto* data = static_cast<const std::uint8_t*>(header.msg_iov->iov_base);
      ReceivedDatagram datagram;
      datagram.bytes.assign(data, data + headers[static_cast<std::size_t>(i)].msg_len);
      datagram.remote = *remote;
      datagram.local = localFromControl(header, localPort_);
      batch.push_back(std::move(datagram));
    }
    if (!batch.empty()) onBatch_(std::move(batch));
  }
}

}  // namespace udp
}  // namespace halvorn
