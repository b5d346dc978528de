// The internet access service on a virtual clock: when it maps, what it publishes and skips,
// how it fails, what a knock makes it punch, and that nothing happens after stop.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <mutex>

#include "HalvornHostKit/internet/InternetAccess.h"
#include "HalvornStream/base/ManualQueue.h"
#include "HalvornStream/net/MemoryRendezvousStore.h"
#include "HalvornStream/security/MemoryTrustStore.h"

namespace halvorn {
namespace {

using Method = PortMapper::Mapping::Method;

// A router that grants what the test says and remembers what it was asked.
class ScriptedMapper final : public PortMapper {
 public:
  explicit ScriptedMapper(const Clock& clock) : PortMapper(5960, {}, clock), clock_(clock) {}

  std::optional<Mapping> map(const Network& network, std::uint32_t lifetime) override {
    attempts.push_back(network);
    if (!grant) {
      if (held && held->obtained + secondsToHostTime(held->lifetime) <= clock_.now()) held.reset();
      return std::nullopt;
    }
    Mapping made = *grant;
    made.obtained = clock_.now();
    EXPECT_EQ(lifetime, InternetAccess::mappingLifetime);
    held = made;
    return made;
  }
  void removeMapping(const std::optional<Network>& network) override {
    if (!held) return;
    held.reset();
    removals.push_back(network);
  }
  std::optional<Mapping> mapping() const override { return held; }

  std::optional<Mapping> grant;
  std::optional<Mapping> held;
  std::vector<Network> attempts;
  std::vector<std::optional<Network>> removals;

 private:
  const Clock& clock_;
};

// The settings file of one test, removed at the end.
struct ScratchFolder {
  ScratchFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "halvorn-internet-XXXXXX").string();
    if (::mkdtemp(pattern.data())) path = pattern;
  }
  ~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  std::filesystem::path path;
};

const PortMapper::Network home{"eth0", "192.168.1.20", "192.168.1.1", {"2001:db8:1::20"}};
const PortMapper::Network away{"wlan0", "10.0.0.7", "10.0.0.1", {}};

PortMapper::Mapping granted(std::string address, std::uint32_t lifetime = 3600,
                            Method method = Method::natPMP) {
  return {method, std::move(address), 40000, lifetime, {}, {}, 0};
}

class Internet : public ::testing::Test {
 protected:
  Internet() {
    device_ = DeviceIdentity::generate();
    trusted_->trust(crypto::view(device_.publicKey()), "Tablet");
    mapper_->grant = granted("198.51.100.1");
  }
  ~Internet() override {
    if (service_) service_->stop();
    queue_->runUntilIdle();
  }

  void make() {
    InternetAccess::Config config;
    config.port = 5960;
    config.store = store_;
    config.identity = host_;
    config.trusted = trusted_;
    config.punch = [this](const std::string& host, std::uint16_t port) {
      std::lock_guard lock(mutex_);
      punches_.push_back(Rendezvous::address(host, port));
    };
    config.log = [this](const std::string& line) {
      std::lock_guard lock(mutex_);
      logs_.push_back(line);
    };
    config.queue = queue_;
    config.tasks = queue_;
    config.mapper = mapper_;
    config.currentNetwork = [this] { return network_; };
    config.stun = [this](std::uint16_t port, double timeout, Stun::Answer answer) {
      EXPECT_EQ(port, 5960);
      EXPECT_EQ(timeout, 1.5);
      ++stunQueries_;
      if (holdStun_) {
        heldStun_ = std::move(answer);
      } else {
        answer(stunAnswer_);
      }
    };
    config.settings = settings_;
    config.wallClock = [this] { return wall_; };
    service_ = InternetAccess::make(config);
  }
  void start() {
    make();
    service_->start();
    queue_->runUntilIdle();
  }
  // Moves both clocks on, running every tick that falls due.
  void advance(double seconds) {
    wall_ += seconds;
    queue_->advance(secondsToHostTime(seconds));
  }
  std::vector<std::string> logs() {
    std::lock_guard lock(mutex_);
    return std::exchange(logs_, {});
  }
  std::vector<std::string> punches() {
    std::lock_guard lock(mutex_);
    return std::exchange(punches_, {});
  }
  std::string cardName(const DeviceIdentity& device) const {
    return Rendezvous::entryName(crypto::view(host_.publicKey()), crypto::view(device.publicKey()));
  }
  std::optional<Rendezvous::Card> publishedFor(const DeviceIdentity& device) {
    auto sealed = store_->fetch(cardName(device));
    if (!sealed) return std::nullopt;
    const auto hostKey = host_.publicKey();
    return Rendezvous::open(*sealed, device, crypto::view(hostKey), crypto::view(hostKey),
                            crypto::view(device.publicKey()));
  }
  void knock(const Rendezvous::Card& card, const DeviceIdentity& from) {
    const auto hostKey = host_.publicKey(), deviceKey = from.publicKey();
    auto sealed =
        Rendezvous::seal(card, from, crypto::view(hostKey), crypto::view(hostKey), crypto::view(deviceKey));
    const auto name = Rendezvous::knockName(crypto::view(hostKey), crypto::view(deviceKey));
    store_->save(RendezvousKind::knock, name, *sealed);
    service_->handleKnock(name);
    queue_->runUntilIdle();
  }

  std::shared_ptr<ManualQueue> queue_ = std::make_shared<ManualQueue>();
  std::shared_ptr<MemoryRendezvousStore> store_ = std::make_shared<MemoryRendezvousStore>();
  std::shared_ptr<MemoryTrustStore> trusted_ = std::make_shared<MemoryTrustStore>();
  std::shared_ptr<ScriptedMapper> mapper_ = std::make_shared<ScriptedMapper>(queue_->clock());
  ScratchFolder folder_;
  std::shared_ptr<Settings> settings_ = std::make_shared<Settings>(folder_.path / "settings.json");
  DeviceIdentity host_ = DeviceIdentity::generate();
  DeviceIdentity device_;
  std::optional<PortMapper::Network> network_ = home;
  std::optional<std::string> stunAnswer_ = "198.51.100.1:5960";
  bool holdStun_ = false;
  Stun::Answer heldStun_;
  int stunQueries_ = 0;
  double wall_ = 800'000'000;
  std::shared_ptr<InternetAccess> service_;
  std::mutex mutex_;
  std::vector<std::string> logs_;
  std::vector<std::string> punches_;
};

TEST_F(Internet, TheFirstTickMapsAsksStunAndPublishesASealedCardPerDevice) {
  const auto second = DeviceIdentity::generate();
  trusted_->trust(crypto::view(second.publicKey()), "Phone");
  start();
  EXPECT_EQ(mapper_->attempts, std::vector<PortMapper::Network>{home});
  EXPECT_EQ(stunQueries_, 1);
  EXPECT_EQ(logs(), (std::vector<std::string>{"Router: port 40000 open with NAT-PMP",
                                              "Reachable from the internet for paired devices"}));
  for (const auto& device : {device_, second}) {
    auto card = publishedFor(device);
    ASSERT_TRUE(card);
    EXPECT_EQ(card->addresses, (std::vector<std::string>{"198.51.100.1:40000", "[2001:db8:1::20]:5960"}));
    // The STUN endpoint differs from the mapped one, so it is the punch endpoint.
    EXPECT_EQ(card->punch, "198.51.100.1:5960");
    EXPECT_EQ(card->updated, wall_);
  }
  auto entries = settings_->stringList(InternetAccess::entriesKey);
  ASSERT_TRUE(entries);
  EXPECT_EQ(entries->size(), 2u);
  EXPECT_TRUE(store_->subscribed());
}

TEST_F(Internet, MappingAttemptsFollowTheGrantedLifetime) {
  struct Case {
    std::optional<std::uint32_t> lifetime;  // none: the router grants nothing
    double next;                            // seconds until the next attempt is due (exclusive)
  };
  for (const Case c : {Case{7200, 3600}, Case{100, 60}, Case{std::nullopt, 600}}) {
    SCOPED_TRACE(c.lifetime ? std::to_string(*c.lifetime) : "none");
    mapper_->attempts.clear();
    mapper_->held.reset();
    if (c.lifetime) {
      mapper_->grant = granted("198.51.100.1", *c.lifetime);
    } else {
      mapper_->grant.reset();
    }
    start();
    ASSERT_EQ(mapper_->attempts.size(), 1u);
    // Ticks every 20 s: the attempt comes with the first tick past the interval.
    const double firstTickPast = (std::floor(c.next / 20) + 1) * 20;
    advance(firstTickPast - 20);
    EXPECT_EQ(mapper_->attempts.size(), 1u);
    advance(20);
    EXPECT_EQ(mapper_->attempts.size(), 2u);
    service_->stop();
    queue_->runUntilIdle();
    service_.reset();
  }
}

TEST_F(Internet, ARouterBehindAnotherTranslatorIsLeftAloneOnThatNetwork) {
  mapper_->grant = granted("100.64.0.1");
  start();
  EXPECT_EQ(mapper_->removals.size(), 1u);
  EXPECT_FALSE(mapper_->held);
  auto card = publishedFor(device_);
  ASSERT_TRUE(card);
  EXPECT_EQ(card->addresses, std::vector<std::string>{"[2001:db8:1::20]:5960"});
  advance(3600);
  EXPECT_EQ(mapper_->attempts.size(), 1u);
  // Another network: mapping resumes.
  network_ = away;
  mapper_->grant = granted("198.51.100.1");
  advance(20);
  EXPECT_EQ(mapper_->attempts.size(), 2u);
  EXPECT_TRUE(mapper_->held);
  EXPECT_EQ(logs().back(), "Reachable from the internet for paired devices");
}

TEST_F(Internet, AChangeOfTheIpv6ListAloneIsANewNetwork) {
  start();
  auto moved = home;
  moved.globalIPv6.push_back("2001:db8:1::21");
  network_ = moved;
  advance(20);
  ASSERT_EQ(mapper_->removals.size(), 1u);
  EXPECT_EQ(mapper_->removals[0], home);
  EXPECT_EQ(mapper_->attempts.back(), moved);
}

TEST_F(Internet, AnUnchangedCardIsWrittenOnlyAfterSixHoursOrARepublish) {
  start();
  const int first = store_->saves();
  EXPECT_EQ(first, 1);
  advance(20 * 10);
  EXPECT_EQ(store_->saves(), first);
  service_->republish();
  queue_->runUntilIdle();
  EXPECT_EQ(store_->saves(), first + 1);
  advance(21'600);
  EXPECT_EQ(store_->saves(), first + 2);
  // A new punch endpoint is a change.
  stunAnswer_ = "198.51.100.1:6000";
  advance(20);
  EXPECT_EQ(store_->saves(), first + 3);
}

TEST_F(Internet, AForgottenDeviceLosesItsCardAndKnock) {
  start();
  const auto name = cardName(device_);
  trusted_->remove(crypto::view(device_.publicKey()));
  service_->republish();
  queue_->runUntilIdle();
  ASSERT_FALSE(store_->deletions().empty());
  EXPECT_EQ(store_->deletions().back(), (std::vector<std::string>{name, name + "k"}));
  EXPECT_EQ(settings_->stringList(InternetAccess::entriesKey), std::vector<std::string>{});
  EXPECT_FALSE(store_->fetch(name));
  // With no device nothing is logged.
  EXPECT_EQ(logs().size(), 2u);
}

TEST_F(Internet, AFailedSaveIsLoggedAndPausesTheStore) {
  settings_->setStringList(InternetAccess::entriesKey, {"hl" + std::string(32, 'a')});
  store_->failNextSave(RendezvousStoreError("disk full", 500));
  start();
  auto lines = logs();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "Synced folder: can’t publish where this computer is (disk full)");
  // The stale name is deleted all the same.
  EXPECT_EQ(store_->deletions().size(), 1u);
  // Paused for the 500 s the store asked for, then published again.
  advance(480);
  EXPECT_EQ(store_->saves(), 0);
  advance(40);
  EXPECT_EQ(store_->saves(), 1);
}

TEST_F(Internet, AFailedSubscriptionIsLoggedAndTriedAfterThePause) {
  store_->failNextSubscription(RendezvousStoreError("no folder"));
  start();
  EXPECT_EQ(logs()[1], "Synced folder: can’t receive connection requests from away (no folder)");
  EXPECT_FALSE(store_->subscribed());
  advance(280);
  EXPECT_FALSE(store_->subscribed());
  advance(40);
  EXPECT_TRUE(store_->subscribed());
}

TEST_F(Internet, WithNothingToOfferTheCardSaysSo) {
  auto bare = home;
  bare.globalIPv6.clear();
  network_ = bare;
  mapper_->grant.reset();
  stunAnswer_.reset();
  start();
  EXPECT_EQ(logs(), std::vector<std::string>{"Not reachable from the internet on this network"});
  auto card = publishedFor(device_);
  ASSERT_TRUE(card);
  EXPECT_TRUE(card->addresses.empty());
  EXPECT_FALSE(card->punch);
}

TEST_F(Internet, WithoutANetworkNothingIsMappedOrPublished) {
  network_.reset();
  start();
  EXPECT_TRUE(mapper_->attempts.empty());
  EXPECT_EQ(stunQueries_, 1);
  EXPECT_EQ(store_->saves(), 0);
}

TEST_F(Internet, AFreshKnockPunchesThePublicAddressesAmongItsFirstSix) {
  start();
  logs();
  const Rendezvous::Card card{{"203.0.113.9:6000", "192.168.1.50:6000", "198.51.100.7:0", "[fe80::1]:6000",
                               "81.2.69.8:6001", "[2001:4860::8]:6002", "81.2.69.9:6003"},
                              "198.51.100.10:7000",
                              wall_ - 10};
  knock(card, device_);
  EXPECT_EQ(logs(), std::vector<std::string>{"A paired device is connecting from away"});
  // Documentation (203.0.113/24, 198.51.100/24), private, port 0 and link-local are skipped; the seventh is
  // past the limit and the punch endpoint is not used.
  EXPECT_EQ(punches(), (std::vector<std::string>{"81.2.69.8:6001", "[2001:4860::8]:6002"}));
}

TEST_F(Internet, StaleForeignAndUnreadableKnocksAreIgnored) {
  start();
  logs();
  for (double offset : {-130.0, 130.0, -120.0})
    knock({{"81.2.69.8:6001"}, std::nullopt, wall_ + offset}, device_);
  // A device that is not trusted, and a knock name no device has.
  knock({{"81.2.69.8:6001"}, std::nullopt, wall_}, DeviceIdentity::generate());
  service_->handleKnock("hl" + std::string(32, '0') + "k");
  // The right name, but bytes that do not open.
  const auto name = cardName(device_) + "k";
  store_->save(RendezvousKind::knock, name, Bytes(40, 7));
  service_->handleKnock(name);
  queue_->runUntilIdle();
  EXPECT_TRUE(punches().empty());
  EXPECT_TRUE(logs().empty());
}

TEST_F(Internet, StopReleasesWithdrawsAndDropsLateAnswers) {
  start();
  const auto name = cardName(device_);
  holdStun_ = true;
  advance(20);
  ASSERT_TRUE(heldStun_);
  service_->stop();
  queue_->runUntilIdle();
  EXPECT_EQ(mapper_->removals.size(), 1u);
  EXPECT_EQ(store_->deletions().back(), (std::vector<std::string>{name, name + "k"}));
  EXPECT_FALSE(settings_->contains(InternetAccess::entriesKey));
  // The STUN answer that comes after the stop publishes nothing; no tick follows.
  const int saves = store_->saves();
  heldStun_(std::string("198.51.100.1:7000"));
  advance(3600);
  EXPECT_EQ(store_->saves(), saves);
  EXPECT_EQ(mapper_->attempts.size(), 1u);
  // And a knock after the stop punches nothing.
  knock({{"81.2.69.8:6001"}, std::nullopt, wall_}, device_);
  EXPECT_TRUE(punches().empty());
}

TEST_F(Internet, StopWithNothingPublishedStartsNoWithdrawal) {
  network_.reset();
  start();
  service_->stop();
  queue_->runUntilIdle();
  EXPECT_TRUE(store_->deletions().empty());
}

TEST_F(Internet, APublicationInFlightAtStopIsWithdrawnNotLeftBehind) {
  make();
  service_->start();
  // The tick runs and posts its publication; stop comes before the task runs.
  service_->stop();
  queue_->runUntilIdle();
  EXPECT_EQ(store_->saves(), 0);
  EXPECT_TRUE(store_->records().empty());
}

}  // namespace
}  // namespace halvorn
