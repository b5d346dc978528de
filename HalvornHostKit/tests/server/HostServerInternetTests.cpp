// The host server's share of reachability, on manual queues: the internet access service
// runs only between start and stop with a store attached, republishes when the trust list
// changes, and knocks reach the server's punch.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "HalvornHostKit/server/HostServer.h"
#include "HalvornStream/base/ManualQueue.h"
#include "HalvornStream/net/MemoryRendezvousStore.h"
#include "HalvornStream/security/MemoryTrustStore.h"
#include "support/FakeTransport.h"

namespace halvorn {
namespace {

using testing::FakeTransport;

class HostInternet : public ::testing::Test {
 protected:
  void SetUp() override {
    HostServices services;
    services.queue = queue_;
    services.transport = testing::fakeTransportInto(transport_);
    server_ = HostServer::make(host_, trust_, services);
    server_->onLog = [this](const std::string& line) { logs_.push_back(line); };
    trust_->trust(crypto::view(device_.publicKey()), "Tablet");
  }
  void TearDown() override {
    server_->stop();
    queue_->runUntilIdle();
    std::error_code ignored;
    std::filesystem::remove(settingsFile_, ignored);
  }
  // A store, and a router that refuses at once (a closed port on loopback).
  void attach() {
    InternetAccess::Config config;
    config.queue = queue_;
    config.tasks = queue_;
    config.mapper = std::make_shared<PortMapper>(5960, PortMapper::Options{21799, "127.0.0.1", 9, false},
                                                 queue_->clock());
    config.currentNetwork = [] {
      return PortMapper::Network{"lo", "127.0.0.1", "127.0.0.1", {"2001:4860::9"}};
    };
    config.stun = [](std::uint16_t, double, Stun::Answer answer) { answer(std::nullopt); };
    config.settings = std::make_shared<Settings>(settingsFile_);
    server_->setRendezvous(store_, config);
  }
  std::string cardName() const {
    return Rendezvous::entryName(crypto::view(host_.publicKey()), crypto::view(device_.publicKey()));
  }
  bool logged(const std::string& line) const {
    return std::find(logs_.begin(), logs_.end(), line) != logs_.end();
  }

  std::shared_ptr<ManualQueue> queue_ = std::make_shared<ManualQueue>();
  std::shared_ptr<MemoryTrustStore> trust_ = std::make_shared<MemoryTrustStore>();
  std::shared_ptr<MemoryRendezvousStore> store_ = std::make_shared<MemoryRendezvousStore>();
  std::filesystem::path settingsFile_ = std::filesystem::temp_directory_path() /
                                        ("halvorn-host-internet-" + std::to_string(::getpid()) + ".json");
  DeviceIdentity host_ = DeviceIdentity::generate();
  DeviceIdentity device_ = DeviceIdentity::generate();
  std::shared_ptr<HostServer> server_;
  FakeTransport* transport_ = nullptr;
  std::vector<std::string> logs_;
};

TEST_F(HostInternet, WithoutAStoreKnocksAndTheRouterPortDoNothing) {
  server_->start(5960, "Home");
  queue_->runUntilIdle();
  server_->knocked(cardName() + "k");
  std::thread([&] { server_->closeRouterPort(); }).join();
  EXPECT_TRUE(store_->records().empty());
}

TEST_F(HostInternet, PublishesWhileListeningRepublishesOnTrustChangesAndWithdrawsAtStop) {
  attach();
  server_->start(5960, "Home");
  queue_->runUntilIdle();
  EXPECT_TRUE(store_->fetch(cardName()));
  EXPECT_TRUE(logged("Reachable from the internet for paired devices"));

  // A knock from the device: the server admits a flow to its address and sends the probes.
  const Rendezvous::Card knock{{"81.2.69.8:6001"}, std::nullopt, Rendezvous::wallClockNow()};
  const auto hostKey = host_.publicKey(), deviceKey = device_.publicKey();
  const auto knockName = Rendezvous::knockName(crypto::view(hostKey), crypto::view(deviceKey));
  store_->save(RendezvousKind::knock, knockName,
               *Rendezvous::seal(knock, device_, crypto::view(hostKey), crypto::view(hostKey),
                                 crypto::view(deviceKey)));
  server_->knocked(knockName);
  queue_->advance(secondsToHostTime(1.1));
  auto flow = transport_->latest("81.2.69.8", 6001);
  ASSERT_TRUE(flow);
  EXPECT_EQ(flow->take(), std::vector<Bytes>(4, Bytes{0}));

  // Forgetting the device deletes its card and knock.
  server_->removeTrustedClient(Bytes(deviceKey.begin(), deviceKey.end()));
  queue_->runUntilIdle();
  EXPECT_FALSE(store_->fetch(cardName()));
  EXPECT_EQ(store_->deletions().back(), (std::vector<std::string>{cardName(), knockName}));

  // A new device, then stop: its card is withdrawn and no service is left.
  const auto other = DeviceIdentity::generate();
  trust_->trust(crypto::view(other.publicKey()), "Phone");
  server_->removeTrustedClient(Bytes(32, 1));  // any trust change republishes
  queue_->runUntilIdle();
  const auto otherName = Rendezvous::entryName(crypto::view(hostKey), crypto::view(other.publicKey()));
  EXPECT_TRUE(store_->fetch(otherName));
  server_->stop();
  queue_->runUntilIdle();
  EXPECT_FALSE(store_->fetch(otherName));
  const auto saves = store_->saves();
  server_->knocked(knockName);
  queue_->advance(secondsToHostTime(3600));
  EXPECT_EQ(store_->saves(), saves);
}

}  // namespace
}  // namespace halvorn
