/*
 * Keeps a live table of the instances of one service type, fed by Avahi callbacks on the poll's
 * own thread and read by the test's thread under a mutex. Once the client reaches the running
 * state a browser is created; each instance it reports is entered at once and given its port when
 * its resolver answers. Queries only look at the table, so a test polls them until the expected
 * state appears. Failures are kept as text for diagnostics rather than thrown.
 */
#include "support/ServiceBrowser.h"

#include <avahi-common/error.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <sstream>

namespace halvorn::testsupport {

std::string uniqueServiceName(const std::string& base) {
  static std::mt19937 random{std::random_device{}()};
  // Joins process id and a number below 100000, for instance "Host 4242-73101", so parallel and
  // repeated runs differ.
  return base + " " + std::to_string(getpid()) + "-" + std::to_string(random() % 100000);
}

ServiceBrowser::ServiceBrowser(std::string type) : type_(std::move(type)) {
  poll_ = avahi_threaded_poll_new();
  int error = 0;
  // AVAHI_CLIENT_NO_FAIL lets the client be created while the daemon is not running yet; it then
  // waits for it to appear.
  client_ =
      avahi_client_new(avahi_threaded_poll_get(poll_), AVAHI_CLIENT_NO_FAIL, clientChanged, this, &error);
  if (client_ == nullptr) note(std::string("client: ") + avahi_strerror(error));
  // Started last, so the event loop delivers nothing before client_ is set, which the browse and
  // resolve callbacks use.
  avahi_threaded_poll_start(poll_);
}

ServiceBrowser::~ServiceBrowser() {
  // Stopping the thread first means no callback runs while the client is freed. The poll goes last
  // because the client is attached to it. This must not happen on the poll's own thread.
  avahi_threaded_poll_stop(poll_);
  if (client_ != nullptr) avahi_client_free(client_);  // frees the browser and resolvers too
  avahi_threaded_poll_free(poll_);
}

std::vector<std::uint16_t> ServiceBrowser::portsOf(const std::string& name) const {
  std::lock_guard lock(mutex_);
  std::vector<std::uint16_t> ports;
  for (const auto& [key, port] : found_) {
    // Port 0 marks an instance that is seen but not resolved yet.
    if (std::get<2>(key) == name && port != 0) ports.push_back(port);
  }
  return ports;
}

bool ServiceBrowser::sees(const std::string& name) const {
  std::lock_guard lock(mutex_);
  for (const auto& entry : found_) {
    if (std::get<2>(entry.first) == name) return true;
  }
  return false;
}

// Takes no lock itself, as portsOf locks the same non-recursive mutex. Ports {5000, 5000} match
// 5000 and {5000, 5001} do not; the empty check is needed because all_of holds for an empty list.
// Unresolved entries are left out of the comparison.
bool ServiceBrowser::seesOnPort(const std::string& name, std::uint16_t port) const {
  const auto ports = portsOf(name);
  return !ports.empty() &&
         std::all_of(ports.begin(), ports.end(), [&](std::uint16_t seen) { return seen == port; });
}

std::string ServiceBrowser::diagnostics() const {
  std::lock_guard lock(mutex_);
  std::ostringstream text;
  text << "browser: client state " << clientState_ << (browsing_ ? ", browsing" : ", not browsing");
  if (!error_.empty()) text << ", last error: " << error_;
  text << "; seen:";
  for (const auto& [key, port] : found_) {
    text << " \"" << std::get<2>(key) << "\" (if " << std::get<0>(key) << ", proto " << std::get<1>(key)
         << ", port " << port << ")";
  }
  return text.str();
}

// Locks the mutex, so callers must not hold it. Only the latest error is kept.
void ServiceBrowser::note(const std::string& error) {
  std::lock_guard lock(mutex_);
  error_ = error;
}

// Avahi can call this from inside avahi_client_new, before client_ is assigned, so the client
// argument is used here instead.
void ServiceBrowser::clientChanged(AvahiClient* client, AvahiClientState state, void* context) {
  auto* self = static_cast<ServiceBrowser*>(context);
  {
    std::lock_guard lock(self->mutex_);
    self->clientState_ = state;
  }
  // The running state can be reported more than once; the null check keeps it to one browser.
  if (state == AVAHI_CLIENT_S_RUNNING && self->browser_ == nullptr) {
    self->browser_ =
        avahi_service_browser_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, self->type_.c_str(), nullptr,
                                  AvahiLookupFlags(0), browsed, self);
    if (self->browser_ == nullptr) {
      self->note(std::string("browser: ") + avahi_strerror(avahi_client_errno(client)));
    } else {
      std::lock_guard lock(self->mutex_);
      self->browsing_ = true;
    }
  }
  if (state == AVAHI_CLIENT_FAILURE)
    self->note(std::string("client: ") + avahi_strerror(avahi_client_errno(client)));
}

void ServiceBrowser::browsed(AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol,
                             AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
                             AvahiLookupResultFlags, void* context) {
  auto* self = static_cast<ServiceBrowser*>(context);
  if (event == AVAHI_BROWSER_FAILURE) {
    self->note(std::string("browse: ") + avahi_strerror(avahi_client_errno(self->client_)));
    return;
  }
  // The remaining events say how far browsing has come and carry no instance name, so they must be
  // gone before the key is built from it.
  if (event != AVAHI_BROWSER_NEW && event != AVAHI_BROWSER_REMOVE) return;
  const Key key{interface, protocol, name};
  if (event == AVAHI_BROWSER_REMOVE) {
    std::lock_guard lock(self->mutex_);
    self->found_.erase(key);
    return;
  }
  {
    std::lock_guard lock(self->mutex_);
    // Entered before the resolver is made, since resolved only updates entries that exist.
    self->found_[key] = 0;
  }
  // The resolver is not stored: resolved frees it after its answer, or the client does on
  // destruction.
  if (avahi_service_resolver_new(self->client_, interface, protocol, name, type, domain, AVAHI_PROTO_UNSPEC,
                                 AvahiLookupFlags(0), resolved, self) == nullptr) {
    self->note(std::string("resolve: ") + avahi_strerror(avahi_client_errno(self->client_)));
  }
}

void ServiceBrowser::resolved(AvahiServiceResolver* resolver, AvahiIfIndex interface, AvahiProtocol protocol,
                              AvahiResolverEvent event, const char* name, const char*, const char*,
                              const char*, const AvahiAddress*, uint16_t port, AvahiStringList*,
                              AvahiLookupResultFlags, void* context) {
  auto* self = static_cast<ServiceBrowser*>(context);
  if (event == AVAHI_RESOLVER_FOUND) {
    std::lock_guard lock(self->mutex_);
    // Only while the instance is still there: a removal may have come first.
    if (auto entry = self->found_.find(Key{interface, protocol, name}); entry != self->found_.end()) {
      entry->second = port;
    }
  } else {
    self->note(std::string("resolve ") + name + ": " + avahi_strerror(avahi_client_errno(self->client_)));
  }
  // Freed after the first answer, found or failed, so later port changes of the same instance are
  // not followed.
  avahi_service_resolver_free(resolver);
}

}  // namespace halvorn::testsupport
