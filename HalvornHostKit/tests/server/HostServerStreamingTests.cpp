// The active client and the streaming loop of the host server, on manual queues with a
// scripted capturer, encoder and client.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "HalvornHostKit/server/HostServer.h"
#include "HalvornStream/base/ManualQueue.h"
#include "HalvornStream/security/MemoryTrustStore.h"
#include "HalvornStream/wire/StreamProtocol.h"
#include "support/FakeTransport.h"
#include "support/HostFakes.h"
#include "support/ScriptedClient.h"
#include "support/StreamFakes.h"

namespace halvorn {

// Reaches into the server for what the wire cannot show.
struct HostServerProbe {
  static int maxKbps(const HostServer& server) { return server.maxKbps_; }
  static void addRecentSend(HostServer& server, std::uint64_t bytes) {
    server.recentSends_.add(server.now(), bytes);
  }
  static void wantRefresh(HostServer& server) { server.wantsRefresh_ = true; }
  static void wantKeyframe(HostServer& server) { server.wantsKeyframe_ = true; }
  static bool wantsKeyframe(const HostServer& server) { return server.wantsKeyframe_; }
  static std::int64_t retransmitBudget(const HostServer& server) { return server.retransmitBudget_; }
  static void setRetransmitBudget(HostServer& server, std::int64_t bytes) {
    server.retransmitBudget_ = bytes;
  }
  static double paceTokens(const HostServer& server) { return server.bucket_.tokens(); }
  static bool paused(const HostServer& server) { return server.pausedForSilence_; }
};

namespace {

using testing::FakeFlow;
using testing::FakeTransport;
using testing::ScriptedCapturer;
using testing::ScriptedClient;
using testing::ScriptedEncoder;

constexpr HostTime tick = HostServer::tickInterval;
constexpr HostTime oneSecond = secondsToHostTime(1);

StreamMessage::Hello helloWith(std::uint32_t maxKbps = 60000) {
  StreamMessage::Hello hello;
  hello.maxWidth = 1280;
  hello.maxHeight = 720;
  hello.maxKbps = maxKbps;
  return hello;
}

// A report that keeps the stream alive and changes no bit rate.
StreamMessage::Report quietReport(std::uint64_t clientTime = 0) {
  StreamMessage::Report report;
  report.clientTime = clientTime;
  return report;
}

class HostStreaming : public ::testing::Test {
 protected:
  void SetUp() override {
    // Fresh every time: table tests start over for each case.
    server.reset();
    queue = std::make_shared<ManualQueue>();
    captureTasks = std::make_shared<ManualQueue>();
    trust = std::make_shared<MemoryTrustStore>();
    capturer = std::make_shared<ScriptedCapturer>();
    injector = std::make_shared<testing::RecordingInjector>();
    awake = std::make_shared<testing::RecordingAwake>();
    tracker = std::make_shared<testing::RecordingTracker>();
    encoders.clear();
    failEncoder = false;
    device = ScriptedClient("First iPad");
    logs.clear();
    clients.clear();
    privacy.clear();
    statistics.clear();
    HostServices services;
    services.queue = queue;
    services.captureTasks = captureTasks;
    services.capturer = capturer;
    services.injector = injector;
    services.awake = awake;
    services.areaTracker = tracker;
    services.encoders.make = [this](int width, int height, Chroma chroma, int kbps, std::uint32_t first,
                                    int bands) -> std::shared_ptr<VideoEncoding> {
      if (failEncoder) throw std::runtime_error("no session");
      auto made = std::make_shared<ScriptedEncoder>(width, height, chroma, kbps, first, bands);
      encoders.push_back(made);
      return made;
    };
    services.encoders.recommendedBands = [](int, int) { return 4; };
    services.transport = testing::fakeTransportInto(transport);
    server = HostServer::make(DeviceIdentity::generate(), trust, services);
    server->onLog = [this](const std::string& line) { logs.push_back(line); };
    server->onClientChanged = [this](const std::optional<std::string>& host) { clients.push_back(host); };
    server->onPrivacyChanged = [this](bool on) { privacy.push_back(on); };
    server->onStatistics = [this](const HostServer::Statistics& s) { statistics.push_back(s); };
    server->start(5960, "Test Computer");
    pump();
  }

  // Runs both queues until neither has anything ready.
  void pump() {
    while (queue->runUntilIdle() + captureTasks->runUntilIdle() > 0) {
    }
  }
  void advance(HostTime by) {
    const HostTime end = queue->now() + by;
    while (queue->now() < end) {
      queue->advance(std::min<HostTime>(tick, end - queue->now()));
      pump();
    }
  }

  std::shared_ptr<FakeFlow> flowOf(std::uint16_t port) { return transport->latest("127.0.0.1", port); }

  void deliver(ScriptedClient& client, std::uint16_t port, const StreamMessage& message) {
    transport->receive("127.0.0.1", port, client.seal(message));
    pump();
  }

  // A trusted device with keys, not yet the active client.
  void handshake(ScriptedClient& client, std::uint16_t port) {
    trust->trust(client.publicKeyView(), client.name());
    auto flow = transport->receive("127.0.0.1", port, client.connect());
    pump();
    auto answers = flow->take();
    ASSERT_EQ(answers.size(), 1u);
    ASSERT_TRUE(client.acceptHello(answers[0]));
  }
  // A trusted device that connected and sent `hello`.
  void connect(ScriptedClient& client, std::uint16_t port, const StreamMessage::Hello& hello = helloWith()) {
    handshake(client, port);
    deliver(client, port, StreamMessage{hello});
  }

  // An active client whose capture runs and whose encoder exists; what it was sent is taken.
  void stream(std::uint16_t port = 40000, const StreamMessage::Hello& hello = helloWith()) {
    connect(device, port, hello);
    ASSERT_FALSE(encoders.empty());
    flowOf(port)->take();
  }

  // Messages `device` can open among what `port` was sent since the last take.
  std::vector<StreamMessage> received(ScriptedClient& client, std::uint16_t port = 40000) {
    std::vector<StreamMessage> messages;
    for (const auto& datagram : flowOf(port)->take()) {
      if (auto message = client.open(datagram)) messages.push_back(std::move(*message));
    }
    return messages;
  }
  std::vector<VideoPacket> videoPackets(std::uint16_t port = 40000) {
    std::vector<VideoPacket> packets;
    for (auto& message : received(device, port)) {
      if (auto* packet = std::get_if<VideoPacket>(&message.value)) packets.push_back(*packet);
    }
    return packets;
  }

  // A captured picture delivered through the capturer's hook, `age` before now.
  void capture(HostTime age = 0) {
    capturer->onFrame(capturer->picture(), queue->now() - age);
    pump();
  }
  ScriptedEncoder& encoder() { return *encoders.back(); }
  void emit(std::size_t bytes, bool keyframe = false,
            std::optional<std::uint32_t> refreshBase = std::nullopt) {
    encoder().emit(bytes, keyframe, refreshBase);
    pump();
  }
  // A frame whose payload (with its one-byte parameter-set count) fills exactly `count` packets.
  void emitPackets(std::size_t count, bool keyframe = false) {
    emit(count * EncodedFrame::maxPacketPayload - 1, keyframe);
  }

  int countLines(const std::string& prefix) const {
    return static_cast<int>(std::count_if(logs.begin(), logs.end(),
                                          [&](const std::string& line) { return line.starts_with(prefix); }));
  }

  std::shared_ptr<ManualQueue> queue = std::make_shared<ManualQueue>();
  std::shared_ptr<ManualQueue> captureTasks = std::make_shared<ManualQueue>();
  std::shared_ptr<MemoryTrustStore> trust = std::make_shared<MemoryTrustStore>();
  std::shared_ptr<ScriptedCapturer> capturer = std::make_shared<ScriptedCapturer>();
  std::shared_ptr<testing::RecordingInjector> injector = std::make_shared<testing::RecordingInjector>();
  std::shared_ptr<testing::RecordingAwake> awake = std::make_shared<testing::RecordingAwake>();
  std::shared_ptr<testing::RecordingTracker> tracker = std::make_shared<testing::RecordingTracker>();
  std::vector<std::shared_ptr<ScriptedEncoder>> encoders;
  bool failEncoder = false;
  FakeTransport* transport = nullptr;
  std::shared_ptr<HostServer> server;
  ScriptedClient device{"First iPad"};
  std::vector<std::string> logs;
  std::vector<std::optional<std::string>> clients;
  std::vector<bool> privacy;
  std::vector<HostServer::Statistics> statistics;
};

// --- Active client and dispatch ---

TEST_F(HostStreaming, HelloStartsOneCaptureAndAnEncoderAndSendsConfig) {
  auto hello = helloWith(2000);
  hello.supports444 = true;
  hello.highRefresh = true;
  hello.bands = true;
  connect(device, 40000, hello);
  ASSERT_EQ(capturer->starts.size(), 1u);
  EXPECT_TRUE(capturer->starts[0].showsCursor);
  EXPECT_TRUE(capturer->starts[0].yuv444);
  EXPECT_EQ(capturer->starts[0].frameRate, 120);
  ASSERT_EQ(encoders.size(), 1u);
  EXPECT_EQ(encoder().kbps(), 2000);  // below the starting rate: the client's ceiling
  EXPECT_EQ(encoder().bands(), 4);
  EXPECT_EQ(encoder().chroma(), Chroma::yuv444);
  EXPECT_EQ(countLines("Client connected: 127.0.0.1:40000"), 1);
  EXPECT_EQ(countLines("Device screen: 1280\u00d7720"), 1);
  EXPECT_TRUE(awake->held);
  bool configured = false;
  for (auto& message : received(device)) {
    if (auto* config = std::get_if<StreamMessage::Config>(&message.value)) {
      configured = true;
      EXPECT_EQ(config->width, 1280);
      EXPECT_EQ(config->height, 720);
      EXPECT_EQ(config->kbps, 2000u);
    }
  }
  EXPECT_TRUE(configured);

  // The same hello again while capture runs reconfigures, starts nothing.
  deliver(device, 40000, StreamMessage{hello});
  EXPECT_EQ(capturer->starts.size(), 1u);
  EXPECT_EQ(encoders.size(), 1u);
}

TEST_F(HostStreaming, SecondHelloWhileStartingOnlyChangesSettings) {
  trust->trust(device.publicKeyView(), device.name());
  auto flow = transport->receive("127.0.0.1", 40000, device.connect());
  queue->runUntilIdle();
  ASSERT_TRUE(device.acceptHello(flow->take()[0]));
  transport->receive("127.0.0.1", 40000, device.seal(StreamMessage{helloWith()}));
  queue->runUntilIdle();
  transport->receive("127.0.0.1", 40000, device.seal(StreamMessage{helloWith(1500)}));
  pump();
  EXPECT_EQ(capturer->starts.size(), 1u);
  ASSERT_EQ(encoders.size(), 1u);
  EXPECT_EQ(encoder().kbps(), 1500);
}

TEST_F(HostStreaming, ClientCeilingIsHeldWithinBounds) {
  struct Case {
    std::uint32_t asked;
    int held;
  };
  connect(device, 40000);
  for (const Case c : {Case{500, 1000}, Case{200000, 80000}, Case{25000, 25000}}) {
    deliver(device, 40000, StreamMessage{helloWith(c.asked)});
    EXPECT_EQ(HostServerProbe::maxKbps(*server), c.held) << c.asked;
  }
}

TEST_F(HostStreaming, ChangingOnlyTheCursorSettingRestartsTheCapture) {
  stream();
  auto hello = helloWith();
  hello.localCursor = true;
  deliver(device, 40000, StreamMessage{hello});
  ASSERT_EQ(capturer->starts.size(), 2u);
  EXPECT_EQ(capturer->stops, 1);
  EXPECT_FALSE(capturer->starts[1].showsCursor);
}

TEST_F(HostStreaming, SecondDeviceReplacesTheActiveClient) {
  struct Case {
    bool sameDevice;
    bool privacyKept;
  };
  for (const Case c : {Case{false, false}, Case{true, true}}) {
    SetUp();
    ScriptedClient first("First iPad");
    connect(first, 40000);
    deliver(first, 40000, StreamMessage{StreamMessage::Privacy{true}});
    ASSERT_EQ(privacy, std::vector<bool>{true});
    ScriptedClient other("Second iPad");
    ScriptedClient& second = c.sameDevice ? first : other;
    if (c.sameDevice) second.newHandshake();
    const int releases = injector->releases;
    connect(second, 40001);
    EXPECT_TRUE(flowOf(40000)->isCancelled());
    EXPECT_EQ(countLines("Client reconnected: 127.0.0.1:40001"), 1);
    EXPECT_EQ(injector->releases, releases + 1);
    EXPECT_EQ(privacy.back(), c.privacyKept) << c.sameDevice;
    // The first device's messages no longer count.
    flowOf(40001)->take();
    ASSERT_TRUE(clients.back().has_value());
    EXPECT_EQ(*clients.back(), "127.0.0.1");
  }
}

TEST_F(HostStreaming, MessagesReachTheirHandlersOnlyFromTheActiveClient) {
  auto hello = helloWith();
  hello.refreshes = true;
  stream(40000, hello);
  ScriptedClient bystander("Bystander");
  handshake(bystander, 40001);

  // Identify is answered for any authorized connection.
  transport->receive("127.0.0.1", 40001, bystander.seal(StreamMessage{StreamMessage::Identify{}}));
  pump();
  auto answers = received(bystander, 40001);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<StreamMessage::Identified>(answers[0].value));

  ScriptedClient& active = device;
  const std::uint16_t activePort = 40000;
  struct Case {
    const char* name;
    StreamMessage message;
    std::function<bool()> reached;
  };
  StreamMessage::Report report = quietReport(77);
  const std::vector<Case> cases = {
      {"report", StreamMessage{report},
       [&] {
         for (auto& message : received(active, activePort)) {
           if (auto* pong = std::get_if<StreamMessage::Pong>(&message.value))
             return pong->echo == 77 && pong->inputAllowed;
         }
         return false;
       }},
      {"referenceReceived", StreamMessage{StreamMessage::ReferenceReceived{9}},
       [&] { return encoder().confirmed == std::vector<std::uint32_t>{9}; }},
      {"privacy", StreamMessage{StreamMessage::Privacy{true}},
       [&] { return privacy == std::vector<bool>{true}; }},
      {"track", StreamMessage{StreamMessage::Track{StreamMessage::TrackedArea::frontWindow}},
       [&] {
         return !tracker->wants.empty() &&
                tracker->wants.back().areas == StreamMessage::TrackedArea::frontWindow;
       }},
      {"fitFrontWindow", StreamMessage{StreamMessage::FitFrontWindow{}},
       [&] { return tracker->forgets == std::vector<HostTime>{millisecondsToHostTime(500)}; }},
      {"selectDisplay", StreamMessage{StreamMessage::SelectDisplay{7}},
       [&] { return capturer->stops >= 1 && capturer->starts.size() >= 2; }},
      {"bye", StreamMessage{StreamMessage::Bye{}},
       [&] { return countLines("Streaming stopped: the client disconnected") == 1; }},
  };
  for (const auto& c : cases) {
    // From the bystander nothing happens...
    transport->receive("127.0.0.1", 40001, bystander.seal(c.message));
    pump();
    flowOf(40001)->take();
    EXPECT_FALSE(c.reached()) << c.name << " from the bystander";
    // ...from the active client it does.
    deliver(active, activePort, c.message);
    EXPECT_TRUE(c.reached()) << c.name;
  }
}

TEST_F(HostStreaming, StopStreamingResetsAndStopsTheCaptureOnTheChain) {
  stream();
  deliver(device, 40000, StreamMessage{StreamMessage::Privacy{true}});
  deliver(device, 40000, StreamMessage{StreamMessage::Track{StreamMessage::TrackedArea::frontWindow}});
  server->disconnectClient();
  pump();
  EXPECT_EQ(countLines("Streaming stopped: disconnected from the computer"), 1);
  EXPECT_EQ(capturer->stops, 1);
  EXPECT_EQ(privacy.back(), false);
  EXPECT_TRUE(tracker->wants.back().areas.isEmpty());
  EXPECT_FALSE(awake->held);
  EXPECT_FALSE(clients.back().has_value());
  // Pictures and frames after the end go nowhere.
  capture();
  EXPECT_TRUE(encoder().encodes.empty());
}

TEST_F(HostStreaming, CaptureTaskOfAStoppedStreamStartsNothing) {
  trust->trust(device.publicKeyView(), device.name());
  auto flow = transport->receive("127.0.0.1", 40000, device.connect());
  queue->runUntilIdle();
  ASSERT_TRUE(device.acceptHello(flow->take()[0]));
  transport->receive("127.0.0.1", 40000, device.seal(StreamMessage{helloWith()}));
  queue->runUntilIdle();  // the capture task waits on its chain
  server->disconnectClient();
  queue->runUntilIdle();
  pump();
  EXPECT_TRUE(capturer->starts.empty());
  EXPECT_EQ(capturer->stops, 1);
  EXPECT_TRUE(encoders.empty());
}

TEST_F(HostStreaming, FailedCaptureStartIsLoggedAndAnotherHelloTriesAgain) {
  capturer->failStart = true;
  connect(device, 40000);
  EXPECT_EQ(countLines("Can\u2019t capture the screen: no permission. Streaming waits for a display."), 1);
  capturer->failStart = false;
  deliver(device, 40000, StreamMessage{helloWith()});
  EXPECT_EQ(capturer->starts.size(), 2u);
  EXPECT_EQ(encoders.size(), 1u);
}

TEST_F(HostStreaming, FourthCaptureStopInARowEndsTheStream) {
  stream();
  for (int i = 0; i < 4; ++i) {
    capturer->onStop(nullptr);
    pump();
  }
  EXPECT_EQ(countLines("Capture stopped: -"), 4);
  EXPECT_EQ(capturer->starts.size(), 4u);  // the first and three restarts
  EXPECT_EQ(countLines("Streaming stopped: screen capture stopped"), 1);
}

TEST_F(HostStreaming, AreaIsClampedAndSentWhileTracked) {
  stream();
  tracker->onArea(StreamMessage::TrackedArea::frontWindow, AreaTracking::Rect{-5, 10.7, 70000, 20.5});
  pump();
  EXPECT_TRUE(received(device).empty());  // nothing tracked yet
  deliver(device, 40000, StreamMessage{StreamMessage::Track{StreamMessage::TrackedArea::frontWindow}});
  struct Case {
    std::optional<AreaTracking::Rect> rect;
    StreamMessage::Area expected;
  };
  const auto front = StreamMessage::TrackedArea::frontWindow;
  for (const auto& c : {Case{AreaTracking::Rect{-5, 10.7, 70000, 20.5}, {front, 0, 10, 65535, 21}},
                        Case{std::nullopt, {front, 0, 0, 0, 0}}}) {
    tracker->onArea(front, c.rect);
    pump();
    auto messages = received(device);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(std::get<StreamMessage::Area>(messages[0].value), c.expected);
  }
  // Tracking not repeated within 3 s ends.
  advance(secondsToHostTime(3.2));
  EXPECT_TRUE(tracker->wants.back().areas.isEmpty());
}

TEST_F(HostStreaming, AudioGoesOutNumberedWhileTheClientWantsIt) {
  stream();
  const std::vector<float> samples(960 * 3, 0.25f);
  capturer->onAudio(samples, samples);
  pump();
  EXPECT_TRUE(received(device).empty());
  deliver(device, 40000, StreamMessage{StreamMessage::AudioEnabled{true}});
  capturer->onAudio(samples, samples);
  pump();
  std::vector<std::uint32_t> sequences;
  for (auto& message : received(device)) {
    if (auto* audio = std::get_if<StreamMessage::Audio>(&message.value)) {
      sequences.push_back(audio->sequence);
      EXPECT_FALSE(audio->packet.empty());
    }
  }
  ASSERT_FALSE(sequences.empty());
  for (std::size_t i = 0; i < sequences.size(); ++i) EXPECT_EQ(sequences[i], i + 1);
}

// --- Streaming loop ---

TEST_F(HostStreaming, SendBudgetSkipsOrdinaryFramesAboveTheAllowance) {
  // At 3000 kbit/s the half second allows 1,725,000 bits: 215,625 bytes.
  struct Case {
    std::uint64_t recentBytes;
    bool keyframe;
    bool refresh;
    bool encoded;
  };
  const Case cases[] = {
      {200'000, false, false, true},  {215'625, false, false, true}, {215'626, false, false, false},
      {250'000, false, false, false}, {250'000, true, false, true},  {250'000, false, true, true},
  };
  for (const auto& c : cases) {
    SetUp();
    stream();
    capture();  // the first picture is the keyframe
    ASSERT_EQ(encoder().encodes.size(), 1u);
    ASSERT_TRUE(encoder().encodes[0].forceKeyframe);
    if (c.keyframe) HostServerProbe::wantKeyframe(*server);
    if (c.refresh) HostServerProbe::wantRefresh(*server);
    const auto before = encoder().encodes.size();
    HostServerProbe::addRecentSend(*server, c.recentBytes);
    capture();
    const bool encoded = encoder().encodes.size() > before;
    EXPECT_EQ(encoded, c.encoded) << c.recentBytes << " keyframe " << c.keyframe << " refresh " << c.refresh;
    if (encoded) {
      EXPECT_EQ(encoder().encodes.back().forceKeyframe, c.keyframe);
      EXPECT_EQ(encoder().encodes.back().refresh, c.refresh);
    }
  }
}

TEST_F(HostStreaming, StillScreenIsRefinedThreeTimesThenLeftAlone) {
  stream();
  capture();
  ASSERT_EQ(encoder().encodes.size(), 1u);
  for (int i = 0; i < 20; ++i) {
    deliver(device, 40000, StreamMessage{quietReport()});
    advance(tick);
  }
  ASSERT_EQ(encoder().encodes.size(), 4u);
  for (std::size_t i = 1; i < 4; ++i) {
    EXPECT_FALSE(encoder().encodes[i].forceKeyframe);
    EXPECT_GT(encoder().encodes[i].captureTime - encoder().encodes[0].captureTime, HostServer::stillAfter);
  }
  // A new picture allows three more.
  capture();
  advance(oneSecond);
  EXPECT_EQ(encoder().encodes.size(), 8u);
}

TEST_F(HostStreaming, PictureTheEncoderDidNotTakeIsSubmittedAgain) {
  stream();
  encoder().accepting = false;
  capture();
  EXPECT_TRUE(encoder().encodes.empty());
  encoder().accepting = true;
  advance(tick);
  ASSERT_EQ(encoder().encodes.size(), 1u);
  // A dropped frame also makes the next tick submit the latest picture again.
  encoder().onDropped();
  pump();
  advance(tick);
  EXPECT_EQ(encoder().encodes.size(), 2u);
}

TEST_F(HostStreaming, AFrameNeverCarriesAnOlderCaptureTimeThanTheFrameBefore) {
  // The latest picture goes out again, stamped with the time it is sent, while a newer
  // picture, captured a little earlier than that, is still on its way to the host queue.
  struct Case {
    const char* name;
    std::function<void()> sendAgain;
  };
  const Case cases[] = {
      {"a picture the encoder did not take at first",
       [this] {
         encoder().accepting = false;
         capture();
         encoder().accepting = true;
         advance(tick);
       }},
      {"a keyframe wish",
       [this] {
         capture();
         advance(oneSecond / 2);
         StreamMessage::Report wish = quietReport();
         wish.wantsKeyframe = true;
         deliver(device, 40000, StreamMessage{wish});
       }},
      {"a still screen's refinement",
       [this] {
         capture();
         advance(2 * tick);
       }},
  };
  for (const auto& c : cases) {
    SetUp();
    stream();
    c.sendAgain();
    const auto sentAgain = encoder().encodes.size();
    ASSERT_GE(sentAgain, 1u) << c.name;
    capture(millisecondsToHostTime(5));
    ASSERT_GT(encoder().encodes.size(), sentAgain) << c.name;
    for (std::size_t i = 1; i < encoder().encodes.size(); ++i) {
      EXPECT_GE(encoder().encodes[i].captureTime, encoder().encodes[i - 1].captureTime)
          << c.name << ", frame " << i;
    }
  }
}

TEST_F(HostStreaming, ARestartedCaptureKeepsTheEncodersChromaAndForgetsTheOldPicture) {
  auto hello = helloWith();
  hello.supports444 = true;
  stream(40000, hello);
  ASSERT_EQ(encoder().chroma(), Chroma::yuv444);
  capture();
  ASSERT_EQ(encoder().encodes.size(), 1u);
  // The cursor setting changes, and with it the chroma the client asks for.
  hello.supports444 = false;
  hello.localCursor = true;
  deliver(device, 40000, StreamMessage{hello});
  ASSERT_EQ(capturer->starts.size(), 2u);
  EXPECT_TRUE(capturer->starts[1].yuv444);
  // The old capture's picture is neither refined nor repaired with.
  advance(oneSecond / 2);
  StreamMessage::Report wish = quietReport();
  wish.wantsKeyframe = true;
  deliver(device, 40000, StreamMessage{wish});
  EXPECT_EQ(encoder().encodes.size(), 1u);
  capture();
  EXPECT_EQ(encoder().encodes.size(), 2u);
}

TEST_F(HostStreaming, ACaptureRestartedBeforeAnyEncoderStartsInFullChroma) {
  failEncoder = true;
  connect(device, 40000);
  ASSERT_TRUE(encoders.empty());
  ASSERT_EQ(capturer->starts.size(), 1u);
  ASSERT_FALSE(capturer->starts[0].yuv444);
  capturer->onStop(nullptr);
  pump();
  ASSERT_EQ(capturer->starts.size(), 2u);
  EXPECT_TRUE(capturer->starts[1].yuv444);
}

TEST_F(HostStreaming, PicturesOfAnotherSizeAreNotEncoded) {
  stream();
  capturer->onFrame(std::make_shared<PixelBuffer>(PixelFormat::nv12, 640, 360), queue->now());
  pump();
  EXPECT_TRUE(encoder().encodes.empty());
}

TEST_F(HostStreaming, EncodedFrameLeavesAsPacketsWithParityPacedByTheBucket) {
  stream();
  server->pacesVideo = true;
  // 100 packets' worth: far beyond the 64,000-byte cap at 3000 kbit/s.
  emitPackets(100, /*keyframe=*/true);
  auto first = videoPackets();
  ASSERT_FALSE(first.empty());
  EXPECT_LT(first.size(), 100u);
  std::size_t burstBytes = 0;
  for (const auto& packet : first) burstBytes += packet.payload.size();
  EXPECT_LT(burstBytes, 64'000u + EncodedFrame::maxPacketPayload * 2);
  // The bucket is negative: the timer waits until it holds one byte again, never sooner.
  const double tokens = HostServerProbe::paceTokens(*server);
  ASSERT_LE(tokens, 0);
  const HostTime wait = secondsToHostTime(std::max((1 - tokens) / 3'125'000.0, 0.0005));
  queue->advance(wait - 1'000);
  EXPECT_TRUE(videoPackets().empty());
  queue->advance(1'000);
  auto second = videoPackets();
  EXPECT_FALSE(second.empty());
  first.insert(first.end(), second.begin(), second.end());
  // In time everything arrives, each packet once.
  deliver(device, 40000, StreamMessage{quietReport()});
  queue->advance(millisecondsToHostTime(200));
  std::set<std::pair<bool, std::uint16_t>> seen;
  for (const auto& packet : first) seen.insert({packet.isParity, packet.index});
  for (const auto& packet : videoPackets()) seen.insert({packet.isParity, packet.index});
  EXPECT_EQ(seen.size(), 113u);  // 100 data packets and 13 parity packets
}

TEST_F(HostStreaming, UnpacedVideoLeavesInOneDrainWithItsParity) {
  server->pacesVideo = false;
  stream();
  emitPackets(100);
  auto packets = videoPackets();
  const auto parity =
      std::count_if(packets.begin(), packets.end(), [](const VideoPacket& p) { return p.isParity; });
  EXPECT_EQ(packets.size() - static_cast<std::size_t>(parity), 100u);
  EXPECT_EQ(parity, 13);  // 100 data packets, 8 per parity packet
}

TEST_F(HostStreaming, UnpacketizableFrameIsDropped) {
  stream();
  EncodedFrame frame;
  frame.number = encoder().nextFrameNumber();
  frame.parameterSets.assign(300, Bytes{1});  // more sets than the layout can count
  encoder().onFrame(frame);
  pump();
  EXPECT_TRUE(videoPackets().empty());
}

TEST_F(HostStreaming, RetransmitsAreServedWhileTheFrameIsYoungEnough) {
  struct Case {
    bool keyframe;
    HostTime age;
    bool served;
  };
  const Case cases[] = {
      {false, millisecondsToHostTime(300), true},  {false, millisecondsToHostTime(600), false},
      {true, millisecondsToHostTime(600), true},   {true, millisecondsToHostTime(2400), true},
      {true, millisecondsToHostTime(2600), false},
  };
  for (const auto& c : cases) {
    SetUp();
    server->pacesVideo = false;
    stream();
    emitPackets(12, c.keyframe);
    auto originals = videoPackets();
    ASSERT_EQ(originals.size(), 14u);  // 12 data, 2 parity
    const std::uint32_t number = originals[0].frame;
    // Keep the stream alive while the frame ages.
    for (HostTime waited = 0; waited < c.age;) {
      const HostTime step = std::min<HostTime>(millisecondsToHostTime(100), c.age - waited);
      deliver(device, 40000, StreamMessage{quietReport()});
      queue->advance(step);
      pump();
      waited += step;
    }
    videoPackets();
    deliver(device, 40000, StreamMessage{StreamMessage::Retransmit{number, {}}});
    auto resent = videoPackets();
    EXPECT_EQ(resent.size(), c.served ? 12u : 0u) << "keyframe " << c.keyframe << " age " << c.age;
    for (std::size_t i = 0; i < resent.size(); ++i) {
      EXPECT_TRUE(resent[i].isRetransmission);
      VideoPacket original = originals[i];
      original.isRetransmission = true;
      EXPECT_EQ(resent[i], original);
    }
  }
}

TEST_F(HostStreaming, HistoryForgetsTheOldestOfNinetyOneFramesButKeepsTheKeyframe) {
  server->pacesVideo = false;
  stream();
  advance(tick);  // a first retransmission budget
  emit(100, /*keyframe=*/true);
  const std::uint32_t keyframe = videoPackets().at(0).frame;
  const std::uint32_t firstOrdinary = keyframe + 1;
  for (int i = 0; i < 91; ++i) emit(100);
  videoPackets();
  deliver(device, 40000, StreamMessage{StreamMessage::Retransmit{firstOrdinary, {}}});
  EXPECT_TRUE(videoPackets().empty());
  deliver(device, 40000, StreamMessage{StreamMessage::Retransmit{firstOrdinary + 1, {}}});
  EXPECT_EQ(videoPackets().size(), 1u);
  deliver(device, 40000, StreamMessage{StreamMessage::Retransmit{keyframe, {}}});
  EXPECT_EQ(videoPackets().size(), 1u);
}

TEST_F(HostStreaming, RetransmitBudgetRefillsPerTickAndBoundsWhatIsResent) {
  server->pacesVideo = false;
  stream();
  // At 3000 kbit/s: 13,125 bytes per tick, up to 187,500.
  HostServerProbe::setRetransmitBudget(*server, 0);
  advance(tick);
  EXPECT_EQ(HostServerProbe::retransmitBudget(*server), 13'125);
  for (int i = 0; i < 20; ++i) {
    deliver(device, 40000, StreamMessage{quietReport()});
    advance(tick);
  }
  EXPECT_EQ(HostServerProbe::retransmitBudget(*server), 187'500);

  emitPackets(12, /*keyframe=*/true);
  const std::uint32_t number = videoPackets().at(0).frame;
  HostServerProbe::setRetransmitBudget(*server, 2'000);
  deliver(device, 40000, StreamMessage{StreamMessage::Retransmit{number, {0, 1, 2, 3, 4}}});
  auto resent = videoPackets();
  ASSERT_EQ(resent.size(), 2u);  // the budget goes negative after the second
  EXPECT_EQ(resent[0].index, 0);
  EXPECT_EQ(resent[1].index, 1);
  EXPECT_LT(HostServerProbe::retransmitBudget(*server), 0);
  // The rest waits for the tick.
  deliver(device, 40000, StreamMessage{quietReport()});
  advance(tick);
  advance(tick);
  std::vector<std::uint16_t> later;
  for (const auto& packet : videoPackets()) {
    if (packet.isRetransmission) later.push_back(packet.index);
  }
  EXPECT_EQ(later, (std::vector<std::uint16_t>{2, 3, 4}));
}

TEST_F(HostStreaming, RateDecisionsReachTheEncoder) {
  struct Case {
    const char* name;
    StreamMessage::Report report;
    std::vector<int> bitrates;
  };
  StreamMessage::Report grow;
  grow.framesReceived = 10;
  StreamMessage::Report queued;
  queued.framesReceived = 10;
  queued.queueMs = 30;
  StreamMessage::Report lost;
  lost.framesReceived = 10;
  lost.framesLost = 2;
  const std::vector<Case> cases = {
      {"slow-start growth", grow, {4500}},
      {"slow-start exit on a queue", queued, {2000}},
      {"loss without a queue report", lost, {2400}},
  };
  for (const auto& c : cases) {
    SetUp();
    stream();
    deliver(device, 40000, StreamMessage{c.report});
    EXPECT_EQ(encoder().bitrates, c.bitrates) << c.name;
  }
}

TEST_F(HostStreaming, KeyframeWishIsHonouredAsARefreshWhenTheClientTakesThem) {
  auto hello = helloWith();
  hello.refreshes = true;
  stream(40000, hello);
  capture();
  ASSERT_EQ(encoder().encodes.size(), 1u);
  advance(oneSecond);
  StreamMessage::Report wish = quietReport();
  wish.wantsKeyframe = true;
  deliver(device, 40000, StreamMessage{wish});
  ASSERT_GE(encoder().encodes.size(), 2u);
  EXPECT_TRUE(encoder().encodes.back().refresh);
  EXPECT_FALSE(encoder().encodes.back().forceKeyframe);
}

TEST_F(HostStreaming, ScaleFollowsTheBitRateAfterItsHolds) {
  capturer->nativeW = 2560;
  capturer->nativeH = 1600;
  auto hello = helloWith();
  stream(40000, hello);
  // bpp 0.73 at 3000 kbit/s: half scale, after 2 s.
  for (int i = 0; i < 19; ++i) {
    deliver(device, 40000, StreamMessage{quietReport()});
    advance(tick);
  }
  EXPECT_TRUE(capturer->scales.empty());
  for (int i = 0; i < 4; ++i) {
    deliver(device, 40000, StreamMessage{quietReport()});
    advance(tick);
  }
  ASSERT_EQ(capturer->scales, std::vector<double>{0.5});
  EXPECT_EQ(countLines("Resolution at 50% (3 Mbit/s)"), 1);
  ASSERT_EQ(encoders.size(), 2u);
  EXPECT_EQ(encoder().width(), 1280);
  EXPECT_EQ(encoder().height(), 800);
  EXPECT_EQ(encoder().nextFrameNumber(), encoders[0]->nextFrameNumber());

  // 9000 kbit/s (bpp 2.20): full scale, but only after 4 s.
  encoder().setBitrate(9000);
  for (int i = 0; i < 39; ++i) {
    deliver(device, 40000, StreamMessage{quietReport()});
    advance(tick);
  }
  EXPECT_EQ(capturer->scales.size(), 1u);
  for (int i = 0; i < 3; ++i) {
    deliver(device, 40000, StreamMessage{quietReport()});
    advance(tick);
  }
  EXPECT_EQ(capturer->scales, (std::vector<double>{0.5, 1.0}));
}

TEST_F(HostStreaming, ShortDipOrPauseClearsTheScaleCandidate) {
  capturer->nativeW = 2560;
  capturer->nativeH = 1600;
  stream();
  for (int i = 0; i < 5; ++i) {
    deliver(device, 40000, StreamMessage{quietReport()});
    advance(tick);
  }
  // Silence pauses the stream before the 2 s hold is over; the candidate starts afresh after
  // the resume.
  advance(secondsToHostTime(1.2));
  EXPECT_TRUE(HostServerProbe::paused(*server));
  for (int i = 0; i < 19; ++i) {
    deliver(device, 40000, StreamMessage{quietReport()});
    advance(tick);
  }
  EXPECT_TRUE(capturer->scales.empty());
  for (int i = 0; i < 3; ++i) {
    deliver(device, 40000, StreamMessage{quietReport()});
    advance(tick);
  }
  EXPECT_EQ(capturer->scales, std::vector<double>{0.5});
}

TEST_F(HostStreaming, FailedEncoderAfterAScaleChangeMovesTheScaleBack) {
  capturer->nativeW = 2560;
  capturer->nativeH = 1600;
  stream();
  failEncoder = true;
  for (int i = 0; i < 25; ++i) {
    deliver(device, 40000, StreamMessage{quietReport()});
    advance(tick);
  }
  ASSERT_GE(capturer->scales.size(), 2u);
  EXPECT_EQ(capturer->scales[0], 0.5);
  EXPECT_EQ(capturer->scales[1], 1.0);
  EXPECT_GE(countLines("Encoder unavailable: no session"), 1);
  EXPECT_EQ(encoders.size(), 1u);
}

TEST_F(HostStreaming, FrameRateChangesReachEncoderAndCapture) {
  stream();
  auto hello = helloWith();
  hello.highRefresh = true;
  deliver(device, 40000, StreamMessage{hello});
  deliver(device, 40000, StreamMessage{hello});
  EXPECT_EQ(encoder().frameRates.back(), 120);
  EXPECT_EQ(capturer->frameRates, std::vector<int>{120});
}

TEST_F(HostStreaming, SilencePausesAfterOneSecondAndStopsAfterFifteen) {
  stream();
  // A report every half second keeps the stream running.
  for (int i = 0; i < 6; ++i) {
    deliver(device, 40000, StreamMessage{quietReport()});
    advance(millisecondsToHostTime(500));
  }
  EXPECT_EQ(countLines("The client isn\u2019t responding"), 0);
  advance(millisecondsToHostTime(700));
  EXPECT_EQ(countLines("The client isn\u2019t responding: streaming paused"), 1);
  // Paused: pictures are refused.
  const auto before = encoder().encodes.size();
  capture();
  EXPECT_EQ(encoder().encodes.size(), before);
  // A report resumes with a keyframe of the latest picture.
  deliver(device, 40000, StreamMessage{quietReport()});
  EXPECT_EQ(countLines("The client is responding again: streaming resumed"), 1);
  ASSERT_EQ(encoder().encodes.size(), before + 1);
  EXPECT_TRUE(encoder().encodes.back().forceKeyframe);

  advance(secondsToHostTime(14.9));
  EXPECT_EQ(countLines("Streaming stopped: "), 0);
  EXPECT_EQ(countLines("The client isn\u2019t responding: streaming paused"), 2);
  advance(millisecondsToHostTime(200));
  EXPECT_EQ(countLines("Streaming stopped: no response from the client for 15 seconds"), 1);
}

TEST_F(HostStreaming, OnlyDatagramsThatOpenKeepTheStreamAlive) {
  stream();
  // Cleartext refusals and sealed datagrams that do not open, from the client's own address,
  // neither end the stream nor keep it alive.
  const Bytes refused = Envelope{Envelope::Refused{1}}.encoded();
  const Bytes forged = Envelope{Envelope::Sealed{Bytes(64, 0xA5)}}.encoded();
  for (int i = 0; i < 32; ++i) {
    transport->receive("127.0.0.1", 40000, refused);
    transport->receive("127.0.0.1", 40000, forged);
    advance(millisecondsToHostTime(500));
    if (i == 2) {
      EXPECT_EQ(countLines("The client isn\u2019t responding: streaming paused"), 1);
    }
  }
  EXPECT_EQ(countLines("Streaming stopped: "), 1);
  EXPECT_EQ(countLines("Streaming stopped: no response from the client for 15 seconds"), 1);
}

TEST_F(HostStreaming, StatisticsEverySecondWhileAClientStreams) {
  // No client: no statistics.
  advance(secondsToHostTime(3));
  EXPECT_TRUE(statistics.empty());
  server->pacesVideo = false;
  stream();
  advance(oneSecond);  // a fresh window
  statistics.clear();
  for (const HostTime delay : {10, 30, 20, 40}) {
    capture(millisecondsToHostTime(static_cast<std::uint64_t>(delay)));
  }
  encoder().encodeTimes = {0.004, 0.002, 0.003};
  emitPackets(4, true);
  emitPackets(4);
  while (statistics.empty()) {
    deliver(device, 40000, StreamMessage{quietReport()});
    advance(tick);
  }
  const auto& s = statistics.back();
  EXPECT_EQ(s.keyframes, 1u);
  EXPECT_EQ(s.kbps, 3000);
  EXPECT_EQ(s.width, 1280);
  EXPECT_EQ(s.height, 720);
  ASSERT_TRUE(s.captureMs);
  EXPECT_NEAR(*s.captureMs, 30, 1e-6);  // the upper middle of 10, 20, 30, 40
  ASSERT_TRUE(s.encodeMs);
  EXPECT_NEAR(*s.encodeMs, 3, 1e-6);
  EXPECT_NEAR(s.fps, 2.0, 0.25);
  EXPECT_GT(s.sentMbps, 0);
}

}  // namespace
}  // namespace halvorn
