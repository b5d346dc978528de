// Host verification: a short-lived probe client that only proves the host's key.
#include <condition_variable>
#include <mutex>

#include "HalvornStream/client/StreamClient.h"

namespace halvorn {

namespace {
// The first answer wins; later ones change nothing.
struct VerifyResult {
  std::mutex lock;
  std::condition_variable answered;
  bool done = false;
  std::optional<std::string> answer;
  std::optional<std::string> address;  // from `onHostReached`

  void resolve(std::optional<std::string> value) {
    std::lock_guard guard(lock);
    if (done) return;
    done = true;
    answer = std::move(value);
    answered.notify_all();
  }
};

constexpr std::uint32_t probeMaxKbps = 60000;
}  // namespace

std::optional<std::string> StreamClient::verifyHost(const UdpEndpoint& endpoint, const Bytes& hostKey,
                                                    double timeoutSeconds,
                                                    std::optional<DeviceIdentity> identity,
                                                    std::shared_ptr<PeerTrustStore> trustedHosts,
                                                    std::shared_ptr<Queue> queue) {
  Options options;
  options.endpoint = endpoint;
  options.supports444 = true;
  options.maxKbps = probeMaxKbps;
  options.identity = identity;
  options.trustedHosts = std::move(trustedHosts);
  options.deviceName = "Halvorn";
  options.hostLabel = "Computer";
  options.expectedHostKey = hostKey;
  options.probeOnly = true;
  options.mayPairAgain = true;
  std::shared_ptr<StreamClient> probe;
  try {
    probe = create(std::move(options), std::move(queue));
  } catch (const std::runtime_error&) {
    return std::nullopt;  // no identity to prove anything with
  }

  auto result = std::make_shared<VerifyResult>();
  probe->onHostReached = [result](const std::optional<std::string>& address, bool) {
    std::lock_guard guard(result->lock);
    result->address = address;
  };
  probe->onHostIdentity = [result, hostKey](const Bytes& proven) {
    if (proven != hostKey) {
      result->resolve(std::nullopt);
      return;
    }
    std::optional<std::string> address;
    {
      std::lock_guard guard(result->lock);
      address = result->address;
    }
    result->resolve(address.value_or(std::string()));
  };
  probe->onDisconnect = [result](const std::string&) { result->resolve(std::nullopt); };
  probe->start();

  std::optional<std::string> answer;
  {
    std::unique_lock guard(result->lock);
    const auto timeout = std::chrono::duration<double>(std::max(timeoutSeconds, 0.0));
    result->answered.wait_for(guard, timeout, [&] { return result->done; });
    result->done = true;  // a late proof or ending changes nothing now
    answer = result->answer;
  }
  probe->stop();
  // Waits until its stop has run (a probe that got ready says `bye`), then lets the probe and
  // the queue made for it end here: ended on its own thread, that queue would be left running
  // detached while the caller goes on, perhaps to exit.
  probe->queue().runSync([] {});
  probe.reset();
  return answer;
}

}  // namespace halvorn
