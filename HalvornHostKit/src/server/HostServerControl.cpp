// Bit-rate control from the client's reports, the capture scale that follows the bit rate,
// the client's frame rate, liveness and the one-second statistics.

#include <algorithm>
#include <exception>
#include <string>

#include "HalvornHostKit/server/HostServer.h"
#include "server/ErrorText.h"

namespace halvorn {

void HostServer::handleReport(const StreamMessage::Report& report) {
  if (!encoder_) return;
  window_.addLost(report.framesLost);
  RateController::Context context;
  context.now = now();
  context.kbps = static_cast<std::uint32_t>(std::max(encoder_->kbps(), 0));
  context.maxKbps = static_cast<std::uint32_t>(maxKbps_);
  context.totalVideoSent = totalVideoSent_;
  context.lastKeyframeBytes = lastKeyframeBytes_;
  context.lastKeyframe = lastKeyframe_;
  context.clientRefreshes = clientRefreshes_;
  const auto decision = rate_.handleReport(report, context);
  if (decision.keyframeHonoured) {
    if (decision.wantsKeyframe) wantsKeyframe_ = true;
    if (decision.wantsRefresh) wantsRefresh_ = true;
    if (latestBuffer_ && sendLatestFrame(latestBuffer_, now())) latestUnsent_ = false;
  }
  if (decision.newKbps) setBitrate(*decision.newKbps);
}

void HostServer::setBitrate(std::uint32_t kbps) {
  if (encoder_) encoder_->setBitrate(static_cast<int>(kbps));
}

void HostServer::adaptResolution() {
  const auto& capturer = services_.capturer;
  if (!capturing_ || resizing_ || !encoder_ || !client_ || pausedForSilence_ || !capturer ||
      capturer->nativeWidth() <= 0 || capturer->nativeHeight() <= 0 ||
      encoder_->width() != capturer->width() || encoder_->height() != capturer->height()) {
    resolutionCandidate_.reset();
    return;
  }
  const int kbps = encoder_->kbps();
  const double bitsPerPixel =
      kbps * 1000.0 / (static_cast<double>(capturer->nativeWidth()) * capturer->nativeHeight());
  const auto target =
      ScalePolicy::decide(ScalePolicy::level(capturer->scale()), bitsPerPixel, now(), resolutionCandidate_);
  if (!target) return;
  resizing_ = true;
  const double scale = ScalePolicy::scales[static_cast<std::size_t>(*target)];
  const std::uint64_t generation = captureGeneration_;
  chainCaptureTask([weak = weak_from_this(), scale, generation, kbps] {
    if (auto server = weak.lock()) server->applyScale(scale, generation, kbps);
  });
}

void HostServer::applyScale(double scale, std::uint64_t generation, int kbps) {
  // Runs on the capture chain; the result goes back to the host queue.
  std::optional<std::string> error;
  try {
    services_.capturer->setScale(scale);
  } catch (...) {
    error = currentErrorText();
  }
  services_.queue->post([weak = weak_from_this(), scale, generation, kbps, error] {
    auto server = weak.lock();
    if (!server) return;
    if (error) server->log("Resolution not changed: " + *error);
    server->resizing_ = false;
    if (error || generation != server->captureGeneration_ || !server->capturing_ || !server->client_) return;
    if (!server->configureEncoder(server->clientChroma_)) {
      server->reconcileEncoderSize();
      return;
    }
    server->log("Resolution at " + std::to_string(static_cast<long long>(scale * 100)) + "% (" +
                std::to_string(static_cast<long long>(kbps / 1000)) + " Mbit/s)");
  });
}

void HostServer::reconcileEncoderSize() {
  const auto& capturer = services_.capturer;
  if (!capturing_ || resizing_ || !client_ || !capturer) return;
  if (encoder_ && encoder_->width() == capturer->width() && encoder_->height() == capturer->height()) return;
  if (configureEncoder(clientChroma_)) return;
  // No encoder of the capture's size can be made: the capture goes back to the encoder's.
  if (!encoder_ || capturer->nativeWidth() < 1) return;
  const double scale = ScalePolicy::scales[static_cast<std::size_t>(
      ScalePolicy::level(static_cast<double>(encoder_->width()) / capturer->nativeWidth()))];
  if (scale == capturer->scale()) return;
  resizing_ = true;
  const std::uint64_t generation = captureGeneration_;
  chainCaptureTask([weak = weak_from_this(), capturer, scale, generation] {
    try {
      capturer->setScale(scale);
    } catch (...) {
      // The size stays mismatched; the next repair tries again.
    }
    auto server = weak.lock();
    if (!server) return;
    server->services_.queue->post([weak, generation] {
      auto back = weak.lock();
      if (!back) return;
      back->resizing_ = false;
      if (generation == back->captureGeneration_ && back->capturing_ && back->client_)
        back->configureEncoder(back->clientChroma_);
    });
  });
}

void HostServer::setClientFrameRate(int fps) {
  if (fps == clientFrameRate_) return;
  clientFrameRate_ = fps;
  if (encoder_) encoder_->setFrameRate(fps);
  if (!capturing_ || !services_.capturer) return;
  chainCaptureTask([weak = weak_from_this(), capturer = services_.capturer, queue = services_.queue, fps] {
    try {
      capturer->setFrameRate(fps);
    } catch (...) {
      queue->post([weak, error = currentErrorText()] {
        if (auto server = weak.lock()) server->log("Frame rate not changed: " + error);
      });
    }
  });
}

void HostServer::checkLiveness() {
  if (!client_) return;
  const HostTime at = now();
  const HostTime silence = lastReport_ && at > *lastReport_ ? at - *lastReport_ : 0;
  if (!lastReport_ || silence > stopAfterSilence) {
    stopStreaming("no response from the client for 15 seconds");
  } else if (!pausedForSilence_ && silence > pauseAfterSilence) {
    pausedForSilence_ = true;
    log("The client isn\u2019t responding: streaming paused");
  }
}

void HostServer::reportStatistics() {
  const HostTime at = now();
  if (at < window_.start || at - window_.start < statisticsWindow) return;
  if (encoder_ && client_ && onStatistics) {
    const double seconds = static_cast<double>(at - window_.start) / 1e9;
    Statistics statistics;
    statistics.fps = static_cast<double>(window_.frames) / seconds;
    statistics.kbps = encoder_->kbps();
    statistics.sentMbps = static_cast<double>(window_.bytes) * 8 / seconds / 1e6;
    statistics.lostFrames = window_.lost;
    statistics.keyframes = window_.keyframes;
    statistics.refinements = window_.refinements;
    statistics.chroma = encoder_->chroma();
    statistics.width = encoder_->width();
    statistics.height = encoder_->height();
    statistics.retransmitted = window_.retransmitted;
    statistics.skipped = window_.skipped;
    statistics.refreshes = window_.refreshes;
    statistics.captureMs = medianMilliseconds(window_.captureDelays);
    statistics.encodeMs = medianMilliseconds(encoder_->takeEncodeTimes());
    statistics.pacingMs = medianMilliseconds(window_.pacingDelays);
    statistics.bands = encoder_->bands();
    onStatistics(statistics);
  }
  window_.restart(at);
}

}  // namespace halvorn
