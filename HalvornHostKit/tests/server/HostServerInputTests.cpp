// The active client's input and pastes on the host server, on manual queues with a recording
// injector, a manual main thread and a recording clipboard writer.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "HalvornHostKit/server/HostServer.h"
#include "HalvornStream/base/ManualQueue.h"
#include "HalvornStream/security/MemoryTrustStore.h"
#include "support/FakeTransport.h"
#include "support/HostFakes.h"
#include "support/ScriptedClient.h"
#include "support/StreamFakes.h"

namespace halvorn {

struct HostServerProbe {
  static void setLastInput(HostServer& server, std::uint32_t number) { server.lastInputSequence_ = number; }
  static std::optional<std::uint32_t> pendingPointer(const HostServer& server) {
    if (!server.pendingPointer_) return std::nullopt;
    return server.pendingPointer_->sequence;
  }
  static void receive(HostServer& server, HostServer::PasteboardContent content,
                      InputEvent::PasteSource source, std::uint32_t id) {
    server.pasteReceived(std::move(content), source, id);
  }
  static std::size_t pasteContents(const HostServer& server) { return server.pasteContents_.size(); }
};

namespace {

using testing::FakeTransport;
using testing::ScriptedClient;
using Content = HostServer::PasteboardContent;
using Source = InputEvent::PasteSource;

constexpr std::uint16_t port = 40000;
constexpr HostTime ms = millisecondsToHostTime(1);
const std::string canceledLine = "Paste canceled: the clipboard didn\u2019t arrive";

// Events that carry their own number, so that what was applied reads back as numbers.
InputEvent numbered(std::uint32_t number) { return InputEvent{InputEvent::Key{number, true}}; }
InputEvent pasteOf(std::uint32_t transfer, Source source = Source::text) {
  return InputEvent{InputEvent::Paste{source, transfer}};
}
InputEvent pointerAt(std::uint16_t x, std::uint16_t y) { return InputEvent{InputEvent::Pointer{x, y, 0}}; }

class HostInput : public ::testing::Test {
 protected:
  void SetUp() override { make(true); }

  void make(bool withWriter) {
    server.reset();
    queue = std::make_shared<ManualQueue>();
    main = std::make_shared<ManualQueue>();
    HostServices services;
    services.queue = queue;
    services.captureTasks = queue;
    services.capturer = capturer;
    services.injector = injector;
    services.mainThread = std::make_shared<QueueMainThread>(main);
    services.encoders.make = testing::makeScriptedEncoder;
    services.encoders.recommendedBands = [](int, int) { return 1; };
    services.transport = testing::fakeTransportInto(transport);
    server = HostServer::make(DeviceIdentity::generate(), trust, services);
    server->onLog = [this](const std::string& line) { logs.push_back(line); };
    server->onClipboard = [this](const std::string& text) { told.push_back(text); };
    server->onClipboardImage = [this](const Bytes& png) {
      told.push_back("image of " + std::to_string(png.size()));
    };
    if (withWriter) {
      server->pasteboardWriter = [this](const Content& content) {
        written.push_back(content);
        pastesWhenWritten.push_back(injector->pastes);
      };
    }
    server->start(5960, "Test Computer");
    queue->runUntilIdle();
    connect(device, port);
  }

  void connect(ScriptedClient& client, std::uint16_t on) {
    trust->trust(client.publicKeyView(), client.name());
    auto flow = transport->receive("127.0.0.1", on, client.connect());
    queue->runUntilIdle();
    auto answers = flow->take();
    ASSERT_EQ(answers.size(), 1u);
    ASSERT_TRUE(client.acceptHello(answers[0]));
    StreamMessage::Hello hello;
    hello.maxWidth = 1280;
    hello.maxHeight = 720;
    hello.maxKbps = 20000;
    deliver(client, on, StreamMessage{hello});
    transport->latest("127.0.0.1", on)->take();
  }
  void deliver(ScriptedClient& client, std::uint16_t on, const StreamMessage& message) {
    transport->receive("127.0.0.1", on, client.seal(message));
    queue->runUntilIdle();
  }
  // Sends an input message; the inputAck of each pong it was answered with.
  std::vector<std::uint32_t> send(std::uint32_t first, std::vector<InputEvent> events) {
    deliver(device, port, StreamMessage{StreamMessage::Input{first, std::move(events)}});
    std::vector<std::uint32_t> acks;
    for (auto& message : received())
      if (auto* pong = std::get_if<StreamMessage::Pong>(&message.value)) {
        EXPECT_EQ(pong->echo, 0u);
        EXPECT_TRUE(pong->inputAllowed);
        acks.push_back(pong->inputAck);
      }
    return acks;
  }
  std::vector<StreamMessage> received() {
    std::vector<StreamMessage> messages;
    for (const auto& datagram : transport->latest("127.0.0.1", port)->take())
      if (auto message = device.open(datagram)) messages.push_back(std::move(*message));
    return messages;
  }
  std::vector<std::uint32_t> appliedNumbers() {
    std::vector<std::uint32_t> numbers;
    for (const auto& event : injector->applied)
      if (auto* key = std::get_if<InputEvent::Key>(&event.value)) numbers.push_back(key->keysym);
    injector->applied.clear();
    return numbers;
  }
  // The clipboard text as the device sends it, in one piece.
  void sendClip(std::uint32_t transfer, const std::string& text) {
    deliver(device, port,
            StreamMessage{StreamMessage::Clipboard{transfer, 0, 1, Bytes(text.begin(), text.end())}});
  }
  void advance(HostTime by) {
    queue->advance(by);
    queue->runUntilIdle();
  }
  // Runs the main thread, then what it sent back to the host queue.
  void runMain() {
    main->runUntilIdle();
    queue->runUntilIdle();
  }
  int count(const std::string& line) const {
    return static_cast<int>(std::count(logs.begin(), logs.end(), line));
  }

  std::shared_ptr<ManualQueue> queue;
  std::shared_ptr<ManualQueue> main;
  std::shared_ptr<MemoryTrustStore> trust = std::make_shared<MemoryTrustStore>();
  std::shared_ptr<testing::ScriptedCapturer> capturer = std::make_shared<testing::ScriptedCapturer>();
  std::shared_ptr<testing::RecordingInjector> injector = std::make_shared<testing::RecordingInjector>();
  FakeTransport* transport = nullptr;
  ScriptedClient device{"Test iPad"};
  std::shared_ptr<HostServer> server;
  std::vector<std::string> logs;
  std::vector<std::string> told;
  std::vector<Content> written;
  std::vector<int> pastesWhenWritten;
};

struct OrderCase {
  const char* name;
  std::uint32_t lastBefore;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> messages;  // (first sequence, event count)
  std::vector<std::uint32_t> applied;
  std::vector<std::uint32_t> acks;
};

TEST_F(HostInput, EachEventIsAppliedOnceAndInOrder) {
  const OrderCase cases[] = {
      {"events 8 and 9 of 5 to 9", 7, {{5, 5}}, {8, 9}, {9}},
      {"a repeat applies nothing", 0, {{1, 3}, {1, 3}}, {1, 2, 3}, {3, 3}},
      {"an older message after a newer", 0, {{1, 4}, {2, 2}}, {1, 2, 3, 4}, {4, 4}},
      {"overlapping resends", 0, {{1, 2}, {1, 4}, {3, 3}}, {1, 2, 3, 4, 5}, {2, 4, 5}},
      {"across 2^32", 0xFFFFFFFD, {{0xFFFFFFFE, 4}}, {0xFFFFFFFE, 0xFFFFFFFF, 0, 1}, {1}},
      // Plain unsigned comparison would take 0xFFFFFFFF as newer than 1 and apply it twice.
      {"an old message after the wrap",
       0xFFFFFFFD,
       {{0xFFFFFFFE, 4}, {0xFFFFFFFF, 2}},
       {0xFFFFFFFE, 0xFFFFFFFF, 0, 1},
       {1, 1}},
      {"an empty message is still answered", 4, {{5, 0}}, {}, {4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make(true);
    HostServerProbe::setLastInput(*server, c.lastBefore);
    std::vector<std::uint32_t> acks;
    for (const auto& [first, n] : c.messages) {
      std::vector<InputEvent> events;
      for (std::uint32_t j = 0; j < n; ++j) events.push_back(numbered(first + j));
      for (auto ack : send(first, events)) acks.push_back(ack);
    }
    EXPECT_EQ(appliedNumbers(), c.applied);
    EXPECT_EQ(acks, c.acks);
  }
}

TEST_F(HostInput, NothingIsAppliedOrAnsweredWithoutLeaveToPost) {
  injector->allowed = false;
  EXPECT_TRUE(send(1, {numbered(1), numbered(2)}).empty());
  EXPECT_TRUE(injector->applied.empty());
  injector->allowed = true;
  EXPECT_EQ(send(1, {numbered(1), numbered(2)}), std::vector<std::uint32_t>{2});
}

TEST_F(HostInput, PointerEventsMapOntoTheCaptureAndArePending) {
  send(1, {pointerAt(100, 200)});
  EXPECT_EQ(injector->captureWidth, capturer->nativeWidth());
  EXPECT_EQ(injector->captureHeight, capturer->nativeHeight());
  EXPECT_EQ(injector->displayID, capturer->displayID());
  EXPECT_EQ(HostServerProbe::pendingPointer(*server), 1u);
}

TEST_F(HostInput, ClipboardTextIsAcknowledgedWrittenAndPastedBeforeLaterInput) {
  sendClip(41, "hello");
  bool acked = false;
  for (auto& message : received())
    if (auto* ack = std::get_if<StreamMessage::ClipboardAck>(&message.value)) acked = ack->transfer == 41;
  EXPECT_TRUE(acked);
  EXPECT_EQ(told, std::vector<std::string>{"hello"});
  runMain();
  ASSERT_EQ(written.size(), 1u);
  // A pointer, the paste and a key in one message: the key waits behind the paste.
  EXPECT_EQ(send(1, {pointerAt(5, 5), pasteOf(41), numbered(3)}), std::vector<std::uint32_t>{2});
  EXPECT_EQ(injector->applied.size(), 1u);
  EXPECT_EQ(injector->pastes, 0);
  runMain();
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[1], (Content{Content::Text{"hello"}}));
  // The clipboard held the text before the chord went out.
  EXPECT_EQ(pastesWhenWritten[1], 0);
  EXPECT_EQ(injector->pastes, 1);
  advance(290 * ms);
  EXPECT_EQ(send(3, {numbered(3)}), std::vector<std::uint32_t>{2});
  advance(10 * ms);
  EXPECT_EQ(send(3, {numbered(3)}), std::vector<std::uint32_t>{3});
  EXPECT_EQ(appliedNumbers(), std::vector<std::uint32_t>{3});
}

TEST_F(HostInput, AWriteThatNeverCompletesHoldsInputForTwoSecondsAndPastesNothing) {
  sendClip(7, "lost");
  runMain();
  send(1, {pasteOf(7)});
  // The main thread never runs the write.
  advance(1990 * ms);
  EXPECT_EQ(send(2, {numbered(2)}), std::vector<std::uint32_t>{1});
  advance(10 * ms);
  EXPECT_EQ(send(2, {numbered(2)}), std::vector<std::uint32_t>{2});
  EXPECT_EQ(injector->pastes, 0);
}

TEST_F(HostInput, APasteWaitsForItsContentAndIsCancelledAfterFiveSeconds) {
  EXPECT_EQ(send(1, {pasteOf(99), numbered(2)}), std::vector<std::uint32_t>{0});
  advance(4990 * ms);
  EXPECT_EQ(send(1, {pasteOf(99), numbered(2)}), std::vector<std::uint32_t>{0});
  EXPECT_EQ(count(canceledLine), 0);
  advance(10 * ms);
  EXPECT_EQ(send(1, {pasteOf(99), numbered(2)}), std::vector<std::uint32_t>{2});
  EXPECT_EQ(count(canceledLine), 1);
  EXPECT_EQ(appliedNumbers(), std::vector<std::uint32_t>{2});
  EXPECT_EQ(send(1, {pasteOf(99), numbered(2)}), std::vector<std::uint32_t>{2});
  EXPECT_EQ(count(canceledLine), 1);
}

TEST_F(HostInput, ContentArrivingLateIsPastedByTheNextRepetition) {
  EXPECT_EQ(send(1, {pasteOf(5)}), std::vector<std::uint32_t>{0});
  advance(1000 * ms);
  sendClip(5, "late");
  runMain();
  EXPECT_EQ(send(1, {pasteOf(5)}), std::vector<std::uint32_t>{1});
  runMain();
  EXPECT_EQ(injector->pastes, 1);
  EXPECT_EQ(count(canceledLine), 0);
}

TEST_F(HostInput, PasteWithoutContentOrWriterIsSkippedAtOnce) {
  EXPECT_EQ(send(1, {pasteOf(0), numbered(2)}), std::vector<std::uint32_t>{2});
  make(false);
  sendClip(3, "text");
  EXPECT_EQ(told, std::vector<std::string>{"text"});
  EXPECT_EQ(send(1, {pasteOf(3), numbered(2)}), std::vector<std::uint32_t>{2});
  runMain();
  EXPECT_TRUE(written.empty());
  EXPECT_EQ(injector->pastes, 0);
}

TEST_F(HostInput, ContentsKeepTheNewestEightWithinNinetySixMebibytes) {
  for (std::uint32_t id = 1; id <= 9; ++id) sendClip(id, "clip " + std::to_string(id));
  EXPECT_EQ(HostServerProbe::pasteContents(*server), 8u);
  runMain();
  // The first was forgotten: its paste waits and is cancelled; the second is still there.
  EXPECT_EQ(send(1, {pasteOf(1)}), std::vector<std::uint32_t>{0});
  advance(HostServer::pasteContentWait);
  EXPECT_EQ(send(1, {pasteOf(1), pasteOf(2)}), std::vector<std::uint32_t>{2});
  EXPECT_EQ(count(canceledLine), 1);

  const Bytes big(40 * 1024 * 1024, 0x89);
  for (std::uint32_t id = 20; id < 23; ++id)
    HostServerProbe::receive(*server, Content{Content::Image{big}}, Source::image, id);
  // Three images of 40 MiB: the texts go to keep 8 entries, then the first image to stay
  // within 96 MiB.
  EXPECT_EQ(HostServerProbe::pasteContents(*server), 2u);
}

TEST_F(HostInput, AnImageDuringAPasteIsWrittenWhenThePasteEnds) {
  sendClip(1, "first");
  runMain();
  send(1, {pasteOf(1)});
  runMain();
  ASSERT_EQ(injector->pastes, 1);
  written.clear();
  HostServerProbe::receive(*server, Content{Content::Image{Bytes{1, 2, 3}}}, Source::image, 9);
  EXPECT_EQ(told.back(), "image of 3");
  runMain();
  EXPECT_TRUE(written.empty());
  // The tick ends the paste without further input and writes what waited.
  advance(400 * ms);
  runMain();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0], (Content{Content::Image{Bytes{1, 2, 3}}}));
}

TEST_F(HostInput, ANewClientDropsQueuedWritesAndChords) {
  sendClip(1, "for the old client");
  send(1, {pasteOf(1)});
  ScriptedClient other("Other iPad");
  connect(other, port + 1);
  runMain();
  EXPECT_TRUE(written.empty());
  EXPECT_EQ(injector->pastes, 0);
  EXPECT_EQ(injector->releases, 1);
}

}  // namespace
}  // namespace halvorn
