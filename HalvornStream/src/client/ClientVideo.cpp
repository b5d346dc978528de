#include "HalvornStream/client/ClientVideo.h"

#include <algorithm>

namespace halvorn {

std::shared_ptr<ClientVideo> ClientVideo::make(std::shared_ptr<Queue> queue, Options options) {
  std::shared_ptr<ClientVideo> video(new ClientVideo(std::move(queue), std::move(options)));
  if (video->options_.decode) video->startDecoder();
  return video;
}

ClientVideo::ClientVideo(std::shared_ptr<Queue> queue, Options options)
    : queue_(std::move(queue)), options_(std::move(options)), reception_(queue_->now()) {}

ClientVideo::~ClientVideo() { repairTimer_.cancel(); }

void ClientVideo::startDecoder() {
  decoder_ = FrameDecoder::make(options_.nativeOutput, options_.makeDecoder);
  // The decoder calls back on its own threads (in the banded layout with its lock held):
  // only hop onto the queue there. The queue is held strongly so that a late picture can
  // still be posted; the task finds out whether anyone still wants it.
  std::weak_ptr<ClientVideo> weak = weak_from_this();
  auto queue = queue_;
  const auto incarnation = ++decoderIncarnation_;
  decoder_->onImage = [weak, queue](PixelBufferRef picture, const EncodedFrame& frame) {
    queue->post([weak, picture = std::move(picture), frame]() mutable {
      if (auto self = weak.lock()) self->picture(std::move(picture), frame);
    });
  };
  decoder_->onFailure = [weak, queue, incarnation](std::int32_t status) {
    queue->post([weak, status, incarnation] {
      if (auto self = weak.lock()) self->decodeFailed(status, incarnation);
    });
  };
}

ReceptionCounters ClientVideo::counters() const {
  return ReceptionCounters{assembler_.framesDelivered(), assembler_.framesLost(),
                           assembler_.bytesReceived(),   assembler_.packetsExpected(),
                           assembler_.packetsMissing(),  assembler_.packetsRecovered()};
}

void ClientVideo::video(const VideoPacket& packet) {
  if (!running_) return;
  const auto keep = shared_from_this();  // a callback may let go of us
  const auto now = queue_->now();
  reception_.notePacket(packet.frame, packet.payload.size(), now);
  handleFrames(assembler_.add(packet, now));
  sendRetransmitRequests();
  scheduleRepair();
  if (keyframeAskDue()) sendReport();
}

void ClientVideo::handleFrames(std::vector<EncodedFrame> frames) {
  for (auto& frame : frames) {
    if (!running_) return;
    reception_.noteFrame(frame, queue_->now());
    if (onFrame) onFrame(frame);
    if (running_ && decoder_) decoder_->decode(frame);
  }
}

void ClientVideo::sendRetransmitRequests() {
  if (!running_) return;
  for (auto& request : assembler_.retransmissionRequests(queue_->now())) {
    send(StreamMessage{StreamMessage::Retransmit{request.frame, std::move(request.indices)}});
  }
}

void ClientVideo::scheduleRepair() {
  if (!running_) return;
  const auto deadline = assembler_.nextRequestTime();
  if (!deadline) return;  // an armed wake-up stays armed
  if (repairAt_ && *repairAt_ <= *deadline) return;
  repairTimer_.cancel();
  repairAt_ = deadline;
  const auto now = queue_->now();
  const HostTime delay = std::max(*deadline > now ? *deadline - now : 0, minimumRepairDelay);
  const auto arming = ++repairArming_;
  std::weak_ptr<ClientVideo> weak = weak_from_this();
  repairTimer_ = queue_->postAfter(delay, [weak, arming] {
    if (auto self = weak.lock()) self->repairFired(arming);
  });
}

void ClientVideo::repairFired(std::uint64_t arming) {
  if (!running_ || arming != repairArming_) return;
  repairAt_.reset();
  repairTimer_ = TaskHandle{};
  sendRetransmitRequests();
  scheduleRepair();
  handleFrames(assembler_.expire(queue_->now()));
  if (keyframeAskDue()) sendReport();
}

bool ClientVideo::keyframeAskDue() {
  if (!running_ || options_.probeOnly || !assembler_.needsKeyframe()) return false;
  const auto now = queue_->now();
  return reception_.shouldAskKeyframe(assembler_.wantsKeyframe(now), now);
}

void ClientVideo::sendReport() {
  const auto now = queue_->now();
  auto report =
      reception_.makeReport(counters(), assembler_.wantsKeyframe(now), assembler_.canStartFromRefresh(), now);
  send(StreamMessage{std::move(report)});
}

void ClientVideo::send(StreamMessage message) {
  if (running_ && onSend) onSend(message);
}

void ClientVideo::tick() {
  if (!running_ || options_.probeOnly) return;
  const auto keep = shared_from_this();
  if (const auto roundTrip = reception_.lastRoundTrip())
    assembler_.setRoundTrip(hostTimeToSeconds(*roundTrip));
  handleFrames(assembler_.expire(queue_->now()));
  sendRetransmitRequests();
  scheduleRepair();
  if (!running_) return;
  sendReport();
  if (!running_) return;
  if (auto statistics = reception_.statisticsTick(counters(), queue_->now()); statistics && onStatistics) {
    onStatistics(*statistics);
  }
}

void ClientVideo::pong(const StreamMessage::Pong& pong) {
  if (!running_) return;
  reception_.pong(pong.echo, pong.hostTime, pong.kbps, queue_->now());
}

void ClientVideo::config(std::uint32_t kbps) {
  if (running_) reception_.config(kbps);
}

void ClientVideo::restart() {
  if (!running_) return;
  assembler_ = FrameAssembler{};
  repairTimer_.cancel();
  repairTimer_ = TaskHandle{};
  repairAt_.reset();
  ++repairArming_;
  reception_.restartCounters();
}

void ClientVideo::stop() {
  if (!running_) return;
  running_ = false;
  repairTimer_.cancel();
  repairAt_.reset();
  ++repairArming_;
  // Released decoders never call back; pictures already posted find running_ false.
  if (decoder_) decoder_->reset();
  decoder_.reset();
}

void ClientVideo::picture(PixelBufferRef picture, const EncodedFrame& frame) {
  if (running_ && onPicture) onPicture(std::move(picture), frame);
}

void ClientVideo::decodeFailed(std::int32_t status, std::uint64_t incarnation) {
  // A failed decoder shows nothing more; a new one waits for a frame it can start from.
  // Failures of a decoder already replaced are old news.
  if (!running_ || incarnation != decoderIncarnation_) return;
  startDecoder();
  if (onDecodeFailure) onDecodeFailure(status);
}

}  // namespace halvorn
