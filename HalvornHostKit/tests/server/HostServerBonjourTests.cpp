// labels: avahi;threaded
// Sharing announces the listening port through the Avahi daemon and withdraws it on stop.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "HalvornHostKit/server/BonjourServiceAdvertiser.h"
#include "HalvornHostKit/server/HostServer.h"
#include "HalvornHostKit/server/UdpDatagramTransport.h"
#include "HalvornStream/base/SerialQueue.h"
#include "HalvornStream/security/MemoryTrustStore.h"
#include "HalvornStream/wire/StreamProtocol.h"
#include "support/ServiceBrowser.h"

namespace halvorn {
namespace {

TEST(HostServerBonjour, AnnouncedWhileSharingAndWithdrawnAfterStop) {
  HostServices services;
  auto queue = std::make_shared<SerialQueue>("halvorn.host");
  services.queue = queue;
  services.transport = makeUdpDatagramTransport;
  services.advertiser = bonjourServiceAdvertisers();
  auto server = HostServer::make(DeviceIdentity::generate(), std::make_shared<MemoryTrustStore>(), services);
  std::string listening;
  server->onLog = [&listening](const std::string& line) {
    if (listening.empty()) listening = line;
  };
  testsupport::ServiceBrowser browser{std::string(StreamProtocol::bonjourType)};
  const std::string name = testsupport::uniqueServiceName("Halvorn Host");
  server->start(0, name);
  const std::string prefix = "Listening on UDP port ";
  ASSERT_TRUE(listening.starts_with(prefix));
  const auto port = static_cast<std::uint16_t>(std::stoi(listening.substr(prefix.size())));

  ASSERT_TRUE(testsupport::waitUntil([&] {
    auto ports = browser.portsOf(name);
    return std::find(ports.begin(), ports.end(), port) != ports.end();
  })) << browser.diagnostics();

  server->stop();
  EXPECT_TRUE(testsupport::waitUntil([&] { return !browser.sees(name); })) << browser.diagnostics();
  queue->runSync([] {});
}

}  // namespace
}  // namespace halvorn
