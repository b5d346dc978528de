#include "support/TransferRig.h"

#include <fstream>
#include <random>
#include <stdexcept>

#include "HalvornHostKit/server/UdpDatagramTransport.h"
#include "HalvornStream/base/Crypto.h"
#include "HalvornStream/base/SerialQueue.h"
#include "HalvornStream/security/MemoryTrustStore.h"

namespace halvorn::testing {
namespace {

constexpr char listeningPrefix[] = "Listening on UDP port ";

void collect(TransferEvents& events, std::mutex& mutex, std::condition_variable& changed,
             const std::function<void(TransferEvents&)>& change) {
  std::lock_guard lock(mutex);
  change(events);
  changed.notify_all();
}

}  // namespace

TransferRig::TransferRig(TransferRigOptions options) : options_(std::move(options)) {
  hostTrust_ = std::make_shared<MemoryTrustStore>();
  clientTrust_ = std::make_shared<MemoryTrustStore>();
  hostTrust_->trust(clientIdentity_.publicKey(), "Test device");
  clientTrust_->trust(hostIdentity_.publicKey(), "Test host");

  HostServices services;
  services.transport = makeUdpDatagramTransport;
  hostQueue_ = std::make_shared<SerialQueue>("halvorn.host");
  services.queue = hostQueue_;
  services.downloads = downloads.path();
  services.transferFolder = hostTransfers / "transfers";
  server_ = HostServer::make(hostIdentity_, hostTrust_, services);
  // The port is read on the host queue and on this thread; the log line comes before `start`
  // returns.
  auto port = std::make_shared<std::optional<std::uint16_t>>();
  server_->onLog = [this, port](const std::string& line) {
    notify([&] {
      if (!*port && line.rfind(listeningPrefix, 0) == 0)
        *port = static_cast<std::uint16_t>(std::stoi(line.substr(sizeof listeningPrefix - 1)));
      log_.push_back(line);
    });
  };
  server_->onClientChanged = [this](const std::optional<std::string>& client) {
    if (client) notify([&] { ++activations_; });
  };
  auto onHost = [this](const std::function<void(TransferEvents&)>& change) {
    collect(host_, mutex_, changed_, change);
  };
  server_->onClipboard = [onHost](const std::string& text) {
    onHost([&](auto& e) { e.clipboards.push_back(text); });
  };
  server_->onClipboardImage = [onHost](const Bytes& png) {
    onHost([&](auto& e) { e.images.push_back(png); });
  };
  server_->onFileReceived = [onHost](const std::filesystem::path& file) {
    onHost([&](auto& e) { e.files.push_back(file); });
  };
  server_->onTransferProgress = [onHost](const FileTransfer::Progress& p) {
    onHost([&](auto& e) { e.progress.push_back(p); });
  };
  server_->onTransferFailed = [onHost](const std::string& name, const std::string& reason,
                                       std::optional<std::uint32_t> id) {
    onHost([&](auto& e) { e.failures.push_back({name, reason, id}); });
  };
  server_->start(0, "Test host");
  {
    std::lock_guard lock(mutex_);
    if (!*port) throw std::runtime_error("the host is not listening");
    endpointPort_ = **port;
  }
  if (options_.toHost || options_.toClient) {
    relayQueue_ = std::make_shared<SerialQueue>("halvorn.relay");
    relay_ = std::make_unique<LossyRelay>(0, UdpEndpoint::loopbackV4(endpointPort_),
                                          options_.toHost.value_or(Impairment{}),
                                          options_.toClient.value_or(Impairment{}), *relayQueue_);
    endpointPort_ = relay_->port();
  }
  if (options_.connectsClient) connectClient();
}

void TransferRig::trustDevice(ByteView key) { hostTrust_->trust(key, "Test program"); }

int TransferRig::activations() {
  std::lock_guard lock(mutex_);
  return activations_;
}

void TransferRig::connectClient() {
  StreamClient::Options clientOptions;
  clientOptions.endpoint = UdpEndpoint::loopbackV4(endpointPort_);
  clientOptions.identity = clientIdentity_;
  clientOptions.trustedHosts = clientTrust_;
  clientOptions.deviceName = "Test device";
  clientOptions.transferFolder = clientTransfers / "transfers";
  client_ = StreamClient::create(clientOptions);
  auto onClient = [this](const std::function<void(TransferEvents&)>& change) {
    collect(clientEvents_, mutex_, changed_, change);
  };
  client_->onClipboard = [onClient](const std::string& text) {
    onClient([&](auto& e) { e.clipboards.push_back(text); });
  };
  client_->onClipboardImage = [onClient](const Bytes& png) {
    onClient([&](auto& e) { e.images.push_back(png); });
  };
  client_->onFileReceived = [onClient](const std::filesystem::path& file, const std::string&, std::uint32_t) {
    onClient([&](auto& e) { e.files.push_back(file); });
  };
  client_->onTransferProgress = [onClient](const FileTransfer::Progress& p) {
    onClient([&](auto& e) { e.progress.push_back(p); });
  };
  client_->onTransferFailed = [onClient](const std::string& name, const std::string& reason,
                                         std::optional<std::uint32_t> id) {
    onClient([&](auto& e) { e.failures.push_back({name, reason, id}); });
  };
  int before = 0;
  {
    std::lock_guard lock(mutex_);
    before = activations_;
  }
  client_->start();
  if (!waitFor([&] {
        std::lock_guard lock(mutex_);
        return activations_ > before;
      }))
    throw std::runtime_error("the host took no hello");
}

void TransferRig::stopClient() {
  if (!client_) return;
  client_->stop();
  client_->queue().runSync([] {});
}

TransferRig::~TransferRig() {
  stopClient();
  client_.reset();
  relay_.reset();
  server_->stop();
  hostQueue_->runSync([] {});
  relayQueue_.reset();
  server_.reset();
}

void TransferRig::notify(const std::function<void()>& change) {
  std::lock_guard lock(mutex_);
  change();
  changed_.notify_all();
}

bool TransferRig::waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  // The condition runs without the lock, so that it may take snapshots.
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::milliseconds(50));
  }
  return true;
}

TransferEvents TransferRig::hostEvents() {
  std::lock_guard lock(mutex_);
  return host_;
}

TransferEvents TransferRig::clientEvents() {
  std::lock_guard lock(mutex_);
  return clientEvents_;
}

std::vector<std::string> TransferRig::hostLog() {
  std::lock_guard lock(mutex_);
  return log_;
}

Impairment lossyTransferLink(std::uint32_t seed) {
  Impairment link;
  link.loss = 0.05;
  link.duplicate = 0.02;
  link.reorder = 0.05;
  link.delay = millisecondsToHostTime(2);
  link.jitter = millisecondsToHostTime(2);
  link.seed = seed;
  return link;
}

TransferRigOptions lossyBothWays() {
  TransferRigOptions options;
  options.toHost = lossyTransferLink(1);
  options.toClient = lossyTransferLink(2);
  return options;
}

void writeRandomFile(const std::filesystem::path& file, std::size_t mib, std::uint64_t seed) {
  std::ofstream out(file, std::ios::binary);
  std::mt19937_64 random(seed);
  std::vector<std::uint64_t> block(1 << 17);  // one MiB
  for (std::size_t i = 0; i < mib; ++i) {
    for (auto& word : block) word = random();
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
  }
}

std::string fileDigest(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  Bytes all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto digest = crypto::sha256(all);
  static const char* digits = "0123456789abcdef";
  std::string text;
  for (auto byte : digest) {
    text += digits[byte >> 4];
    text += digits[byte & 15];
  }
  return text;
}

}  // namespace halvorn::testing
