// The video path from the capturer to the pacer: capture tasks, the encoder, the send budget,
// packetizing with parity, the send history and the latest-picture step.

#include <algorithm>
#include <exception>
#include <string>

#include "HalvornHostKit/server/HostServer.h"
#include "HalvornStream/base/SerialQueue.h"
#include "HalvornStream/wire/StreamProtocol.h"
#include "server/ErrorText.h"

namespace halvorn {

namespace {

std::uint16_t wireSize(int value) { return static_cast<std::uint16_t>(std::clamp(value, 0, 65535)); }

}  // namespace

void HostServer::chainCaptureTask(Task task) {
  // Without a capturer there is nothing to start, change or stop.
  if (!services_.capturer) return;
  taskQueue().post(std::move(task));
}

Queue& HostServer::taskQueue() {
  if (!captureChain_) {
    captureChain_ = services_.captureTasks ? services_.captureTasks
                                           : std::make_shared<SerialQueue>("halvorn.host.capture");
  }
  return *captureChain_;
}

void HostServer::startCapture(Chroma chroma, std::uint64_t generation) {
  // Runs on the capture chain; every read and write of server state hops onto the host queue.
  bool current = false;
  bool drawsCursor = false;
  int frameRate = 60;
  services_.queue->runSync([&] {
    current = generation == captureGeneration_ && client_.has_value();
    drawsCursor = clientDrawsCursor_;
    frameRate = clientFrameRate_;
  });
  if (!current || !services_.capturer) return;
  std::optional<std::uint32_t> display;
  if (!prepareCaptureDisplay(generation, display, drawsCursor)) return;
  const std::weak_ptr<HostServer> weak = weak_from_this();
  try {
    services_.capturer->start(display, !drawsCursor, chroma == Chroma::yuv444, frameRate);
  } catch (...) {
    services_.queue->post([weak, generation, error = currentErrorText()] {
      auto server = weak.lock();
      if (!server) return;
      if (generation == server->captureGeneration_) server->startingCapture_ = false;
      // The client hears nothing of it; its next hello tries again.
      server->log("Can\u2019t capture the screen: " + error + ". Streaming waits for a display.");
    });
    return;
  }
  services_.queue->post([weak, generation, chroma, drawsCursor] {
    if (auto server = weak.lock()) server->captureStarted(generation, chroma, drawsCursor);
  });
}

void HostServer::captureStarted(std::uint64_t generation, Chroma chroma, bool drawsCursor) {
  if (generation != captureGeneration_ || !client_) return;
  startingCapture_ = false;
  capturing_ = true;
  configureEncoder(chroma);
  if (drawsCursor != clientDrawsCursor_) {
    restartCapture();
    return;
  }
  startCursorMonitor(drawsCursor);
}

void HostServer::restartCapture() {
  // Stops and starts the capture in the encoder's chroma; a stream stopped in the meantime
  // makes the start do nothing. The picture of the old capture is not sent again.
  const Chroma chroma = encoder_ ? encoder_->chroma() : Chroma::yuv444;
  latestBuffer_.reset();
  capturing_ = false;
  startingCapture_ = true;
  const std::uint64_t generation = captureGeneration_;
  chainCaptureTask([weak = weak_from_this(), capturer = services_.capturer, chroma, generation] {
    if (capturer) capturer->stop();
    if (auto server = weak.lock()) server->startCapture(chroma, generation);
  });
}

bool HostServer::configureEncoder(Chroma chroma) {
  const auto& capturer = services_.capturer;
  if (!capturer || !services_.encoders.make) return false;
  const int width = capturer->width();
  const int height = capturer->height();
  const int bands = clientBands_ && services_.encoders.recommendedBands
                        ? services_.encoders.recommendedBands(width, height)
                        : 1;
  const bool keep = encoder_ && encoder_->chroma() == chroma && encoder_->width() == width &&
                    encoder_->height() == height && encoder_->bands() == bands;
  const HostTime at = now();
  if (!keep) {
    const int kbps = encoder_ ? std::min(encoder_->kbps(), maxKbps_) : std::min(maxKbps_, startKbps);
    const std::uint32_t firstFrame = encoder_ ? encoder_->nextFrameNumber() : 0;
    std::shared_ptr<VideoEncoding> made;
    try {
      made = services_.encoders.make(width, height, chroma, kbps, firstFrame, bands);
    } catch (...) {
      log("Encoder unavailable: " + currentErrorText());
      return false;
    }
    if (!made) {
      log("Encoder unavailable: no encoder for these settings");
      return false;
    }
    made->setFrameRate(clientFrameRate_);
    const std::weak_ptr<HostServer> weak = weak_from_this();
    auto queue = services_.queue;
    made->setOnFrame([weak, queue](EncodedFrame frame) {
      queue->post([weak, frame = std::move(frame)]() mutable {
        if (auto server = weak.lock()) server->frameEncoded(std::move(frame));
      });
    });
    made->setOnDropped([weak, queue] {
      queue->post([weak] {
        if (auto server = weak.lock()) server->frameDropped();
      });
    });
    encoder_ = std::move(made);
    wantsKeyframe_ = true;
  } else if (newClientNeedsKeyframe_ || !lastKeyframe_ || at - *lastKeyframe_ > keyframeAge) {
    wantsKeyframe_ = true;
  }
  newClientNeedsKeyframe_ = false;
  if (client_) {
    StreamMessage::Config config;
    config.width = wireSize(capturer->nativeWidth());
    config.height = wireSize(capturer->nativeHeight());
    config.chroma = encoder_->chroma();
    config.kbps = static_cast<std::uint32_t>(std::max(encoder_->kbps(), 0));
    send(StreamMessage{config}, client_->id);
  }
  if (wantsKeyframe_ && latestBuffer_) sendLatestFrame(latestBuffer_, at);
  sendDisplayList();
  return true;
}

bool HostServer::sendLatestFrame(const PixelBufferRef& buffer, HostTime captureTime) {
  if (!client_ || pausedForSilence_ || !encoder_ || !buffer) return false;
  if (buffer->width() != encoder_->width() || buffer->height() != encoder_->height()) return false;
  const HostTime at = now();
  // A picture sent again goes out stamped with the time it is sent, so that the client's
  // queue measure sees no false delay; a picture captured just before that, still on its
  // way here, must not then come out older than it.
  captureTime = std::max(captureTime, lastSubmittedCapture_);
  const bool overBudget =
      recentSends_.overBudget(at, static_cast<std::uint32_t>(std::max(encoder_->kbps(), 0)));
  bool accepted = false;
  if (wantsKeyframe_ || wantsRefresh_) {
    // A keyframe or refresh repairs the picture: it is never held back.
    lastKeyframe_ = at;
    accepted = encoder_->encode(buffer, captureTime, wantsKeyframe_, !wantsKeyframe_);
  } else {
    if (overBudget) {
      ++window_.skipped;
      return false;
    }
    accepted = encoder_->encode(buffer, captureTime, false, false);
  }
  if (!accepted) return false;
  lastSubmittedCapture_ = captureTime;
  wantsKeyframe_ = false;
  wantsRefresh_ = false;
  return true;
}

void HostServer::frameEncoded(EncodedFrame frame) { sendEncodedFrame(frame); }

void HostServer::frameDropped() { latestUnsent_ = true; }

void HostServer::sendEncodedFrame(const EncodedFrame& frame) {
  if (!client_ || !isAuthorized(client_->id)) return;
  std::vector<VideoPacket> packets = frame.packets(rate_.dataPerParity());
  // A frame too large for its layout cannot reach the client whole; the client sees the gap.
  if (packets.empty()) return;
  const bool keep = frame.isKeyframe || frame.refreshBase.has_value();
  std::vector<VideoPacket> data;
  std::uint64_t dataBytes = 0;
  std::uint64_t wireBytes = 0;
  for (const auto& packet : packets) {
    wireBytes += packet.payload.size() + StreamProtocol::videoHeaderSize;
    if (packet.isParity) continue;
    dataBytes += packet.payload.size();
    data.push_back(packet);
  }
  const HostTime at = now();
  history_.record(frame.number, std::move(data), keep, at);
  if (keep) lastKeyframeBytes_ = dataBytes;
  if (frame.isKeyframe) {
    ++window_.keyframes;
  } else if (frame.refreshBase) {
    ++window_.refreshes;
  }
  recentSends_.add(at, wireBytes);
  const ConnectionId id = client_->id;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    paceQueue_.push_back(Paced{std::move(packets[i]), id, at, i + 1 == packets.size()});
  }
  ++window_.frames;
  drainPaceQueue();
}

void HostServer::sendLatestPicture() {
  if (!latestBuffer_) return;
  const HostTime at = now();
  if (latestUnsent_) {
    latestUnsent_ = !sendLatestFrame(latestBuffer_, at);
    return;
  }
  // A still screen is encoded again a few times, which lets the encoder refine it.
  if (refinementsLeft_ > 0 && at > lastCaptureAt_ && at - lastCaptureAt_ > stillAfter &&
      sendLatestFrame(latestBuffer_, at)) {
    --refinementsLeft_;
    ++window_.refinements;
  }
}

}  // namespace halvorn
