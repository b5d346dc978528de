#pragma once
// Test tooling: browses one DNS-SD service type through the Avahi daemon, as a device looking
// for hosts would, and keeps every resolved instance with its port.

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/thread-watch.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace halvorn::testsupport {

// Long enough for a daemon that is still probing.
constexpr auto avahiDeadline = std::chrono::seconds(20);

// Waits for `condition` until the deadline; returns as soon as it holds.
template <class Condition>
bool waitUntil(Condition condition, std::chrono::milliseconds limit = avahiDeadline) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A name that no other test run on the same daemon uses.
std::string uniqueServiceName(const std::string& base);

class ServiceBrowser {
 public:
  explicit ServiceBrowser(std::string type);
  ~ServiceBrowser();
  ServiceBrowser(const ServiceBrowser&) = delete;
  ServiceBrowser& operator=(const ServiceBrowser&) = delete;

  // The resolved ports of `name` (one per interface and protocol it is seen on).
  std::vector<std::uint16_t> portsOf(const std::string& name) const;
  bool sees(const std::string& name) const;
  // `name` is seen and resolved, everywhere on `port`.
  bool seesOnPort(const std::string& name, std::uint16_t port) const;
  // Client state, browsing or not, last error, everything seen.
  std::string diagnostics() const;

 private:
  using Key = std::tuple<int, int, std::string>;

  void note(const std::string& error);
  static void clientChanged(AvahiClient* client, AvahiClientState state, void* context);
  static void browsed(AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol,
                      AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
                      AvahiLookupResultFlags, void* context);
  static void resolved(AvahiServiceResolver* resolver, AvahiIfIndex interface, AvahiProtocol protocol,
                       AvahiResolverEvent event, const char* name, const char*, const char*, const char*,
                       const AvahiAddress*, uint16_t port, AvahiStringList*, AvahiLookupResultFlags,
                       void* context);

  const std::string type_;
  AvahiThreadedPoll* poll_ = nullptr;
  AvahiClient* client_ = nullptr;
  AvahiServiceBrowser* browser_ = nullptr;
  mutable std::mutex mutex_;
  std::map<Key, std::uint16_t> found_;
  int clientState_ = -1;
  bool browsing_ = false;
  std::string error_;
};

}  // namespace halvorn::testsupport
