#pragma once
// Keeps the host reachable from the internet for devices that are already paired. Every 20 s
// it follows the network, asks the router for a mapping of the listening port, learns the
// port's public endpoint by STUN and publishes one sealed rendezvous card per trusted device;
// it opens knocks from devices away from home and asks the host server to punch towards them;
// at stop it releases the mapping and withdraws the cards.
//
// State lives on `queue`; router exchanges run there synchronously. STUN, store calls and
// knocks run as tasks off it: store calls on one serial task queue shared by every service of
// the process, so a withdrawal always finishes before a later publication writes. Nothing is
// mapped, published or punched once stopped, and late answers are dropped.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "HalvornHostKit/internet/PortMapper.h"
#include "HalvornStream/base/Queue.h"
#include "HalvornStream/base/Settings.h"
#include "HalvornStream/net/Rendezvous.h"
#include "HalvornStream/net/RendezvousStore.h"
#include "HalvornStream/net/Stun.h"
#include "HalvornStream/security/DeviceIdentity.h"
#include "HalvornStream/security/PeerTrustStore.h"

namespace halvorn {

class InternetAccess final : public std::enable_shared_from_this<InternetAccess> {
 public:
  static constexpr HostTime tickPeriod = secondsToHostTime(20);
  static constexpr std::uint32_t mappingLifetime = 3600;
  static constexpr HostTime retryWithoutMapping = secondsToHostTime(600);
  static constexpr std::uint32_t shortestRenewal = 120;
  static constexpr double stunTimeout = 1.5;
  static constexpr HostTime republishAfter = secondsToHostTime(21'600);
  static constexpr double shortestCloudPause = 300;
  static constexpr double knockFreshness = 120;
  static constexpr std::size_t punchTargets = 6;
  static constexpr std::string_view entriesKey = "rendezvousEntries";

  using Punch = std::function<void(const std::string& host, std::uint16_t port)>;
  using Log = std::function<void(const std::string& line)>;
  // Asks for the public endpoint of `localPort`; answers once, on any thread.
  using StunQuery = std::function<void(std::uint16_t localPort, double timeout, Stun::Answer answer)>;

  struct Config {
    std::uint16_t port = 5960;
    std::shared_ptr<RendezvousStore> store;
    DeviceIdentity identity;
    std::shared_ptr<PeerTrustStore> trusted;
    Punch punch;  // any thread
    Log log;      // any thread
    // "halvorn.internet"; a queue of the service's own when not set.
    std::shared_ptr<Queue> queue;
    // Where store calls run; the process's shared task queue when not set.
    std::shared_ptr<Queue> tasks;
    // The real mapper for `port` when not set.
    std::shared_ptr<PortMapper> mapper;
    std::function<std::optional<PortMapper::Network>()> currentNetwork = PortMapper::currentNetwork;
    // Stun::publicAddress over `stunServers` when not set.
    StunQuery stun;
    std::vector<Stun::Server> stunServers = Stun::defaultServers();
    // Where "rendezvousEntries" is kept; the user's settings when not set.
    std::shared_ptr<Settings> settings;
    // Seconds since 2001-01-01 UTC, for card times.
    std::function<double()> wallClock = Rendezvous::wallClockNow;
  };

  static std::shared_ptr<InternetAccess> make(Config config);
  ~InternetAccess();

  // Hop onto the queue.
  void start();
  void stop();
  void republish();
  // The record name of a knock that appeared; the caller's thread, work in a task.
  void handleKnock(const std::string& recordName);
  // Removes the router mapping; the service keeps running. Must run on `queue`.
  void releasePortMapping();

  Queue& queue() const { return *queue_; }

 private:
  struct Published {
    Rendezvous::Card card;
    std::set<Bytes> clients;
  };
  struct Record {
    std::string name;
    Bytes sealed;
  };

  explicit InternetAccess(Config config);
  HostTime now() const { return queue_->now(); }
  void tick();
  void subscribeIfNeeded();
  void pauseCloud(double retryAfter);
  void publish(const std::optional<std::string>& stunAnswer);
  void withdraw();
  std::vector<std::string> storedEntries() const;
  crypto::Key32 hostKey() const { return config_.identity.publicKey(); }

  Config config_;
  std::shared_ptr<Queue> queue_;
  std::shared_ptr<Queue> tasks_;
  std::shared_ptr<PortMapper> mapper_;
  // Read by tasks off the queue, so that nothing is saved or punched once stopped.
  std::shared_ptr<std::atomic<bool>> stopped_ = std::make_shared<std::atomic<bool>>(false);

  TaskHandle timer_;
  std::shared_ptr<std::function<void()>> timerTask_;
  std::optional<PortMapper::Network> network_;
  std::optional<HostTime> lastMapping_;
  std::optional<Published> lastPublished_;
  HostTime lastPublishedAt_ = 0;
  bool running_ = false;
  HostTime cloudPausedUntil_ = 0;
  bool subscribed_ = false;
  bool subscribing_ = false;
  bool publishedOnce_ = false;
  std::optional<PortMapper::Network> notPublicOn_;
};

}  // namespace halvorn
