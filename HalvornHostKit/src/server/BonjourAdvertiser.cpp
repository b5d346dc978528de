#include "HalvornHostKit/server/BonjourAdvertiser.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>

#include <sstream>

#include "HalvornHostKit/desktop/ComputerName.h"
#include "HalvornStream/base/Utf8.h"

namespace halvorn {

namespace {

// Between attempts to reach a daemon that dropped us or could not take the service.
constexpr unsigned retryMilliseconds = 1000;
// Local collisions in a row before the advertiser gives up on finding a free name.
constexpr int maximumAlternatives = 100;

const char* clientStateText(int state) {
  switch (state) {
    case AVAHI_CLIENT_S_REGISTERING:
      return "registering";
    case AVAHI_CLIENT_S_RUNNING:
      return "running";
    case AVAHI_CLIENT_S_COLLISION:
      return "host-name collision";
    case AVAHI_CLIENT_FAILURE:
      return "failure";
    case AVAHI_CLIENT_CONNECTING:
      return "connecting";
    default:
      return "none";
  }
}

const char* groupStateText(int state) {
  switch (state) {
    case AVAHI_ENTRY_GROUP_UNCOMMITED:
      return "uncommitted";
    case AVAHI_ENTRY_GROUP_REGISTERING:
      return "registering";
    case AVAHI_ENTRY_GROUP_ESTABLISHED:
      return "established";
    case AVAHI_ENTRY_GROUP_COLLISION:
      return "collision";
    case AVAHI_ENTRY_GROUP_FAILURE:
      return "failure";
    default:
      return "none";
  }
}

}  // namespace

struct BonjourAdvertiser::Avahi {
  Avahi(std::string wanted, std::uint16_t servicePort, std::string serviceType)
      : name(serviceName(wanted)), port(servicePort), type(std::move(serviceType)) {}

  // On Avahi's thread (or before it runs).
  static void clientChanged(AvahiClient* client, AvahiClientState state, void* context);
  static void groupChanged(AvahiEntryGroup* group, AvahiEntryGroupState state, void* context);
  static void retry(AvahiTimeout* timeout, void* context);
  void connect();
  void publish(AvahiClient* client);
  void dropGroup();
  void scheduleRetry();
  void note(State next, const std::string& error = {});

  // Fixed at construction.
  std::string name;
  const std::uint16_t port;
  const std::string type;

  // Avahi's objects: its thread, or the caller while the thread is stopped.
  AvahiThreadedPoll* poll = nullptr;
  AvahiClient* client = nullptr;
  AvahiEntryGroup* group = nullptr;
  AvahiTimeout* retryTimer = nullptr;

  // What the caller may read.
  mutable std::mutex mutex;
  State state = State::stopped;
  std::string advertisedName;
  int clientState = -1;
  int groupState = -1;
  std::string lastError;
  bool started = false;
};

std::string BonjourAdvertiser::serviceName(std::string_view name) {
  std::string cut = utf8::cutAtCharacter(utf8::decodeLossy(name), maximumNameBytes);
  if (cut.find_first_not_of(" \t") == std::string::npos) return std::string(ComputerName::fallback);
  return cut;
}

std::string BonjourAdvertiser::alternativeName(const std::string& name) {
  char* next = avahi_alternative_service_name(name.c_str());
  std::string result = next != nullptr ? next : name + " #2";
  avahi_free(next);
  if (result.size() <= maximumNameBytes) return result;
  // Keep the number whole and shorten the name in front of it.
  const auto mark = result.rfind(" #");
  const std::string suffix = mark == std::string::npos ? std::string() : result.substr(mark);
  return utf8::cutAtCharacter(result.substr(0, result.size() - suffix.size()),
                              maximumNameBytes - suffix.size()) +
         suffix;
}

void BonjourAdvertiser::Avahi::note(State next, const std::string& error) {
  std::lock_guard lock(mutex);
  state = next;
  if (!error.empty()) lastError = error;
}

void BonjourAdvertiser::Avahi::connect() {
  int error = 0;
  // The callback runs inside avahi_client_new already, with the new client as its argument.
  client = avahi_client_new(avahi_threaded_poll_get(poll), AVAHI_CLIENT_NO_FAIL, clientChanged, this, &error);
  if (client == nullptr) {
    note(State::connecting, std::string("client: ") + avahi_strerror(error));
    scheduleRetry();
  }
}

void BonjourAdvertiser::Avahi::scheduleRetry() {
  timeval when{};
  avahi_elapse_time(&when, retryMilliseconds, 0);
  const AvahiPoll* api = avahi_threaded_poll_get(poll);
  if (retryTimer == nullptr) {
    retryTimer = api->timeout_new(api, &when, retry, this);
  } else {
    api->timeout_update(retryTimer, &when);
  }
}

void BonjourAdvertiser::Avahi::retry(AvahiTimeout* timeout, void* context) {
  auto* self = static_cast<Avahi*>(context);
  avahi_threaded_poll_get(self->poll)->timeout_update(timeout, nullptr);
  if (self->client != nullptr && avahi_client_get_state(self->client) != AVAHI_CLIENT_FAILURE) {
    // The client lives; only the service needs another try.
    if (avahi_client_get_state(self->client) == AVAHI_CLIENT_S_RUNNING) self->publish(self->client);
    return;
  }
  self->dropGroup();
  if (self->client != nullptr) avahi_client_free(self->client);
  self->client = nullptr;
  self->connect();
}

void BonjourAdvertiser::Avahi::dropGroup() {
  if (group != nullptr) avahi_entry_group_free(group);
  group = nullptr;
  std::lock_guard lock(mutex);
  groupState = -1;
  advertisedName.clear();
}

void BonjourAdvertiser::Avahi::publish(AvahiClient* avahiClient) {
  if (group == nullptr) {
    group = avahi_entry_group_new(avahiClient, groupChanged, this);
    if (group == nullptr) {
      note(State::failed, std::string("entry group: ") + avahi_strerror(avahi_client_errno(avahiClient)));
      scheduleRetry();
      return;
    }
  }
  if (!avahi_entry_group_is_empty(group)) return;
  for (int attempt = 0; attempt < maximumAlternatives; ++attempt) {
    int result =
        avahi_entry_group_add_service(group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
                                      name.c_str(), type.c_str(), nullptr, nullptr, port, nullptr);
    if (result == AVAHI_ERR_COLLISION) {
      // Taken by a service of this machine.
      name = alternativeName(name);
      avahi_entry_group_reset(group);
      continue;
    }
    if (result < 0 || (result = avahi_entry_group_commit(group)) < 0) {
      note(State::failed, std::string("add service: ") + avahi_strerror(result));
      avahi_entry_group_reset(group);
      scheduleRetry();
      return;
    }
    note(State::registering);
    return;
  }
  note(State::failed, "no free alternative name");
}

void BonjourAdvertiser::Avahi::clientChanged(AvahiClient* avahiClient, AvahiClientState clientState,
                                             void* context) {
  auto* self = static_cast<Avahi*>(context);
  {
    std::lock_guard lock(self->mutex);
    self->clientState = clientState;
  }
  switch (clientState) {
    case AVAHI_CLIENT_S_RUNNING:
      self->publish(avahiClient);
      break;
    case AVAHI_CLIENT_S_COLLISION:
    case AVAHI_CLIENT_S_REGISTERING:
      // The daemon is (re)claiming its host name; the service follows once it runs.
      if (self->group != nullptr) avahi_entry_group_reset(self->group);
      self->note(State::registering);
      break;
    case AVAHI_CLIENT_CONNECTING:
      self->note(State::connecting);
      break;
    case AVAHI_CLIENT_FAILURE: {
      // The daemon went away (or never answered): start over with a new client.
      self->note(State::connecting,
                 std::string("client: ") + avahi_strerror(avahi_client_errno(avahiClient)));
      self->scheduleRetry();
      break;
    }
  }
}

void BonjourAdvertiser::Avahi::groupChanged(AvahiEntryGroup* group, AvahiEntryGroupState groupState,
                                            void* context) {
  auto* self = static_cast<Avahi*>(context);
  {
    std::lock_guard lock(self->mutex);
    self->groupState = groupState;
  }
  switch (groupState) {
    case AVAHI_ENTRY_GROUP_ESTABLISHED: {
      std::lock_guard lock(self->mutex);
      self->state = State::registered;
      self->advertisedName = self->name;
      break;
    }
    case AVAHI_ENTRY_GROUP_COLLISION:
      // Another machine holds the name.
      self->name = alternativeName(self->name);
      avahi_entry_group_reset(group);
      self->publish(avahi_entry_group_get_client(group));
      break;
    case AVAHI_ENTRY_GROUP_FAILURE:
      self->note(State::failed, std::string("entry group: ") +
                                    avahi_strerror(avahi_client_errno(avahi_entry_group_get_client(group))));
      avahi_entry_group_reset(group);
      self->scheduleRetry();
      break;
    case AVAHI_ENTRY_GROUP_UNCOMMITED:
    case AVAHI_ENTRY_GROUP_REGISTERING:
      break;
  }
}

BonjourAdvertiser::BonjourAdvertiser(std::string name, std::uint16_t port, std::string type)
    : avahi_(std::make_unique<Avahi>(std::move(name), port, std::move(type))) {}

BonjourAdvertiser::~BonjourAdvertiser() { stop(); }

bool BonjourAdvertiser::start() {
  auto& avahi = *avahi_;
  {
    std::lock_guard lock(avahi.mutex);
    if (avahi.started) return avahi.poll != nullptr;
    avahi.started = true;
  }
  avahi.poll = avahi_threaded_poll_new();
  if (avahi.poll == nullptr) {
    avahi.note(State::failed, "no Avahi poll thread");
    return false;
  }
  avahi.note(State::connecting);
  avahi.connect();  // the thread does not run yet, so this needs no lock
  if (avahi_threaded_poll_start(avahi.poll) < 0) {
    if (avahi.client != nullptr) avahi_client_free(avahi.client);
    avahi.client = nullptr;
    avahi_threaded_poll_free(avahi.poll);
    avahi.poll = nullptr;
    avahi.note(State::failed, "no Avahi poll thread");
    return false;
  }
  return true;
}

void BonjourAdvertiser::stop() {
  auto& avahi = *avahi_;
  if (avahi.poll == nullptr) return;
  avahi_threaded_poll_stop(avahi.poll);
  // The thread is gone: Avahi's objects are ours. Freeing the group withdraws the service.
  avahi.dropGroup();
  if (avahi.retryTimer != nullptr) avahi_threaded_poll_get(avahi.poll)->timeout_free(avahi.retryTimer);
  avahi.retryTimer = nullptr;
  if (avahi.client != nullptr) avahi_client_free(avahi.client);
  avahi.client = nullptr;
  avahi_threaded_poll_free(avahi.poll);
  avahi.poll = nullptr;
  avahi.note(State::stopped);
}

BonjourAdvertiser::State BonjourAdvertiser::state() const {
  std::lock_guard lock(avahi_->mutex);
  return avahi_->state;
}

std::string BonjourAdvertiser::name() const {
  std::lock_guard lock(avahi_->mutex);
  return avahi_->advertisedName;
}

std::string BonjourAdvertiser::diagnostics() const {
  static constexpr const char* stateNames[] = {"stopped", "connecting", "registering", "registered",
                                               "failed"};
  std::lock_guard lock(avahi_->mutex);
  std::ostringstream line;
  line << "advertiser " << stateNames[static_cast<int>(avahi_->state)] << "; client "
       << clientStateText(avahi_->clientState) << "; entry group " << groupStateText(avahi_->groupState)
       << "; service \"" << avahi_->advertisedName << "\" " << avahi_->type << " port " << avahi_->port;
  if (!avahi_->lastError.empty()) line << "; last error: " << avahi_->lastError;
  return line.str();
}

}  // namespace halvorn
