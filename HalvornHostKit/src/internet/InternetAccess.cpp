#include "HalvornHostKit/internet/InternetAccess.h"

#include <algorithm>
#include <cmath>

#include "HalvornStream/base/SerialQueue.h"
#include "HalvornStream/net/LocalAddresses.h"

namespace halvorn {
namespace {

// One queue for the store calls of every service in the process: a withdrawal posted by a
// stopping service runs before any publication of the next one.
std::shared_ptr<Queue> sharedTasks() {
  static const auto tasks = std::make_shared<SerialQueue>("halvorn.rendezvous");
  return tasks;
}

HostTime renewalInterval(std::uint32_t lifetime) {
  return secondsToHostTime(static_cast<double>(std::max(lifetime, InternetAccess::shortestRenewal) / 2));
}

}  // namespace

std::shared_ptr<InternetAccess> InternetAccess::make(Config config) {
  return std::shared_ptr<InternetAccess>(new InternetAccess(std::move(config)));
}

InternetAccess::InternetAccess(Config config)
    : config_(std::move(config)),
      queue_(config_.queue ? config_.queue : std::make_shared<SerialQueue>("halvorn.internet")),
      tasks_(config_.tasks ? config_.tasks : sharedTasks()),
      mapper_(config_.mapper
                  ? config_.mapper
                  : std::make_shared<PortMapper>(config_.port, PortMapper::Options{}, queue_->clock())) {
  if (!config_.stun) {
    config_.stun = [servers = config_.stunServers](std::uint16_t localPort, double timeout,
                                                   Stun::Answer answer) {
      Stun::publicAddress(servers, localPort, timeout, std::move(answer));
    };
  }
  if (!config_.settings) config_.settings = std::make_shared<Settings>();
  if (!config_.currentNetwork) config_.currentNetwork = PortMapper::currentNetwork;
  if (!config_.wallClock) config_.wallClock = Rendezvous::wallClockNow;
}

InternetAccess::~InternetAccess() { timer_.cancel(); }

void InternetAccess::start() {
  queue_->post([self = shared_from_this()] {
    if (self->running_) return;
    self->running_ = true;
    self->stopped_->store(false);
    // The timer: the first tick at once, then every 20 s; each holds the service weakly.
    auto repeat = std::make_shared<std::function<void()>>();
    *repeat = [weak = std::weak_ptr<InternetAccess>(self),
               repeat = std::weak_ptr<std::function<void()>>(repeat)] {
      auto service = weak.lock();
      auto again = repeat.lock();
      if (!service || !again || !service->running_) return;
      service->timer_ = service->queue_->postAfter(tickPeriod, *again);
      service->tick();
    };
    self->timerTask_ = repeat;
    self->queue_->post(*repeat);
  });
}

void InternetAccess::stop() {
  queue_->post([self = shared_from_this()] {
    self->running_ = false;
    self->stopped_->store(true);
    self->timer_.cancel();
    self->timerTask_.reset();
    self->mapper_->removeMapping(self->network_);
    self->lastPublished_.reset();
    self->withdraw();
  });
}

void InternetAccess::republish() {
  queue_->post([self = shared_from_this()] {
    self->lastPublished_.reset();
    if (self->running_) self->tick();
  });
}

void InternetAccess::releasePortMapping() { mapper_->removeMapping(network_); }

std::vector<std::string> InternetAccess::storedEntries() const {
  return config_.settings->stringList(entriesKey).value_or(std::vector<std::string>{});
}

void InternetAccess::tick() {
  if (!running_) return;
  subscribeIfNeeded();
  const auto current = config_.currentNetwork();
  bool due = current != network_;
  if (!due) {
    const HostTime elapsed = lastMapping_ ? now() - *lastMapping_ : ~HostTime{0};
    const auto held = mapper_->mapping();
    due = elapsed > (held ? renewalInterval(held->lifetime) : retryWithoutMapping);
  }
  if (due) {
    if (current != network_ && network_) mapper_->removeMapping(network_);
    network_ = current;
    lastMapping_ = now();
    if (current && current != notPublicOn_) {
      if (auto made = mapper_->map(*current, mappingLifetime)) {
        if (isPublicIPv4(made->externalAddress)) {
          config_.log("Router: port " + std::to_string(made->externalPort) + " open with " +
                      std::string(methodName(made->method)));
        } else {
          // The router sits behind another translator: its mapping reaches nobody.
          mapper_->removeMapping(current);
          notPublicOn_ = current;
        }
      }
    }
  }
  config_.stun(config_.port, stunTimeout, [weak = weak_from_this()](std::optional<std::string> answer) {
    auto service = weak.lock();
    if (!service) return;
    service->queue_->post([weak, answer = std::move(answer)] {
      if (auto alive = weak.lock()) alive->publish(answer);
    });
  });
}

void InternetAccess::subscribeIfNeeded() {
  if (subscribed_ || subscribing_ || now() < cloudPausedUntil_) return;
  subscribing_ = true;
  tasks_->post([weak = weak_from_this(), store = config_.store, log = config_.log] {
    std::optional<double> failure;
    try {
      store->subscribeToKnocks();
    } catch (const RendezvousStoreError& error) {
      log(std::string("Synced folder: can’t receive connection requests from away (") + error.what() + ")");
      failure = error.retryAfter;
    } catch (const std::exception& error) {
      log(std::string("Synced folder: can’t receive connection requests from away (") + error.what() + ")");
      failure = 0;
    }
    auto service = weak.lock();
    if (!service) return;
    service->queue_->post([weak, failure] {
      auto alive = weak.lock();
      if (!alive) return;
      alive->subscribing_ = false;
      if (failure) {
        alive->pauseCloud(*failure);
      } else {
        alive->subscribed_ = true;
      }
    });
  });
}

void InternetAccess::pauseCloud(double retryAfter) {
  cloudPausedUntil_ =
      now() + secondsToHostTime(std::max(shortestCloudPause, std::isfinite(retryAfter) ? retryAfter : 0));
}

void InternetAccess::publish(const std::optional<std::string>& stunAnswer) {
  if (!running_ || !network_ || now() < cloudPausedUntil_) return;
  std::vector<std::string> addresses;
  if (auto held = mapper_->mapping(); held && isPublicIPv4(held->externalAddress)) {
    addresses.push_back(Rendezvous::address(held->externalAddress, held->externalPort));
  }
  for (const auto& v6 : network_->globalIPv6) addresses.push_back(Rendezvous::address(v6, config_.port));
  std::optional<std::string> punch;
  if (stunAnswer) {
    auto parsed = Rendezvous::hostPort(*stunAnswer);
    if (parsed && isPublicIPv4(parsed->host) &&
        std::find(addresses.begin(), addresses.end(), *stunAnswer) == addresses.end()) {
      punch = stunAnswer;
    }
  }
  Rendezvous::Card card{addresses, punch, config_.wallClock()};
  const auto peers = config_.trusted->peers();
  std::set<Bytes> clients;
  for (const auto& peer : peers) clients.insert(peer.publicKey);

  if (lastPublished_ && lastPublished_->card.addresses == card.addresses &&
      lastPublished_->card.punch == card.punch && lastPublished_->clients == clients &&
      now() - lastPublishedAt_ < republishAfter) {
    return;
  }
  lastPublished_ = Published{card, clients};
  lastPublishedAt_ = now();

  const auto host = hostKey();
  std::vector<Record> records;
  for (const auto& peer : peers) {
    const ByteView client(peer.publicKey);
    auto sealed = Rendezvous::seal(card, config_.identity, client, crypto::view(host), client);
    if (!sealed) continue;
    records.push_back({Rendezvous::entryName(crypto::view(host), client), std::move(*sealed)});
  }
  std::vector<std::string> stale;
  for (const auto& name : storedEntries()) {
    const bool current =
        std::any_of(records.begin(), records.end(), [&](const Record& r) { return r.name == name; });
    if (!current) stale.push_back(name);
  }
  const bool reachable = !addresses.empty() || punch.has_value();
  publishedOnce_ = true;

  tasks_->post([weak = weak_from_this(), store = config_.store, log = config_.log,
                settings = config_.settings, stopped = stopped_, records = std::move(records),
                stale = std::move(stale), reachable] {
    if (stopped->load()) return;  // the withdrawal that follows takes care of the records
    std::optional<double> failure;
    for (const auto& record : records) {
      if (stopped->load()) return;
      try {
        store->save(RendezvousKind::rendezvous, record.name, record.sealed);
      } catch (const std::exception& error) {
        log(std::string("Synced folder: can’t publish where this computer is (") + error.what() + ")");
        const auto* storeError = dynamic_cast<const RendezvousStoreError*>(&error);
        failure = storeError ? storeError->retryAfter : 0;
        break;
      }
    }
    std::vector<std::string> names = stale;
    for (const auto& name : stale) names.push_back(name + "k");
    store->deleteRecords(names);
    if (failure) {
      if (auto service = weak.lock()) {
        service->queue_->post([weak, retry = *failure] {
          if (auto alive = weak.lock()) {
            alive->lastPublished_.reset();
            alive->pauseCloud(retry);
          }
        });
      }
      return;
    }
    std::vector<std::string> published;
    for (const auto& record : records) published.push_back(record.name);
    settings->setStringList(entriesKey, published);
    if (!records.empty()) {
      log(reachable ? "Reachable from the internet for paired devices"
                    : "Not reachable from the internet on this network");
    }
  });
}

void InternetAccess::withdraw() {
  if (storedEntries().empty() && !publishedOnce_) return;
  // Read when the task runs, after any publication still in flight has written its names.
  tasks_->post([store = config_.store, settings = config_.settings] {
    auto entries = settings->stringList(entriesKey);
    if (!entries || entries->empty()) return;
    settings->remove(entriesKey);
    std::vector<std::string> names = *entries;
    for (const auto& name : *entries) names.push_back(name + "k");
    store->deleteRecords(names);
  });
}

void InternetAccess::handleKnock(const std::string& recordName) {
  const auto host = hostKey();
  std::optional<Bytes> device;
  for (const auto& peer : config_.trusted->peers()) {
    if (Rendezvous::knockName(crypto::view(host), peer.publicKey) == recordName) {
      device = peer.publicKey;
      break;
    }
  }
  if (!device) return;
  tasks_->post([store = config_.store, identity = config_.identity, device = *device, host, log = config_.log,
                punch = config_.punch, stopped = stopped_, wallClock = config_.wallClock, recordName] {
    auto sealed = store->fetch(recordName);
    if (!sealed) return;
    auto card = Rendezvous::open(*sealed, identity, device, crypto::view(host), device);
    if (!card) return;
    if (!(std::fabs(card->updated - wallClock()) < knockFreshness)) return;
    if (stopped->load()) return;
    log("A paired device is connecting from away");
    const auto count = std::min(card->addresses.size(), punchTargets);
    for (std::size_t i = 0; i < count; ++i) {
      auto target = Rendezvous::hostPort(card->addresses[i]);
      if (target && target->port != 0 && LocalAddresses::isPublic(target->host))
        punch(target->host, target->port);
    }
  });
}

}  // namespace halvorn
