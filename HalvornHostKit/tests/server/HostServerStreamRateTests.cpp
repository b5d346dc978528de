// labels: threaded;serial
// The whole host on real loopback UDP, with the real capturer on an X server of the test's
// own and the real encoder: a device receives video data at the encoder's bit rate.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <vector>

#include "HalvornStream/wire/StreamProtocol.h"
#include "support/NoisePainter.h"
#include "support/PrivateXServer.h"
#include "support/RealHostStream.h"

namespace halvorn {
namespace {

using namespace std::chrono_literals;

// A screen small enough for x265 to keep pace with the capture, painted
// with cells of random colour: between the finest and the coarsest quantizer such a frame
// costs from several times to a fraction of the bytes the rate allows it, so the encoder's
// rate control, not the content, decides what is sent. Painted at twice the capture rate, so
// that every capture finds a new picture.
constexpr int screenWidth = 320;
constexpr int screenHeight = 180;
constexpr std::uint32_t cellPixels = 4;
constexpr auto paintInterval = std::chrono::microseconds(1'000'000 / 120);
// Slow start takes the rate from where a new client starts to this ceiling within the
// warm-up, and there it stays: reports without queue or delivery figures never lower it. At
// this rate a frame spans enough packets for its parity packet to stay a small share.
constexpr std::uint32_t ceilingKbps = 8000;
constexpr auto reportInterval = 100ms;
constexpr std::int64_t nanosecondsPerSecond = 1'000'000'000;
// The first keyframe, slow start and the quantizer's settling are left out.
constexpr std::size_t warmUpSeconds = 3;
constexpr std::size_t measuredSeconds = 6;
constexpr double tolerance = 0.10;
constexpr auto deadline = 60s;

// What the device saw in one second of arrival time.
struct Second {
  double dataBytes = 0;  // payload + video header of each data packet, as the host counts them
  double parityBytes = 0;
  double kbpsSum = 0;  // the rate that each pong of the second announced
  int pongs = 0;
  double rateBytes() const { return pongs ? kbpsSum / pongs * 125 : 0; }
};

TEST(HostServerStreamRate, DataArrivesAtTheRateInForce) {
  auto x = testing::PrivateXServer::start(screenWidth, screenHeight);
  ASSERT_TRUE(x) << "no Xvfb could start";
  testing::NoisePainter painter(x->display(), paintInterval, cellPixels);
  ASSERT_TRUE(painter.ok());

  ScreenCapturer::Options capture;
  capture.xDisplay = x->display();
  capture.capturesAudio = false;
  std::mutex statisticsMutex;
  std::vector<HostServer::Statistics> statistics;
  testing::RealHostStream stream("Rate iPad", capture, [&](HostServer& server) {
    server.onStatistics = [&](const HostServer::Statistics& s) {
      std::lock_guard lock(statisticsMutex);
      statistics.push_back(s);
    };
  });
  ASSERT_TRUE(stream.connect());

  stream.requestVideo(ceilingKbps);

  std::vector<Second> seconds(warmUpSeconds + measuredSeconds);
  std::optional<std::int64_t> origin;  // arrival of the first video packet
  std::uint32_t packetsSinceReport = 0, framesSinceReport = 0;
  const auto begin = std::chrono::steady_clock::now();
  auto lastReport = begin;
  bool complete = false;
  while (!complete && std::chrono::steady_clock::now() - begin < deadline) {
    const auto now = std::chrono::steady_clock::now();
    if (now - lastReport >= reportInterval) {
      // Everything arrived: the parity share falls to its lowest, and without a queue or
      // delivery figure nothing lowers the rate.
      StreamMessage::Report report;
      report.clientTime = static_cast<std::uint64_t>(now.time_since_epoch().count());
      report.framesReceived = framesSinceReport;
      report.packetsExpected = packetsSinceReport;
      stream.send(StreamMessage{report});
      packetsSinceReport = framesSinceReport = 0;
      lastReport = now;
    }
    auto arrival = stream.receive();
    if (!arrival) continue;
    auto message = stream.open(arrival->datagram);
    if (!message) continue;
    auto* pong = std::get_if<StreamMessage::Pong>(&message->value);
    auto* packet = std::get_if<VideoPacket>(&message->value);
    if (packet && !origin) origin = arrival->at;
    if (!origin || (!pong && !packet)) continue;
    const auto index = static_cast<std::size_t>((arrival->at - *origin) / nanosecondsPerSecond);
    if (index >= seconds.size()) {
      complete = true;
    } else if (pong) {
      seconds[index].kbpsSum += pong->kbps;
      ++seconds[index].pongs;
    } else if (packet->isParity) {
      seconds[index].parityBytes +=
          static_cast<double>(packet->payload.size() + StreamProtocol::videoHeaderSize);
    } else if (!packet->isRetransmission) {
      seconds[index].dataBytes +=
          static_cast<double>(packet->payload.size() + StreamProtocol::videoHeaderSize);
      ++packetsSinceReport;
      if (packet->index + 1 == packet->count) ++framesSinceReport;
    }
  }
  stream.stop();

  {
    std::lock_guard lock(statisticsMutex);
    for (const auto& s : statistics) {
      std::printf("host: %.1f frames/s, %d kbit/s, %.2f Mbit/s sent, %llu skipped, encode %.1f ms\n", s.fps,
                  s.kbps, s.sentMbps, static_cast<unsigned long long>(s.skipped), s.encodeMs.value_or(0));
    }
  }
  ASSERT_TRUE(complete) << "the stream did not last " << seconds.size() << " s";
  std::vector<double> ratios;
  for (std::size_t i = 0; i < seconds.size(); ++i) {
    const Second& s = seconds[i];
    const double ratio = s.rateBytes() > 0 ? s.dataBytes / s.rateBytes() : 0;
    std::printf("second %zu%s: %.0f data bytes (and %.0f parity), rate in force %.0f bytes/s, ratio %.3f\n",
                i, i < warmUpSeconds ? " (warm-up)" : "", s.dataBytes, s.parityBytes, s.rateBytes(), ratio);
    if (i < warmUpSeconds) continue;
    EXPECT_GT(s.pongs, 0) << "no rate announced in second " << i;
    ratios.push_back(ratio);
  }
  // A stall of this loaded machine (a capture or an encode waiting for a core) can cut one
  // second short, while the encoder balances its budget over half a second at a time: the
  // claim is made on the median second of the window, not on each.
  std::nth_element(ratios.begin(), ratios.begin() + static_cast<std::ptrdiff_t>(ratios.size() / 2),
                   ratios.end());
  const double median = ratios[ratios.size() / 2];
  std::printf("median second: %.3f of the rate in force\n", median);
  EXPECT_GE(median, 1 - tolerance);
  EXPECT_LE(median, 1 + tolerance);
}

}  // namespace
}  // namespace halvorn
