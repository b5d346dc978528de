#pragma once
// Announces the listening port on the local network under a service name and type.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace halvorn {

class ServiceAdvertiser {
 public:
  virtual ~ServiceAdvertiser() = default;
  // Withdraws the announcement. Idempotent.
  virtual void stop() = 0;
};

// Starts announcing `name` of `type` on `port`; the announcement lasts until the result is
// stopped or destroyed. None when nothing can be announced (no daemon): sharing still works.
using ServiceAdvertiserFactory = std::function<std::unique_ptr<ServiceAdvertiser>(
    const std::string& name, const std::string& type, std::uint16_t port)>;

}  // namespace halvorn
