#pragma once
// The whole host on real loopback UDP, with the real capturer and encoder, and a device's raw
// socket admitted as a trusted client: tests see what leaves the host datagram by datagram.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "HalvornHostKit/capture/ScreenCapturer.h"
#include "HalvornHostKit/server/HostServer.h"
#include "support/ScriptedClient.h"
#include "support/StampedSocket.h"

namespace halvorn::testing {

class RealHostStream {
 public:
  // `capture` says where the capturer reads; `beforeStart` may set the server's callbacks
  // (not onLog, which this keeps).
  explicit RealHostStream(const std::string& name, ScreenCapturer::Options capture = {},
                          const std::function<void(HostServer&)>& beforeStart = {});
  ~RealHostStream();
  RealHostStream(const RealHostStream&) = delete;
  RealHostStream& operator=(const RealHostStream&) = delete;

  // Opens the host's port and completes the handshake as a trusted device; false when the
  // host did not listen or answer as it should.
  bool connect();
  // Sealed under the session's keys.
  void send(const StreamMessage& message);
  // The hello of a device that takes bands and refreshes and draws its own cursor, with a
  // screen of up to 1920 x 1080 and the bit-rate ceiling `maxKbps`.
  void requestVideo(std::uint32_t maxKbps);
  // The next datagram with its arrival stamp; none when nothing came within 20 ms.
  std::optional<StampedSocket::Arrival> receive();
  // A sealed datagram of the host opened; none for anything else.
  std::optional<StreamMessage> open(ByteView datagram) { return client_.open(datagram); }
  // Stops the server and waits until its queue has taken that in.
  void stop();

  std::vector<std::string> logs() const;

 private:
  ScriptedClient client_;
  mutable std::mutex logMutex_;
  std::vector<std::string> logs_;
  HostServices services_;
  std::shared_ptr<HostServer> server_;
  std::unique_ptr<StampedSocket> socket_;
  bool stopped_ = false;
};

}  // namespace halvorn::testing
