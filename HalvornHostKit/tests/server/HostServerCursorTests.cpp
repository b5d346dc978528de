// The host server's cursor forwarding and clipboard text towards the device, on manual
// queues with a scripted capturer, encoder, cursor monitor and client.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "HalvornHostKit/server/HostServer.h"
#include "HalvornStream/base/ManualQueue.h"
#include "HalvornStream/security/MemoryTrustStore.h"
#include "support/FakeTransport.h"
#include "support/HostFakes.h"
#include "support/ScriptedClient.h"
#include "support/StreamFakes.h"

namespace halvorn {
namespace {

using testing::FakeTransport;
using testing::ScriptedCapturer;
using testing::ScriptedClient;

constexpr std::uint16_t port = 40000;
constexpr HostTime tick = HostServer::tickInterval;

class RecordingCursorMonitor final : public CursorMonitoring {
 public:
  struct Start {
    std::uint32_t display;
    int pixelWidth;
  };
  void start(std::uint32_t display, int pixelWidth) override { starts.push_back({display, pixelWidth}); }
  void stop() override { ++stops; }
  std::vector<Start> starts;
  int stops = 0;
};

CursorMonitoring::Shape shapeOf(std::uint32_t id, std::size_t pngBytes) {
  return {id, 2, 3, Bytes(pngBytes, static_cast<std::uint8_t>(id))};
}

class HostCursor : public ::testing::Test {
 protected:
  void SetUp() override {
    HostServices services;
    services.queue = queue;
    services.captureTasks = queue;
    services.capturer = capturer;
    services.cursorMonitor = monitor;
    services.injector = injector;
    services.mainThread = std::make_shared<QueueMainThread>(mainQueue);
    services.encoders.make = testing::makeScriptedEncoder;
    services.encoders.recommendedBands = [](int, int) { return 1; };
    services.transport = testing::fakeTransportInto(transport);
    server = HostServer::make(DeviceIdentity::generate(), trust, services);
    server->start(5960, "Test Computer");
    pump();
  }
  void pump() {
    while (queue->runUntilIdle() + mainQueue->runUntilIdle() > 0) {
    }
  }
  void advance(HostTime by) {
    const HostTime end = queue->now() + by;
    while (queue->now() < end) {
      queue->advance(std::min<HostTime>(tick, end - queue->now()));
      pump();
    }
  }
  void connect(bool drawsCursor) {
    trust->trust(device.publicKeyView(), device.name());
    auto flow = transport->receive("127.0.0.1", port, device.connect());
    pump();
    ASSERT_TRUE(device.acceptHello(flow->take().at(0)));
    send(hello(drawsCursor));
  }
  StreamMessage hello(bool drawsCursor) {
    StreamMessage::Hello body;
    body.maxWidth = 1280;
    body.maxHeight = 720;
    body.localCursor = drawsCursor;
    return StreamMessage{body};
  }
  void send(const StreamMessage& message) {
    transport->receive("127.0.0.1", port, device.seal(message));
    pump();
  }
  template <typename T>
  std::vector<T> received() {
    std::vector<T> found;
    for (const auto& datagram : transport->latest("127.0.0.1", port)->take())
      if (auto message = device.open(datagram))
        if (auto* body = std::get_if<T>(&message->value)) found.push_back(*body);
    return found;
  }
  void moved(std::uint32_t id, std::uint16_t x, std::uint16_t y, bool inside) {
    mainQueue->post([this, id, x, y, inside] { monitor->onUpdate(id, x, y, inside); });
    pump();
  }
  void newShape(const CursorMonitoring::Shape& shape) {
    mainQueue->post([this, shape] { monitor->onShape(shape); });
    pump();
  }

  std::shared_ptr<ManualQueue> queue = std::make_shared<ManualQueue>();
  std::shared_ptr<ManualQueue> mainQueue = std::make_shared<ManualQueue>();
  std::shared_ptr<MemoryTrustStore> trust = std::make_shared<MemoryTrustStore>();
  std::shared_ptr<ScriptedCapturer> capturer = std::make_shared<ScriptedCapturer>();
  std::shared_ptr<RecordingCursorMonitor> monitor = std::make_shared<RecordingCursorMonitor>();
  std::shared_ptr<testing::RecordingInjector> injector = std::make_shared<testing::RecordingInjector>();
  FakeTransport* transport = nullptr;
  std::shared_ptr<HostServer> server;
  ScriptedClient device{"Test iPad"};
};

TEST_F(HostCursor, TheCaptureLeavesTheCursorOutExactlyWhenTheClientDrawsItAndOnlyThenTheMonitorRuns) {
  connect(false);
  ASSERT_EQ(capturer->starts.size(), 1U);
  EXPECT_TRUE(capturer->starts[0].showsCursor);
  EXPECT_TRUE(monitor->starts.empty());

  send(hello(true));
  ASSERT_EQ(capturer->starts.size(), 2U);
  EXPECT_FALSE(capturer->starts[1].showsCursor);
  ASSERT_EQ(monitor->starts.size(), 1U);
  EXPECT_EQ(monitor->starts[0].display, capturer->displayID());
  EXPECT_EQ(monitor->starts[0].pixelWidth, capturer->nativeWidth());

  send(StreamMessage{StreamMessage::Bye{}});
  EXPECT_GE(monitor->stops, 1);
}

TEST_F(HostCursor, PositionsCarrySerialsAndTheInsideFlagAndRepeatOnlyAfterHalfASecond) {
  connect(true);
  received<StreamMessage::Cursor>();
  moved(9, 100, 100, true);
  moved(9, 100, 100, true);  // at rest, too soon
  moved(9, 120, 100, true);
  moved(9, 120, 100, false);  // left the captured monitor
  auto cursors = received<StreamMessage::Cursor>();
  ASSERT_EQ(cursors.size(), 3U);
  EXPECT_EQ(cursors[0].serial, 1U);
  EXPECT_EQ(cursors[2].serial, 3U);
  EXPECT_EQ(cursors[1].x, 120);
  EXPECT_TRUE(cursors[1].visible);
  EXPECT_FALSE(cursors[2].visible);
  EXPECT_EQ(cursors[0].inputApplied, 0U);
  advance(millisecondsToHostTime(500));
  received<StreamMessage::Cursor>();
  moved(9, 120, 100, false);
  cursors = received<StreamMessage::Cursor>();
  ASSERT_EQ(cursors.size(), 1U);
  EXPECT_EQ(cursors[0].serial, 4U);
}

TEST_F(HostCursor, APointerEventCountsAsAppliedOnlyOnceTheCursorReachesItOrAfterThreeTenthsOfASecond) {
  connect(true);
  const auto pointerTo = [this](std::uint32_t number, std::uint16_t x, std::uint16_t y) {
    send(StreamMessage{StreamMessage::Input{number, {InputEvent{InputEvent::Pointer{x, y, 0}}}}});
  };
  const auto lastApplied = [this] {
    auto cursors = received<StreamMessage::Cursor>();
    EXPECT_FALSE(cursors.empty());
    return cursors.empty() ? std::optional<std::uint32_t>{} : cursors.back().inputApplied;
  };
  pointerTo(1, 500, 300);
  moved(9, 100, 100, true);
  EXPECT_EQ(lastApplied(), 0U);
  moved(9, 496, 300, true);  // four pixels short
  EXPECT_EQ(lastApplied(), 0U);
  moved(9, 497, 303, true);  // within three in both directions
  EXPECT_EQ(lastApplied(), 1U);

  pointerTo(2, 800, 600);
  moved(9, 600, 400, true);
  EXPECT_EQ(lastApplied(), 1U);
  advance(millisecondsToHostTime(200));
  moved(9, 610, 400, true);
  EXPECT_EQ(lastApplied(), 1U);
  advance(millisecondsToHostTime(150));  // the cursor never gets there: given up after 0.3 s
  moved(9, 620, 400, true);
  EXPECT_EQ(lastApplied(), 2U);
}

TEST_F(HostCursor, AClientThatStopsDrawingTheCursorGetsNoMoreCursorMessages) {
  connect(true);
  send(hello(false));
  EXPECT_EQ(monitor->stops, 1);
  received<StreamMessage::Cursor>();
  moved(9, 100, 100, true);
  newShape(shapeOf(9, 500));
  EXPECT_TRUE(received<StreamMessage::Cursor>().empty());
  EXPECT_TRUE(received<StreamMessage::CursorShape>().empty());
}

TEST_F(HostCursor, ShapesGoOutOnceAndAgainOnRequestWithinTheBudget) {
  connect(true);
  newShape(shapeOf(11, 2500));
  EXPECT_EQ(received<StreamMessage::CursorShape>().size(), 3U);
  // Two asks 0.2 s apart: one resend; 0.4 s apart: two.
  send(StreamMessage{StreamMessage::CursorRequest{11}});
  advance(millisecondsToHostTime(200));
  send(StreamMessage{StreamMessage::CursorRequest{11}});
  EXPECT_EQ(received<StreamMessage::CursorShape>().size(), 3U);
  advance(millisecondsToHostTime(200));
  send(StreamMessage{StreamMessage::CursorRequest{11}});
  EXPECT_EQ(received<StreamMessage::CursorShape>().size(), 3U);
  // An unknown shape is not answered.
  send(StreamMessage{StreamMessage::CursorRequest{77}});
  EXPECT_TRUE(received<StreamMessage::CursorShape>().empty());
}

TEST_F(HostCursor, ARequestBeyondTheBudgetIsDroppedUntilTheTickRefillsIt) {
  connect(true);
  // 66 pieces cost 79,200 of the 80,000 bytes.
  newShape(shapeOf(13, 65'536));
  newShape(shapeOf(15, 1000));
  received<StreamMessage::CursorShape>();
  send(StreamMessage{StreamMessage::CursorRequest{13}});
  EXPECT_EQ(received<StreamMessage::CursorShape>().size(), 66U);
  send(StreamMessage{StreamMessage::CursorRequest{15}});  // 1,200 > 800 left
  EXPECT_TRUE(received<StreamMessage::CursorShape>().empty());
  advance(tick);
  send(StreamMessage{StreamMessage::CursorRequest{15}});
  EXPECT_EQ(received<StreamMessage::CursorShape>().size(), 1U);
}

TEST_F(HostCursor, AShapeArrivingWhileSixtyFiveAreStoredEmptiesTheStore) {
  connect(true);
  for (std::uint32_t id = 1; id <= 65; ++id) newShape(shapeOf(2 * id + 1, 100));
  newShape(shapeOf(999, 100));
  advance(secondsToHostTime(1));
  received<StreamMessage::CursorShape>();
  send(StreamMessage{StreamMessage::CursorRequest{3}});
  EXPECT_TRUE(received<StreamMessage::CursorShape>().empty());
  send(StreamMessage{StreamMessage::CursorRequest{999}});
  EXPECT_EQ(received<StreamMessage::CursorShape>().size(), 1U);
}

TEST_F(HostCursor, ClipboardTextIsResentEveryThirdTickUntilAcknowledged) {
  server->sendClipboard("nobody listens");
  pump();
  connect(false);
  advance(secondsToHostTime(1));
  EXPECT_TRUE(received<StreamMessage::Clipboard>().empty());

  server->sendClipboard(std::string(2500, 'a'));
  pump();
  auto pieces = received<StreamMessage::Clipboard>();
  ASSERT_EQ(pieces.size(), 3U);
  advance(millisecondsToHostTime(300));
  EXPECT_EQ(received<StreamMessage::Clipboard>().size(), 3U);
  send(StreamMessage{StreamMessage::ClipboardAck{pieces[0].transfer}});
  advance(secondsToHostTime(1));
  EXPECT_TRUE(received<StreamMessage::Clipboard>().empty());

  // Without an ack, the resends stop after 10 s.
  server->sendClipboard("lost");
  pump();
  advance(secondsToHostTime(10));
  received<StreamMessage::Clipboard>();
  advance(secondsToHostTime(1));
  EXPECT_TRUE(received<StreamMessage::Clipboard>().empty());
}

}  // namespace
}  // namespace halvorn
