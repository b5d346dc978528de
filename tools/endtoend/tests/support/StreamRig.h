#pragma once
// The whole stream in one process for end-to-end tests and benchmarks: the host server
// with the real screen capture (the X server of $DISPLAY) and the real encoder, the
// stream client over loopback UDP, optionally through the lossy relay, and the frame
// decoder composing each frame. Everything either end reports is collected for the test
// thread to wait on.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "HalvornHostKit/server/HostServer.h"
#include "HalvornStream/base/PixelBuffer.h"
#include "HalvornStream/client/ClientReception.h"
#include "HalvornStream/wire/EncodedFrame.h"
#include "HalvornTestTools/Impairment.h"
#include "HalvornTestTools/LossyRelay.h"

namespace halvorn {
class FrameDecoder;
class SerialQueue;
class StreamClient;
}  // namespace halvorn

namespace halvorn::testing {

struct StreamRigOptions {
  int bands = 1;  // the encoder's band count, through "HALVORN_BANDS"
  bool yuv444 = false;
  int maxKbps = 50000;
  // Set: datagrams go through a lossy relay impairing each direction this way.
  std::optional<Impairment> toHost;
  std::optional<Impairment> toClient;
  // Set: received files go to its "downloads", incoming transfers to its "host" and "client".
  std::optional<std::filesystem::path> transferRoot;
  // Run before the host starts and before the client starts, to set their callbacks.
  std::function<void(HostServer&)> configureHost;
  std::function<void(StreamClient&)> configureClient;
};

using SteadyTime = std::chrono::steady_clock::time_point;

struct ComposedPicture {
  PixelBufferRef image;
  std::uint32_t number = 0;  // the frame's wire number
  HostTime captureTime = 0;  // on the host's clock
  bool isKeyframe = false;
  HostTime composedAt = 0;                   // the client's clock when the picture was composed
  std::optional<std::uint32_t> refreshBase;  // set for a refresh frame
};

class StreamRig {
 public:
  // Starts host, relay and client; the stream begins as soon as the client is admitted.
  // Throws std::runtime_error when the host cannot listen.
  explicit StreamRig(StreamRigOptions options);
  ~StreamRig();
  StreamRig(const StreamRig&) = delete;
  StreamRig& operator=(const StreamRig&) = delete;

  // Runs for every composed picture, on the decoder's thread; set before the first picture
  // matters (it may be set right after construction).
  void onPicture(std::function<void(const ComposedPicture&)> handler);

  // Waits until `condition` holds or `timeout` passes; it is checked at every event and
  // every 50 ms, and may call the snapshots below.
  bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

  // Snapshots.
  std::optional<ComposedPicture> latest();
  std::size_t pictureCount();
  std::optional<SteadyTime> lastPictureAt();
  std::optional<SteadyTime> firstPictureAt();
  std::vector<HostServer::Statistics> hostStatistics();
  std::vector<StreamStatistics> clientStatistics();
  std::vector<std::string> disconnects();
  std::optional<Chroma> chroma();
  std::optional<LossyRelay::Counters> relayCounters();
  // What the client's side saw, for a failure message: frames delivered, configs, decoder failures.
  std::string receptionSummary();
  // Drops everything towards the client for `span` from now on; false without a relay.
  bool blackOutToClient(HostTime span);
  // Drops the next `count` datagrams towards the client; false without a relay.
  bool dropNextToClient(std::uint64_t count);
  // The client's clock mapped onto the host's, for latency measures.
  std::optional<HostTime> hostTimeForClient(HostTime clientTime);

  HostServer& host() { return *server_; }
  StreamClient& client() { return *client_; }

  // Ends client, relay and host in that order; the destructor does it when not done.
  void stop();

 private:
  void notify(const std::function<void()>& change);

  std::mutex mutex_;
  std::condition_variable changed_;
  std::function<void(const ComposedPicture&)> onPicture_;
  std::optional<ComposedPicture> latest_;
  std::size_t count_ = 0;
  std::optional<SteadyTime> first_;
  std::optional<SteadyTime> last_;
  std::vector<HostServer::Statistics> hostStatistics_;
  std::vector<StreamStatistics> clientStatistics_;
  std::vector<std::string> disconnects_;
  std::optional<std::tuple<int, int, Chroma>> configured_;  // width, height, chroma of the last config
  std::size_t framesDelivered_ = 0;
  std::size_t configs_ = 0;
  std::size_t decoderFailures_ = 0;

  std::shared_ptr<SerialQueue> hostQueue_;
  std::shared_ptr<HostServer> server_;
  std::shared_ptr<SerialQueue> relayQueue_;
  std::unique_ptr<LossyRelay> relay_;
  std::shared_ptr<StreamClient> client_;
  std::shared_ptr<FrameDecoder> decoder_;
  bool stopped_ = false;
};

}  // namespace halvorn::testing
