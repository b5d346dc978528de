#pragma once
// Advertises one DNS-SD service through the Avahi daemon while it runs: the name, type and
// port, the default domain, no TXT record. A name taken on the network moves on to the next
// alternative ("Name #2"); a daemon that goes away or restarts gets the service again once it
// is back. Avahi calls in on a thread of its own; every operation here is thread-safe.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace halvorn {

class BonjourAdvertiser {
 public:
  enum class State { stopped, connecting, registering, registered, failed };

  // The longest service name DNS-SD allows, in bytes.
  static constexpr std::size_t maximumNameBytes = 63;
  // The name as advertised: cut on a character boundary to fit, "Computer" when nothing is left.
  static std::string serviceName(std::string_view name);
  // The alternative that follows `name` after a collision, still within the limit.
  static std::string alternativeName(const std::string& name);

  BonjourAdvertiser(std::string name, std::uint16_t port, std::string type);
  // Stops.
  ~BonjourAdvertiser();
  BonjourAdvertiser(const BonjourAdvertiser&) = delete;
  BonjourAdvertiser& operator=(const BonjourAdvertiser&) = delete;

  // Starts advertising; without a daemon it waits for one. False only when Avahi's thread
  // could not be made. Once.
  bool start();
  // Withdraws the service and ends the thread. Idempotent; not from an Avahi callback.
  void stop();

  State state() const;
  // The name the service is advertised under (after collisions).
  std::string name() const;
  // One line for logs and failing tests: client and entry-group states, name, last error.
  std::string diagnostics() const;

  struct Avahi;  // the Avahi objects, touched on Avahi's thread or under its lock

 private:
  std::unique_ptr<Avahi> avahi_;
};

}  // namespace halvorn
