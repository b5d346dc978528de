// labels: threaded
// The host runner and the command-line client as two processes on loopback UDP.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "HalvornStream/base/Bytes.h"
#include "HalvornStream/security/DeviceIdentity.h"
#include "HalvornStream/security/SecureStore.h"
#include "HalvornStream/security/SecureTrustStore.h"
#include "support/ChildProcess.h"
#include "support/UnusedPort.h"

namespace halvorn {
namespace {

using testing::unusedPort;

using namespace std::chrono_literals;
using testing::ChildProcess;

// Drives the host runner and the command-line client as child processes and judges them by their
// output lines, their exit status and the trust lists they leave on disk. A test usually calls
// startHost first, which learns the host's key and port from its output, and then startClient,
// which dials that port. Both programs keep their state in folders owned by the fixture, so runs
// within one test share a pairing while each test starts unpaired. The status here is what the
// client exits with when it is refused, cut off or cannot verify the host.
constexpr int failureStatus = 1;
const std::string listeningPrefix = "Listening on UDP port ";

// A private folder that goes away with the test.
class StateFolder {
 public:
  StateFolder() {
    std::random_device random;
    path_ = std::filesystem::temp_directory_path() / ("halvorn-programs-" + std::to_string(random()));
    std::filesystem::create_directories(path_);
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all);  // whatever the umask
  }
  ~StateFolder() { std::filesystem::remove_all(path_); }
  std::string string() const { return path_.string(); }
  std::filesystem::path path() const { return path_; }

 private:
  // The destructor deletes this path, so pass the object by reference: a copy going out of scope
  // would remove a folder still in use.
  std::filesystem::path path_;
};

std::size_t countStartingWith(const std::vector<std::string>& lines, const std::string& prefix) {
  return static_cast<std::size_t>(std::count_if(
      lines.begin(), lines.end(), [&](const std::string& line) { return line.starts_with(prefix); }));
}

// Opens the list afresh from the folder, so it shows what a program has written to disk and not
// what it holds in memory.
std::vector<TrustedPeer> trustedIn(const StateFolder& folder, std::string_view account) {
  return SecureTrustStore(std::string(account), SecureStore(folder.path())).peers();
}

class HostAndClientPrograms : public ::testing::Test {
 protected:
  // Starts the host runner; its port and key are read from its first lines.
  std::unique_ptr<ChildProcess> startHost(std::vector<std::string> extra = {}, std::uint16_t port = 0) {
    std::vector<std::string> arguments{"--port", std::to_string(port), "--state-dir",  hostState.string(),
                                       "--name", "Programs host",      "--no-announce"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    auto host = std::make_unique<ChildProcess>(HALVORN_HOST_PROGRAM, arguments);
    const auto key = host->waitForLineStartingWith("Host key ");
    const auto listening = host->waitForLineStartingWith(listeningPrefix);
    // EXPECT is used because ASSERT needs a function that returns void. The checks below then keep
    // a missing line from being dereferenced and leave the old key or port in place.
    EXPECT_TRUE(key && listening);
    if (key) hostKey = key->substr(std::string("Host key ").size());
    // "Listening on UDP port 40123" without its prefix parses to 40123, the system's choice when 0
    // was asked for.
    if (listening)
      hostPort = static_cast<std::uint16_t>(std::stoi(listening->substr(listeningPrefix.size())));
    return host;
  }
  std::unique_ptr<ChildProcess> startClient(std::vector<std::string> extra, std::uint16_t port = 0) {
    // Port 0 stands for the port of the host started last, so startHost must have run unless a
    // port is passed.
    std::vector<std::string> arguments{"127.0.0.1:" + std::to_string(port ? port : hostPort), "--state-dir",
                                       clientState.string(), "--name", "Programs device"};
    // Extra arguments come last so that they can override the defaults: the control-character test
    // passes a second --name to replace "Programs device".
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return std::make_unique<ChildProcess>(HALVORN_CLIENT_PROGRAM, arguments);
  }
  // Pairs the client with the running host, approving on the host's terminal.
  void pair(ChildProcess& host) {
    auto client = startClient({"--yes", "--seconds", "1"});
    ASSERT_TRUE(host.waitForLineStartingWith("Allow this device?"));
    host.writeLine("y");
    // The client ends by itself after its second, and waiting for it means that this session is
    // over before the caller starts another client.
    EXPECT_EQ(client->wait(), 0);
  }

  StateFolder hostState;
  StateFolder clientState;
  std::string hostKey;
  std::uint16_t hostPort = 0;
};

TEST_F(HostAndClientPrograms, PairThroughBothTerminalsThenReconnectWithoutPairing) {
  auto host = startHost();
  auto client = startClient({"--seconds", "2"});
  const auto hostCode = host->waitForLineStartingWith("Pairing code ");
  const auto clientCode = client->waitForLineStartingWith("Pairing code ");
  ASSERT_TRUE(hostCode && clientCode);
  // "Pairing code 123 456 for “Programs device”" on the host, "Pairing code 123 456" on the client.
  EXPECT_TRUE(hostCode->starts_with(*clientCode + " for "));
  ASSERT_TRUE(client->waitForLineStartingWith("Does the host show the same code?"));
  client->writeLine("y");
  ASSERT_TRUE(host->waitForLineStartingWith("Allow this device?"));
  host->writeLine("y");
  EXPECT_TRUE(client->waitForLine([](const std::string& line) { return line == "Paired"; }));
  EXPECT_TRUE(client->waitForLine([&](const std::string& line) { return line == "Host key " + hostKey; }));
  EXPECT_EQ(client->wait(), 0);
  ASSERT_TRUE(host->waitForLineStartingWith("Client connected: "));

  const auto hostTrusts = trustedIn(hostState, SecureStore::trustedClientsAccount);
  const auto clientTrusts = trustedIn(clientState, SecureStore::trustedHostsAccount);
  ASSERT_EQ(hostTrusts.size(), 1u);
  ASSERT_EQ(clientTrusts.size(), 1u);
  EXPECT_EQ(hexString(clientTrusts.front().publicKey), hostKey);
  EXPECT_EQ(hostTrusts.front().name, "Programs device");

  // The host takes the paired device's hello without asking anyone.
  auto again = startClient({"--seconds", "1"});
  // The first session already printed one such line, so the predicate keeps a count across its
  // calls and accepts the second.
  ASSERT_TRUE(host->waitForLine([seen = 0](const std::string& line) mutable {
    return line.starts_with("Client connected: ") && ++seen == 2;
  }));
  again->wait();
  EXPECT_EQ(countStartingWith(again->lines(), "Pairing code "), 0u);
  EXPECT_EQ(countStartingWith(host->lines(), "Pairing code "), 1u);
}

TEST_F(HostAndClientPrograms, AHostThatDeclinesTrustsNoOne) {
  auto host = startHost();
  auto client = startClient({"--yes", "--seconds", "10"});
  ASSERT_TRUE(host->waitForLineStartingWith("Allow this device?"));
  host->writeLine("n");
  EXPECT_TRUE(client->waitForLine(
      [](const std::string& line) { return line == "Disconnected: pairing declined on the computer"; }));
  EXPECT_EQ(client->wait(), failureStatus);
  EXPECT_TRUE(trustedIn(hostState, SecureStore::trustedClientsAccount).empty());
  EXPECT_TRUE(trustedIn(clientState, SecureStore::trustedHostsAccount).empty());
}

// A device's name reaches the host's terminal; escape sequences in it must not.
TEST_F(HostAndClientPrograms, ControlCharactersInADeviceNameNeverReachTheHostsTerminal) {
  auto host = startHost();
  auto client = startClient({"--yes", "--seconds", "10", "--name",
                             "\x1b]0;owned\x07"
                             "Evil\xc2\x9b"});
  const auto line = host->waitForLineStartingWith("Pairing code ");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->find_first_of("\x1b\x07"), std::string::npos);
  EXPECT_EQ(line->find("\xc2\x9b"), std::string::npos);
  // The host shows names without their control characters.
  EXPECT_NE(line->find("\u201c]0;ownedEvil\u201d"), std::string::npos) << *line;
  ASSERT_TRUE(host->waitForLineStartingWith("Allow this device?"));
  host->writeLine("n");
  client->wait();
}

// A state folder or key that someone else could have planted is refused before it is used,
// and left as it is.
TEST_F(HostAndClientPrograms, HostRefusesStateOthersCouldHaveWritten) {
  const StateFolder planted;
  const auto elsewhere = planted.path() / "elsewhere";
  std::filesystem::create_directory(elsewhere);
  SecureStore(elsewhere).identity(SecureStore::hostIdentityAccount);
  std::filesystem::create_symlink(elsewhere / "host-identity", hostState.path() / "host-identity");
  // /tmp itself; a folder like it when something else on the machine has made /tmp private
  // (then /tmp proves nothing, and no key may be put there).
  std::string everyones = "/tmp";
  struct stat tmp {};
  if (::stat("/tmp", &tmp) != 0 || (tmp.st_mode & S_IWOTH) == 0) {
    everyones = (planted.path() / "tmp").string();
    std::filesystem::create_directory(everyones);
    ::chmod(everyones.c_str(), 01777);
  }
  struct Case {
    std::string folder;
    std::string line;
  };
  const Case cases[] = {
      {everyones, "The folder \u201c" + everyones + "\u201d may be written by other users"},
      {hostState.string(),
       "\u201c" + (hostState.path() / "host-identity").string() + "\u201d is a symbolic link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    struct stat before {};
    ASSERT_EQ(::stat(c.folder.c_str(), &before), 0);
    // Its standard error, where the refusal goes, read as its output.
    ChildProcess host("/bin/sh", {"-c", "exec \"$0\" \"$@\" 2>&1", HALVORN_HOST_PROGRAM, "--port", "0",
                                  "--state-dir", c.folder, "--no-announce"});
    EXPECT_TRUE(host.waitForLine([&](const std::string& line) { return line == c.line; }));
    EXPECT_EQ(host.wait(), failureStatus);
    EXPECT_EQ(countStartingWith(host.lines(), "Host key "), 0u);
    struct stat after {};
    ASSERT_EQ(::stat(c.folder.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
  }
}

TEST_F(HostAndClientPrograms, AClientRefusesAHostWhoseKeyChanged) {
  auto host = startHost({"--approve-pairing"});
  const std::string otherKey = hexString(DeviceIdentity::generate().publicKey());
  auto client = startClient({"--yes", "--seconds", "10", "--expect-key", otherKey});
  EXPECT_TRUE(client->waitForLine(
      [](const std::string& line) { return line == "Disconnected: not the expected computer"; }));
  EXPECT_EQ(client->wait(), failureStatus);
  EXPECT_EQ(countStartingWith(host->lines(), "Pairing code "), 0u);
}

TEST_F(HostAndClientPrograms, AClientStartedFirstConnectsOnceTheHostRuns) {
  // No host has set hostPort yet, so the client and later the host are both given this port
  // explicitly.
  const std::uint16_t port = unusedPort();
  auto client = startClient({"--yes", "--seconds", "3"}, port);
  ASSERT_TRUE(client->waitForLineStartingWith("Connecting to "));
  std::this_thread::sleep_for(1s);  // its connects go unanswered meanwhile
  auto host = startHost({"--approve-pairing"}, port);
  EXPECT_TRUE(client->waitForLine([](const std::string& line) { return line == "Paired"; }));
  EXPECT_EQ(client->wait(), 0);
}

TEST_F(HostAndClientPrograms, AHostStoppedMidSessionIsReportedOnce) {
  auto host = startHost({"--approve-pairing"});
  auto client = startClient({"--yes"});
  ASSERT_TRUE(host->waitForLineStartingWith("Client connected: "));
  host->signal(SIGTERM);
  EXPECT_EQ(host->wait(), 0);
  EXPECT_EQ(client->wait(), failureStatus);
  EXPECT_EQ(countStartingWith(client->lines(), "Disconnected: "), 1u);
  EXPECT_TRUE(client->waitForLine(
      [](const std::string& line) { return line == "Disconnected: the computer ended the session"; }));
}

TEST_F(HostAndClientPrograms, VerificationProvesThePairedHostAndFailsForAnotherKey) {
  auto host = startHost();
  pair(*host);
  auto proven = startClient({"--verify", hostKey});
  EXPECT_EQ(proven->wait(), 0);
  // Output can still be searched after the exit, and this prefix does not match "Host not
  // verified".
  EXPECT_TRUE(proven->waitForLineStartingWith("Host verified"));
  auto other = startClient({"--verify", hexString(DeviceIdentity::generate().publicKey())});
  EXPECT_EQ(other->wait(), failureStatus);
  EXPECT_TRUE(other->waitForLine([](const std::string& line) { return line == "Host not verified"; }));
}

}  // namespace
}  // namespace halvorn
