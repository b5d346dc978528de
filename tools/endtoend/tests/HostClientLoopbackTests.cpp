// labels: threaded
// The real stream client against the real host server over loopback UDP, in one process.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "HalvornHostKit/server/HostServer.h"
#include "HalvornHostKit/server/UdpDatagramTransport.h"
#include "HalvornStream/base/SerialQueue.h"
#include "HalvornStream/client/StreamClient.h"
#include "HalvornStream/security/MemoryTrustStore.h"
#include "support/UnusedPort.h"

namespace halvorn {
namespace {

using testing::unusedPort;

using namespace std::chrono_literals;
// Runs a real host and a real client in one process and checks what each reports as they pair,
// reconnect, refuse, stop and verify. Callbacks from both ends write into a shared Events under
// its mutex, while the test thread blocks in waitFor until a condition over those records holds.
// Host learns its port from its own log, so it must be started before the port is read. Trust
// stores outlive the sessions, so a second connect builds on what the first one stored. This
// deadline bounds each waitFor, which returns false if the condition still fails then.
constexpr auto deadline = 10s;

// Whatever both ends report, for the test thread to wait on.
struct Events {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> hostCodes;
  std::vector<std::string> clientCodes;
  std::vector<std::string> disconnects;
  std::vector<bool> pairingResults;
  std::optional<Bytes> provenHostKey;
  std::vector<std::string> hostLogs;
  int clientsActivated = 0;  // the host took a device's hello

  // The condition runs with the mutex held, so it may read the fields directly but must not lock
  // the mutex or call note, which would deadlock. It is checked at once and again after a
  // notification, so state kept elsewhere, such as a trust store, needs a note from someone to be
  // noticed in time.
  bool waitFor(const std::function<bool()>& condition) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, deadline, condition);
  }
  template <typename Change>
  void note(Change change) {
    // The change and the notification share one lock, so a waiter cannot check the old state and
    // then miss the wake-up.
    std::lock_guard lock(mutex);
    change();
    changed.notify_all();
  }
};

class Host {
 public:
  Host(Events& events, DeviceIdentity identity, std::shared_ptr<PeerTrustStore> trust)
      : events_(events), identity_(std::move(identity)), trust_(std::move(trust)) {}
  ~Host() { stop(); }

  void start(std::uint16_t port) {
    HostServices services;
    services.queue = queue_;
    services.transport = makeUdpDatagramTransport;
    server_ = HostServer::make(identity_, trust_, services);
    server_->onLog = [this](const std::string& line) {
      events_.note([&] { events_.hostLogs.push_back(line); });
    };
    server_->onPairingRequest = [this](const std::string&, const std::string& code,
                                       HostServer::PairingReply reply) {
      events_.note([&] { events_.hostCodes.push_back(code); });
      // The user answers from another thread.
      std::thread([reply = std::move(reply), allowed = approve] { reply(allowed); }).detach();
    };
    // Nothing is recorded here: the empty note only wakes waiters whose condition asks the trust
    // store.
    server_->onTrustChanged = [this] { events_.note([] {}); };
    server_->onClientChanged = [this](const std::optional<std::string>& client) {
      if (client) events_.note([&] { ++events_.clientsActivated; });
    };
    server_->start(port, "Loopback host");
    const std::string prefix = "Listening on UDP port ";
    std::lock_guard lock(events_.mutex);
    // Relies on start having logged its port as the latest line, so onLog must be set before it:
    // "Listening on UDP port 40123" loses its 22-character prefix and yields 40123. A requested
    // port of 0 lets the system choose, which is why the number is read back.
    port_ = static_cast<std::uint16_t>(std::stoi(events_.hostLogs.back().substr(prefix.size())));
  }
  void stop() {
    // A second stop, such as the destructor's after a test's own, finds no server and does
    // nothing.
    if (!server_) return;
    server_->stop();
    // An empty task run through the serial queue waits for the work queued ahead of it, so
    // handlers left over from stop finish before the server is released.
    queue_->runSync([] {});
    server_.reset();
  }

  std::uint16_t port() const { return port_; }
  const DeviceIdentity& identity() const { return identity_; }
  const std::shared_ptr<PeerTrustStore>& trust() const { return trust_; }
  // Copied when a pairing request arrives, so a test must set it before the device connects.
  bool approve = true;

 private:
  Events& events_;
  DeviceIdentity identity_;
  std::shared_ptr<PeerTrustStore> trust_;
  std::shared_ptr<SerialQueue> queue_ = std::make_shared<SerialQueue>("halvorn.host");
  std::shared_ptr<HostServer> server_;
  std::uint16_t port_ = 0;
};

// One device: its key and its trusted hosts outlive its sessions.
struct Device {
  DeviceIdentity identity = DeviceIdentity::generate();
  std::shared_ptr<PeerTrustStore> trust = std::make_shared<MemoryTrustStore>();

  std::shared_ptr<StreamClient> connect(Events& events, std::uint16_t port,
                                        std::optional<Bytes> expectedKey = {}) {
    StreamClient::Options options;
    options.endpoint = UdpEndpoint::loopbackV4(port);
    options.identity = identity;
    options.trustedHosts = trust;
    options.deviceName = "Loopback device";
    options.hostLabel = "Loopback host";
    options.expectedHostKey = std::move(expectedKey);
    auto client = StreamClient::create(options);
    // The client stores this handler, so a shared pointer in it would keep the client alive for
    // good. confirmPairing is called after note has released the mutex, since a handler run from
    // within it would need that lock again.
    const std::weak_ptr<StreamClient> weak = client;
    client->onPairingCode = [&events, weak](const std::string& code) {
      events.note([&] { events.clientCodes.push_back(code); });
      if (auto c = weak.lock()) c->confirmPairing(true);
    };
    client->onPairingFinished = [&events](bool paired) {
      events.note([&] { events.pairingResults.push_back(paired); });
    };
    client->onHostIdentity = [&events](const Bytes& key) {
      events.note([&] { events.provenHostKey = key; });
    };
    client->onDisconnect = [&events](const std::string& reason) {
      events.note([&] { events.disconnects.push_back(reason); });
    };
    client->start();
    return client;
  }
};

Bytes keyBytes(const DeviceIdentity& identity) {
  const auto key = identity.publicKey();
  return Bytes(key.begin(), key.end());
}

class HostAndClient : public ::testing::Test {
 protected:
  // Pairs `device` with the host and ends that session again.
  void pair(Device& d) {
    auto client = d.connect(events, host.port());
    // Both conditions are needed, because the client's proof of the host's key and the host's
    // storing of the device's key happen on separate sides. A failed ASSERT leaves only this
    // helper, and the calling test goes on.
    ASSERT_TRUE(events.waitFor(
        [&] { return events.provenHostKey.has_value() && host.trust()->isTrusted(keyBytes(d.identity)); }));
    client->stop();
    client->queue().runSync([] {});
  }

  // Declared before host, so it is destroyed after it and can still take what the host reports
  // while stopping.
  Events events;
  Host host{events, DeviceIdentity::generate(), std::make_shared<MemoryTrustStore>()};
};

TEST_F(HostAndClient, PairsWithMatchingCodesThenReconnectsWithoutPairing) {
  host.start(0);
  Device device;
  auto client = device.connect(events, host.port());
  ASSERT_TRUE(events.waitFor([&] { return !events.pairingResults.empty(); }));
  {
    std::lock_guard lock(events.mutex);
    ASSERT_EQ(events.hostCodes.size(), 1u);
    ASSERT_EQ(events.clientCodes.size(), 1u);
    EXPECT_EQ(events.hostCodes.front(), events.clientCodes.front());
    // Counts digits only, so a code shown as "123 456" gives 6 whatever its spacing.
    EXPECT_EQ(std::count_if(events.hostCodes.front().begin(), events.hostCodes.front().end(), ::isdigit), 6);
    EXPECT_EQ(events.pairingResults, std::vector<bool>{true});
    EXPECT_EQ(*events.provenHostKey, keyBytes(host.identity()));
    EXPECT_TRUE(events.disconnects.empty());
  }
  // The client's result may arrive before the host has stored the device's key, hence a further
  // wait.
  EXPECT_TRUE(events.waitFor([&] { return host.trust()->isTrusted(keyBytes(device.identity)); }));
  EXPECT_TRUE(device.trust->isTrusted(keyBytes(host.identity())));
  // Seen before the session is stopped, so that the count of 2 awaited below comes from the
  // reconnect.
  ASSERT_TRUE(events.waitFor([&] { return events.clientsActivated == 1; }));
  client->stop();
  client->queue().runSync([] {});

  // The host takes the trusted device's hello without asking anyone.
  auto again = device.connect(events, host.port());
  ASSERT_TRUE(events.waitFor([&] { return events.clientsActivated == 2; }));
  std::lock_guard lock(events.mutex);
  EXPECT_EQ(events.hostCodes.size(), 1u);
  EXPECT_EQ(events.clientCodes.size(), 1u);
  EXPECT_TRUE(events.disconnects.empty());
}

TEST_F(HostAndClient, ADeclinedPairingTrustsNeitherSide) {
  host.approve = false;
  host.start(0);
  Device device;
  auto client = device.connect(events, host.port());
  ASSERT_TRUE(events.waitFor([&] { return !events.disconnects.empty(); }));
  std::lock_guard lock(events.mutex);
  EXPECT_EQ(events.disconnects, std::vector<std::string>{StreamClient::pairingDeclinedMessage});
  EXPECT_EQ(events.hostCodes.size(), 1u);
  EXPECT_FALSE(events.provenHostKey);
  EXPECT_TRUE(host.trust()->peers().empty());
  EXPECT_TRUE(device.trust->peers().empty());
}

TEST_F(HostAndClient, AHostWithAChangedKeyIsRefused) {
  host.start(0);
  const std::uint16_t port = host.port();
  Device device;
  pair(device);
  host.stop();

  // Another machine answers at the same address now.
  Events otherEvents;
  // Its own Events keeps the codes and the proof of the earlier pairing out of the checks below.
  Host impostor(otherEvents, DeviceIdentity::generate(), std::make_shared<MemoryTrustStore>());
  // Takes the very port of the first host, which has to be stopped by now to have given it up.
  impostor.start(port);
  auto client = device.connect(otherEvents, port, keyBytes(host.identity()));
  ASSERT_TRUE(otherEvents.waitFor([&] { return !otherEvents.disconnects.empty(); }));
  std::lock_guard lock(otherEvents.mutex);
  EXPECT_EQ(otherEvents.disconnects, std::vector<std::string>{StreamClient::notExpectedMacMessage});
  EXPECT_TRUE(otherEvents.hostCodes.empty());
  EXPECT_FALSE(otherEvents.provenHostKey);
  EXPECT_FALSE(impostor.trust()->isTrusted(keyBytes(device.identity)));
}

TEST_F(HostAndClient, ConnectsToAHostThatStartsLater) {
  // The client needs a port before any host exists to report one, so port 0 cannot serve here.
  const std::uint16_t port = unusedPort();
  Device device;
  auto client = device.connect(events, port);
  std::this_thread::sleep_for(1s);  // the client's connect goes unanswered meanwhile
  host.start(port);
  ASSERT_TRUE(events.waitFor([&] { return events.provenHostKey.has_value(); }));
  EXPECT_TRUE(events.waitFor([&] { return host.trust()->isTrusted(keyBytes(device.identity)); }));
  std::lock_guard lock(events.mutex);
  EXPECT_TRUE(events.disconnects.empty());
}

TEST_F(HostAndClient, AHostStoppedMidSessionIsReportedOnce) {
  host.start(0);
  Device device;
  auto client = device.connect(events, host.port());
  ASSERT_TRUE(events.waitFor([&] { return events.clientsActivated == 1; }));
  host.stop();
  ASSERT_TRUE(events.waitFor([&] { return !events.disconnects.empty(); }));
  // Every repeat of the host's goodbye has arrived by now.
  std::this_thread::sleep_for(500ms);
  // Lets a disconnect handler that is already queued run first, so a duplicate would be in the
  // list when it is compared.
  client->queue().runSync([] {});
  std::lock_guard lock(events.mutex);
  EXPECT_EQ(events.disconnects, std::vector<std::string>{StreamClient::sessionEndedMessage});
}

TEST_F(HostAndClient, VerificationProvesTheHostsKeyAndFailsForAnother) {
  host.start(0);
  Device device;
  pair(device);
  const auto endpoint = UdpEndpoint::loopbackV4(host.port());
  const auto proven =
      StreamClient::verifyHost(endpoint, keyBytes(host.identity()), 5.0, device.identity, device.trust);
  EXPECT_TRUE(proven.has_value());
  const auto other = StreamClient::verifyHost(endpoint, keyBytes(DeviceIdentity::generate()), 2.0,
                                              device.identity, device.trust);
  EXPECT_FALSE(other.has_value());
  // A device the host does not trust cannot have it prove anything.
  Device stranger;
  // With the host's key trusted on this side, a failure cannot be put down to the device not
  // knowing the host.
  stranger.trust->trust(keyBytes(host.identity()), "Loopback host");
  EXPECT_FALSE(
      StreamClient::verifyHost(endpoint, keyBytes(host.identity()), 2.0, stranger.identity, stranger.trust));
}

}  // namespace
}  // namespace halvorn
