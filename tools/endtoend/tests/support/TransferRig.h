#pragma once
// The host server and the stream client over loopback UDP, already trusting each other, with
// no screen: what moves between them is clipboard text, clipboard images and files. Optionally
// through the lossy relay. Everything either end reports about those is collected for the
// test thread to wait on.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "HalvornHostKit/server/HostServer.h"
#include "HalvornStream/client/StreamClient.h"
#include "HalvornTestTools/Impairment.h"
#include "HalvornTestTools/LossyRelay.h"
#include "support/TempDirectory.h"

namespace halvorn {
class SerialQueue;
}

namespace halvorn::testing {

struct TransferFailure {
  std::string name;
  std::string reason;
  std::optional<std::uint32_t> id;
  bool operator==(const TransferFailure&) const = default;
};

// What one end reported.
struct TransferEvents {
  std::vector<std::string> clipboards;
  std::vector<Bytes> images;
  std::vector<std::filesystem::path> files;
  std::vector<TransferFailure> failures;
  std::vector<FileTransfer::Progress> progress;
};

struct TransferRigOptions {
  std::optional<Impairment> toHost;
  std::optional<Impairment> toClient;
  // False: no client of the rig's own; another (a program) connects to `port()`.
  bool connectsClient = true;
};

class TransferRig {
 public:
  explicit TransferRig(TransferRigOptions options = {});
  ~TransferRig();
  TransferRig(const TransferRig&) = delete;
  TransferRig& operator=(const TransferRig&) = delete;

  // Connects a client (again, after `stopClient`) and waits until the host streams to it.
  void connectClient();
  void stopClient();

  HostServer& host() { return *server_; }
  std::uint16_t port() const { return endpointPort_; }
  const DeviceIdentity& hostIdentity() const { return hostIdentity_; }
  void trustDevice(ByteView key);
  // Times a device's hello made it the active client.
  int activations();
  StreamClient& client() { return *client_; }
  bool waitFor(const std::function<bool()>& condition,
               std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Snapshots.
  TransferEvents hostEvents();
  TransferEvents clientEvents();
  std::vector<std::string> hostLog();

  // Where the host puts received files, where each end writes incoming transfers, and a
  // folder for the test's own files.
  TempDirectory downloads;
  TempDirectory hostTransfers;
  TempDirectory clientTransfers;
  TempDirectory scratch;

 private:
  void notify(const std::function<void()>& change);

  TransferRigOptions options_;
  DeviceIdentity hostIdentity_ = DeviceIdentity::generate();
  DeviceIdentity clientIdentity_ = DeviceIdentity::generate();
  std::shared_ptr<PeerTrustStore> hostTrust_;
  std::shared_ptr<PeerTrustStore> clientTrust_;
  std::uint16_t endpointPort_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  TransferEvents host_;
  TransferEvents clientEvents_;
  std::vector<std::string> log_;
  int activations_ = 0;
  std::shared_ptr<SerialQueue> hostQueue_;
  std::shared_ptr<HostServer> server_;
  std::shared_ptr<SerialQueue> relayQueue_;
  std::unique_ptr<LossyRelay> relay_;
  std::shared_ptr<StreamClient> client_;
};

// The lossy link of the transfer tests: 5 % loss, 2 % duplication, 5 % reordering, 2 ms delay
// with 2 ms jitter; the way back draws from another seed.
TransferRigOptions lossyBothWays();
Impairment lossyTransferLink(std::uint32_t seed);
// `mib` MiB of seeded random bytes.
void writeRandomFile(const std::filesystem::path& file, std::size_t mib, std::uint64_t seed);

// Hex SHA-256 of a file.
std::string fileDigest(const std::filesystem::path& file);

}  // namespace halvorn::testing
