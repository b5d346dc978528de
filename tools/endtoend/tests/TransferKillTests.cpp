// labels: threaded
// The receiving program killed at random moments of a transfer: the folder it saves into
// holds nothing, or only whole files, never a part of one.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <fstream>
#include <random>
#include <thread>

#include "HalvornStream/security/SecureStore.h"
#include "HalvornStream/security/SecureTrustStore.h"
#include "support/ChildProcess.h"
#include "support/TransferRig.h"

namespace halvorn {
namespace {

using testing::ChildProcess;
using testing::TransferRig;

constexpr int runs = 25;

TEST(TransferKill, AKilledReceiverLeavesNoPartialFileInItsFolder) {
  testing::TransferRigOptions options;
  options.connectsClient = false;
  TransferRig rig(options);
  // The program's own key and its trust in the host, stored where it will look.
  const auto state = rig.scratch / "state";
  const SecureStore store(state);
  const auto identity = SecureStore(store).identity(SecureStore::clientIdentityAccount);
  ASSERT_TRUE(identity);
  rig.trustDevice(crypto::view(identity->publicKey()));
  SecureTrustStore(std::string(SecureStore::trustedHostsAccount), store)
      .trust(crypto::view(rig.hostIdentity().publicKey()), "Test host");
  ::setenv("XDG_CACHE_HOME", (rig.scratch / "cache").c_str(), 1);

  std::vector<std::uint8_t> data(3 << 20);
  std::mt19937 random(15);
  for (auto& byte : data) byte = static_cast<std::uint8_t>(random());
  const auto source = rig.scratch / "photo.raw";
  std::ofstream(source, std::ios::binary)
      .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  const std::string digest = testing::fileDigest(source);
  const auto saves = rig.scratch / "saved";

  int whole = 0;
  std::uniform_int_distribution<int> moment(0, 200);
  for (int run = 0; run < runs; ++run) {
    SCOPED_TRACE(run);
    const int before = rig.activations();
    ChildProcess client(HALVORN_CLIENT_PROGRAM,
                        {"127.0.0.1:" + std::to_string(rig.port()), "--state-dir", state.string(),
                         "--save-dir", saves.string(), "--seconds", "30"});
    ASSERT_TRUE(rig.waitFor([&] { return rig.activations() > before; }));
    rig.host().sendFile(source);
    std::this_thread::sleep_for(std::chrono::milliseconds(moment(random)));
    client.signal(SIGKILL);
    client.wait();
    std::error_code error;
    int files = 0;
    for (auto it = std::filesystem::directory_iterator(saves, error);
         !error && it != std::filesystem::directory_iterator(); ++it) {
      ++files;
      EXPECT_TRUE(it->is_regular_file());
      EXPECT_EQ(testing::fileDigest(it->path()), digest) << it->path();
    }
    whole = files;
  }
  // The moments spread over the whole transfer: some runs end before it, some after.
  EXPECT_GT(whole, 0);
  EXPECT_LT(whole, runs);
  std::cout << whole << " of " << runs << " runs saved the whole file before the kill\n";
}

}  // namespace
}  // namespace halvorn
