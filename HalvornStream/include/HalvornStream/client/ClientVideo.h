#pragma once
// The stream client's video path: video packets in, finished frames out in frame order (and,
// with decoding on, pictures); requests for missing packets at the frame assembler's times,
// through one repair wake-up that only ever moves earlier; keyframe asks, a report on every
// tick, the round trip and clock mapping from pongs, and once-a-second statistics.
//
// Everything runs on the owner's queue: the owner calls in from there, and every callback is
// made there, never with a lock held. hostTimeForLocal alone may be called from any thread.
// Messages for the host (`retransmit`, `report`) leave through onSend.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "HalvornStream/base/PixelBuffer.h"
#include "HalvornStream/base/Queue.h"
#include "HalvornStream/client/ClientReception.h"
#include "HalvornStream/client/FrameAssembler.h"
#include "HalvornStream/media/BandDecoding.h"
#include "HalvornStream/media/FrameDecoder.h"
#include "HalvornStream/wire/EncodedFrame.h"
#include "HalvornStream/wire/StreamMessage.h"
#include "HalvornStream/wire/VideoPacket.h"

namespace halvorn {

class ClientVideo : public std::enable_shared_from_this<ClientVideo> {
 public:
  struct Options {
    // The session only proves the host's identity: no reports, keyframe asks or statistics.
    bool probeOnly = false;
    // Decode delivered frames; pictures come out of onPicture.
    bool decode = false;
    // Pictures in the stream's own layout (nv12 / nv24) rather than bgra.
    bool nativeOutput = true;
    // Each band's decoder; by default libavcodec's.
    BandDecoderFactory makeDecoder{};
  };

  // A repair wake-up never fires sooner than this after it is armed, so a deadline already
  // past cannot spin the queue.
  static constexpr HostTime minimumRepairDelay = millisecondsToHostTime(1);

  static std::shared_ptr<ClientVideo> make(std::shared_ptr<Queue> queue, Options options);
  static std::shared_ptr<ClientVideo> make(std::shared_ptr<Queue> queue) {
    return make(std::move(queue), {});
  }
  ~ClientVideo();
  ClientVideo(const ClientVideo&) = delete;
  ClientVideo& operator=(const ClientVideo&) = delete;

  std::function<void(const StreamMessage&)> onSend;
  std::function<void(const EncodedFrame&)> onFrame;
  std::function<void(PixelBufferRef, const EncodedFrame&)> onPicture;
  // The decoder failed (or too many banded frames waited); it starts afresh with the next
  // frame it can decode from.
  std::function<void(std::int32_t status)> onDecodeFailure;
  std::function<void(const StreamStatistics&)> onStatistics;

  // One `video` message.
  void video(const VideoPacket& packet);
  // The session's 0.1 s housekeeping: repairs, a report, and the statistics window.
  void tick();
  void pong(const StreamMessage::Pong& pong);
  // The host's bit rate from `config`.
  void config(std::uint32_t kbps);
  // The host starts the stream anew: a new assembler, no armed wake-up, report differences
  // from zero. Round trip, clock mapping, latency and the statistics window are kept.
  void restart();
  // The session ended: nothing more is sent or called back, the wake-up does nothing.
  void stop();

  // Thread-safe.
  std::optional<std::uint64_t> hostTimeForLocal(std::uint64_t local) const {
    return reception_.hostTimeForLocal(local);
  }

  const FrameAssembler& assembler() const { return assembler_; }
  const ClientReception& reception() const { return reception_; }
  std::optional<HostTime> repairAt() const { return repairAt_; }
  bool isRunning() const { return running_; }

 private:
  ClientVideo(std::shared_ptr<Queue> queue, Options options);
  void startDecoder();

  void handleFrames(std::vector<EncodedFrame> frames);
  void sendRetransmitRequests();
  void scheduleRepair();
  void repairFired(std::uint64_t arming);
  bool keyframeAskDue();
  void sendReport();
  void send(StreamMessage message);
  ReceptionCounters counters() const;

  void picture(PixelBufferRef picture, const EncodedFrame& frame);
  void decodeFailed(std::int32_t status, std::uint64_t incarnation);

  const std::shared_ptr<Queue> queue_;
  const Options options_;
  bool running_ = true;
  FrameAssembler assembler_;
  ClientReception reception_;
  std::shared_ptr<FrameDecoder> decoder_;
  std::uint64_t decoderIncarnation_ = 0;
  TaskHandle repairTimer_;
  std::optional<HostTime> repairAt_;
  // Tells a wake-up that was replaced or cancelled from the one armed now.
  std::uint64_t repairArming_ = 0;
};

}  // namespace halvorn
