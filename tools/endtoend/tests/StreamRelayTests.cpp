// labels: x11
// A scrolling screen streams through a relay that loses, duplicates and reorders datagrams
// both ways, with fixed seeds. Twice more the way to the client fails: a burst of
// consecutive datagrams is lost, which retransmission alone repairs, and the link goes dark
// for longer than the host keeps ordinary frames, after which only a new start frame can,
// and the client must ask for one. Under ThreadSanitizer drawing and comparing pictures
// takes over a second each and a report can wait most of a second on the host queue, so
// the times shown here mean nothing there; the relay's own tests and the still-picture
// tests run the same threads under it.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <vector>

#include "support/ScreenPictures.h"
#include "support/ScrollingScreen.h"
#include "support/StreamRig.h"

namespace halvorn::testing {
namespace {

using namespace std::chrono_literals;

// The floor of the loss-free moving test holds here too: what the client composes is
// decoded from complete frames, however they were repaired. Measured: the worst picture
// 31.7 to 37 dB, the median 41.5 dB, as on a clean link.
constexpr double lossyScreenPsnr = 30.0;
constexpr double stallSeconds = 1.0;
constexpr int scrollStep = 12;
constexpr auto measuredAfter = 2s;  // past slow start
// Each phase lasts at least its time and until enough pictures were checked, which under
// sanitizers takes longer.
constexpr auto burstAt = 4500ms;
constexpr HostTime burstAfterSettling = millisecondsToHostTime(1000);
constexpr auto outageAfterBurst = 2500ms;
constexpr auto drawingAfterOutage = 4s;
constexpr std::size_t enoughPerPhase = 6;
constexpr auto deadline = 60s;
// More than parity can rebuild in any frame they hit.
constexpr std::uint64_t burstDatagrams = 8;
// Pictures composed after the burst that must follow on without a gap.
constexpr std::size_t afterBurstPictures = 10;
// Longer than the host keeps ordinary frames (0.5 s): what went missing in its first part
// is gone for good.
constexpr HostTime outageSpan = millisecondsToHostTime(700);

Impairment lossy(std::uint32_t seed) {
  Impairment impairment;
  impairment.loss = 0.02;
  impairment.duplicate = 0.01;
  impairment.reorder = 0.05;
  impairment.jitter = millisecondsToHostTime(1);
  impairment.seed = seed;
  return impairment;
}

double seconds(HostTime nanoseconds) { return static_cast<double>(nanoseconds) / 1e9; }

struct Outage {
  HostTime from = 0;
  HostTime until = 0;
};

struct Stall {
  double seconds = 0;
  ComposedMark before, after;  // the pictures around it
};

// The longest stall since `since`: the time from a change of the screen to the next composed
// picture, not counting the outage itself (so a gap across it may last the outage plus a second,
// the time the stream has to repair). Measured from the change rather than from the
// picture before, so a screen drawn slowly (under sanitizers) does not count as a stall.
Stall longestStall(const std::vector<ComposedMark>& composed, const std::vector<HostTime>& drawnAt,
                   HostTime since, const Outage& outage) {
  Stall longest;
  for (std::size_t i = 1; i < composed.size(); ++i) {
    const HostTime previous = composed[i - 1].composedAt, to = composed[i].composedAt;
    if (previous < since) continue;
    const auto change = std::upper_bound(drawnAt.begin(), drawnAt.end(), previous);
    if (change == drawnAt.end() || *change >= to) continue;
    HostTime stall = to - *change;
    const HostTime darkFrom = std::max(*change, outage.from), darkTo = std::min(to, outage.until);
    if (darkTo > darkFrom) stall -= darkTo - darkFrom;
    if (seconds(stall) > longest.seconds) longest = Stall{seconds(stall), composed[i - 1], composed[i]};
  }
  return longest;
}

std::uint64_t sum(const std::vector<HostServer::Statistics>& windows, std::size_t from, std::size_t to,
                  std::uint64_t HostServer::Statistics::*field) {
  std::uint64_t total = 0;
  for (std::size_t i = from; i < std::min(to, windows.size()); ++i) total += windows[i].*field;
  return total;
}

// The last picture composed before `time`, or the first when none was.
std::vector<ComposedMark>::const_iterator lastBefore(const std::vector<ComposedMark>& composed,
                                                     HostTime time) {
  auto found =
      std::find_if(composed.begin(), composed.end(), [&](const auto& c) { return c.composedAt >= time; });
  return found == composed.begin() ? found : std::prev(found);
}

TEST(StreamRelay, AScrollingScreenSurvivesLossABurstAndAnOutage) {
  const auto size = screenSize();
  ASSERT_TRUE(size) << "no X server on $DISPLAY";
  ScrollingScreen screen(size->first, size->second, scrollStep);
  StreamRigOptions options;
  options.bands = 2;
  // The rate stays at the floor, so the capture scale is lowered once, early, and stays: a
  // scale change starts a new encoder, whose keyframe would hide what burst and outage show,
  // and which under sanitizers takes longer than a stall may.
  options.maxKbps = 1000;
  options.toHost = lossy(21);
  options.toClient = lossy(22);
  StreamRig rig(options);
  std::mutex captureTimesMutex;
  std::vector<HostTime> captureTimes;  // of every composed picture, in order
  rig.onPicture([&](const ComposedPicture& picture) {
    {
      std::lock_guard lock(captureTimesMutex);
      captureTimes.push_back(picture.captureTime);
    }
    screen.offer(picture);
  });

  std::optional<HostTime> settledAt, burstAtTime;
  std::optional<Outage> outage;
  std::size_t windowsBeforeBurst = 0, windowsBeforeOutage = 0;
  std::optional<LossyRelay::Counters> afterBurst;
  ScrollingScreen::Elapsed burstBegan{}, outageBegan{};
  ASSERT_TRUE(screen.scroll(measuredAfter, [&](ScrollingScreen::Elapsed elapsed) {
    // Called right after a picture was drawn: its frame is on its way.
    const std::size_t checked = screen.checkedCount();
    const HostTime now = SystemClock::shared().now();
    if (!settledAt) {
      const auto windows = rig.hostStatistics();
      if (!windows.empty() && windows.back().width < size->first) settledAt = now;
    } else if (!burstAtTime) {
      if (elapsed >= burstAt && now - *settledAt >= burstAfterSettling && checked >= enoughPerPhase) {
        windowsBeforeBurst = rig.hostStatistics().size();
        burstAtTime = now;
        EXPECT_TRUE(rig.dropNextToClient(burstDatagrams));
        burstBegan = elapsed;
      }
    } else if (!outage) {
      if (elapsed - burstBegan >= outageAfterBurst && checked >= 2 * enoughPerPhase) {
        afterBurst = rig.relayCounters();
        windowsBeforeOutage = rig.hostStatistics().size();
        Outage dark;
        dark.from = SystemClock::shared().now();
        EXPECT_TRUE(rig.blackOutToClient(outageSpan));
        dark.until = SystemClock::shared().now() + outageSpan;
        outage = dark;
        outageBegan = elapsed;
      }
    } else if (elapsed - outageBegan >= drawingAfterOutage &&
               screen.checkedCount(outage->until) >= enoughPerPhase) {
      return false;
    }
    return elapsed < deadline;
  }));
  const auto relay = rig.relayCounters();
  rig.stop();
  const ScrollResults results = screen.finish();
  ASSERT_TRUE(settledAt && burstAtTime && outage && afterBurst && relay)
      << "the phases did not finish in time";
  const auto host = rig.hostStatistics();
  const auto client = rig.clientStatistics();
  ASSERT_FALSE(client.empty());

  EXPECT_TRUE(rig.disconnects().empty());
  EXPECT_GT(relay->toClientDropped, relay->toClientForced) << "random loss towards the client";
  EXPECT_GT(relay->toHostDropped, 0u);

  // Pictures keep matching the drawn ones, before burst and outage, between and after them.
  ASSERT_GE(results.checked.size(), 3 * enoughPerPhase) << "too few pictures arrived while the screen moved";
  const auto worst = std::min_element(results.checked.begin(), results.checked.end(),
                                      [](const auto& a, const auto& b) { return a.decibels < b.decibels; });
  EXPECT_GE(worst->decibels, lossyScreenPsnr) << "stamp " << worst->stamp;
  EXPECT_LE(results.unreadable, results.checked.size() / 10);
  EXPECT_GE(screen.checkedCount(outage->until), enoughPerPhase) << "the picture did not come back";

  // Repairs, refinements and keyframes never show an older screen than the picture before.
  {
    std::lock_guard lock(captureTimesMutex);
    ASSERT_FALSE(captureTimes.empty());
    const auto back = std::adjacent_find(captureTimes.begin(), captureTimes.end(), std::greater<>());
    EXPECT_EQ(back, captureTimes.end())
        << "picture " << std::distance(captureTimes.begin(), back) + 1 << " of " << captureTimes.size()
        << " was captured before the one before it";
  }

  // Parity recovered packets.
  EXPECT_GT(client.back().packetsRecovered, 0u);

  // The burst: the host served what it swallowed again, and no frame went missing, so
  // decoding went on without a start frame.
  EXPECT_EQ(afterBurst->toClientForced, burstDatagrams);
  EXPECT_GT(sum(host, windowsBeforeBurst, windowsBeforeOutage, &HostServer::Statistics::retransmitted), 0u);
  auto acrossBurst = lastBefore(results.composed, *burstAtTime);
  ASSERT_GT(std::distance(acrossBurst, results.composed.cend()),
            static_cast<std::ptrdiff_t>(afterBurstPictures));
  for (std::size_t i = 0; i < afterBurstPictures && std::next(acrossBurst)->composedAt < outage->from;
       ++i, ++acrossBurst) {
    const ComposedMark& next = *std::next(acrossBurst);
    EXPECT_EQ(next.number, acrossBurst->number + 1) << "a frame lost in the burst";
    EXPECT_FALSE(next.startsDecoding) << "frame " << next.number;
  }

  // The outage: frames were lost for good; the client asked for a start frame, the host
  // made one, and the first picture after the loss is decoded from it. Found by frame
  // number, not by time: the decoder may still be working through what came before.
  EXPECT_GT(relay->toClientForced, afterBurst->toClientForced);
  const auto jump = std::adjacent_find(lastBefore(results.composed, outage->from), results.composed.cend(),
                                       [](const auto& a, const auto& b) { return b.number != a.number + 1; });
  ASSERT_NE(jump, results.composed.cend()) << "no frame lost in the outage";
  const ComposedMark firstAfter = *std::next(jump);
  EXPECT_TRUE(firstAfter.startsDecoding) << "frame " << firstAfter.number << " after " << jump->number;
  const std::uint64_t startFramesAfterOutage =
      sum(host, windowsBeforeOutage, host.size(), &HostServer::Statistics::keyframes) +
      sum(host, windowsBeforeOutage, host.size(), &HostServer::Statistics::refreshes);
  EXPECT_GT(startFramesAfterOutage, 0u);

  const Stall stall = longestStall(results.composed, results.drawnAt, *settledAt, *outage);
  EXPECT_LE(stall.seconds, stallSeconds)
      << "from frame " << stall.before.number << " to " << stall.after.number
      << (stall.after.startsDecoding ? " (a start frame)" : "") << ", "
      << seconds(stall.after.composedAt) - seconds(outage->until) << " s after the outage";

  std::vector<double> decibels;
  for (const auto& checked : results.checked) decibels.push_back(checked.decibels);
  std::sort(decibels.begin(), decibels.end());
  std::printf(
      "through the relay: %d drawn, %zu composed, %zu checked, worst %.1f dB, median %.1f dB; recovered %u, "
      "retransmitted %llu (%llu after the burst), keyframes %llu, refreshes %llu, lost frames %u; longest "
      "stall %.3f s, first picture %.3f s after the outage\n",
      results.drawn, results.composed.size(), decibels.size(), decibels.front(),
      decibels[decibels.size() / 2], client.back().packetsRecovered,
      static_cast<unsigned long long>(sum(host, 0, host.size(), &HostServer::Statistics::retransmitted)),
      static_cast<unsigned long long>(
          sum(host, windowsBeforeBurst, windowsBeforeOutage, &HostServer::Statistics::retransmitted)),
      static_cast<unsigned long long>(sum(host, 0, host.size(), &HostServer::Statistics::keyframes)),
      static_cast<unsigned long long>(sum(host, 0, host.size(), &HostServer::Statistics::refreshes)),
      client.back().framesLost, stall.seconds, seconds(firstAfter.composedAt) - seconds(outage->until));
}

}  // namespace
}  // namespace halvorn::testing
