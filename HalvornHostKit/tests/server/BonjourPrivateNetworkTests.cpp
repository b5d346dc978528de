// labels: avahi;netns;threaded
// Runs in network and mount namespaces of its own, with its own system bus and avahi-daemon
// on a loopback-only network (and, for collisions, a veth link to a peer namespace with a
// daemon of its own), so it may stop and restart daemons without touching the machine's.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "HalvornHostKit/server/BonjourAdvertiser.h"
#include "HalvornStream/wire/StreamProtocol.h"
#include "support/ServiceBrowser.h"

namespace halvorn {
namespace {

using testsupport::ServiceBrowser;
using testsupport::uniqueServiceName;
using testsupport::waitUntil;

bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

// Starts a daemon in the foreground, its output to `log`; it dies with the test process, so a
// crashed test leaves nothing running in its namespace.
pid_t spawn(std::vector<const char*> arguments, const std::string& log) {
  const int output = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  const int input = open("/dev/null", O_RDONLY | O_CLOEXEC);
  arguments.push_back(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    dup2(input, 0);
    dup2(output, 1);
    dup2(output, 2);
    execv(arguments[0], const_cast<char* const*>(arguments.data()));
    _exit(127);
  }
  close(output);
  close(input);
  return child;
}

void end(pid_t& child) {
  if (child <= 0) return;
  kill(child, SIGTERM);
  waitpid(child, nullptr, 0);
  child = -1;
}

std::string fileText(const std::string& path) {
  std::ifstream file(path);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

class PrivateAvahi : public ::testing::Test {
 protected:
  static constexpr const char* avahiRunning =
      "dbus-send --system --dest=org.freedesktop.Avahi --type=method_call --print-reply / "
      "org.freedesktop.Avahi.Server.GetState 2>/dev/null | grep -q 'int32 2'";

  void SetUp() override {
    // Before any thread exists: a namespace is a property of the whole process only then.
    ASSERT_EQ(unshare(CLONE_NEWNET | CLONE_NEWNS), 0) << "needs root: " << std::strerror(errno);
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    // Daemons that the peer's shell leaves behind come back to us to be reaped.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    for (const char* folder : {"/run/dbus", "/run/avahi-daemon"}) {
      ASSERT_TRUE(run(std::string("mkdir -p ") + folder));
      ASSERT_EQ(mount("tmpfs", folder, "tmpfs", 0, nullptr), 0) << folder;
    }
    char pattern[] = "/tmp/halvorn-avahi-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    logPath_ = std::string(pattern) + "/avahi.log";
    ASSERT_TRUE(run("ip link set lo up && ip link set lo multicast on"));
    bus_ = spawn({"/usr/bin/dbus-daemon", "--system", "--nofork", "--nopidfile"}, logPath_);
    ASSERT_TRUE(waitUntil([] {
      return run(
          "dbus-send --system --dest=org.freedesktop.DBus --type=method_call --print-reply "
          "/org/freedesktop/DBus org.freedesktop.DBus.GetId >/dev/null 2>&1");
    }));
  }

  void TearDown() override {
    end(avahi_);
    end(bus_);
    if (!peer_.empty()) {
      run("ip netns pids " + peer_ + " | xargs -r kill 2>/dev/null");
      run("ip netns del " + peer_);
    }
    testsupport::waitUntil(
        [] {
          while (waitpid(-1, nullptr, WNOHANG) > 0) {
          }
          return errno == ECHILD;
        },
        std::chrono::seconds(5));
    // The logs went into the failure messages already.
    if (!logPath_.empty()) run("rm -rf " + folder());
  }

  // With a configuration file, else the default one.
  void startAvahi(const std::string& configuration = {}) {
    std::vector<const char*> arguments{"/usr/sbin/avahi-daemon", "--no-drop-root", "--no-chroot",
                                       "--no-rlimits"};
    if (!configuration.empty()) {
      arguments.push_back("--file");
      arguments.push_back(configuration.c_str());
    }
    avahi_ = spawn(arguments, logPath_);
    ASSERT_TRUE(waitUntil([] { return run(avahiRunning); })) << fileText(logPath_);
  }
  void stopAvahi() { end(avahi_); }
  std::string why(const BonjourAdvertiser& advertiser, const ServiceBrowser& browser) const {
    return advertiser.diagnostics() + "\n" + browser.diagnostics() + "\ndaemon log:\n" + fileText(logPath_);
  }

  std::string folder() const { return logPath_.substr(0, logPath_.rfind('/')); }
  // A daemon configuration with its own host name, so that two daemons do not first fight
  // over the machine's.
  std::string configuration(const std::string& hostName) const {
    const std::string path = folder() + "/" + hostName + ".conf";
    std::ofstream(path) << "[server]\nhost-name=" << hostName
                        << "\nuse-ipv6=no\n[publish]\npublish-hinfo=no\npublish-workstation=no\n";
    return path;
  }

  std::string logPath_;
  std::string peer_;
  pid_t bus_ = -1;
  pid_t avahi_ = -1;
};

TEST_F(PrivateAvahi, AdvertisesOnLoopbackAloneAndAgainAfterTheDaemonRestarts) {
  const std::string type{StreamProtocol::bonjourType};
  const std::string name = uniqueServiceName("Halvorn Restart");
  // Up before the daemon: it waits for one.
  BonjourAdvertiser advertiser(name, 40100, type);
  ASSERT_TRUE(advertiser.start());
  startAvahi();
  {
    ServiceBrowser browser(type);
    ASSERT_TRUE(waitUntil([&] { return advertiser.state() == BonjourAdvertiser::State::registered; }))
        << why(advertiser, browser);
    ASSERT_TRUE(waitUntil([&] { return browser.seesOnPort(name, 40100); })) << why(advertiser, browser);
  }

  stopAvahi();
  EXPECT_TRUE(waitUntil([&] { return advertiser.state() != BonjourAdvertiser::State::registered; }))
      << advertiser.diagnostics();
  startAvahi();
  ServiceBrowser browser(type);
  EXPECT_TRUE(waitUntil([&] { return advertiser.state() == BonjourAdvertiser::State::registered; }))
      << why(advertiser, browser);
  EXPECT_TRUE(waitUntil([&] { return browser.seesOnPort(name, 40100); })) << why(advertiser, browser);
  EXPECT_EQ(advertiser.name(), name);

  advertiser.stop();
  EXPECT_TRUE(waitUntil([&] { return !browser.sees(name); })) << why(advertiser, browser);
}

// Another machine on the link already advertises the name: probing finds it, and the
// service moves on to the alternative.
TEST_F(PrivateAvahi, ANameHeldByAnotherMachineMovesToTheAlternative) {
  const std::string type{StreamProtocol::bonjourType};
  const std::string name = uniqueServiceName("Halvorn Peer");
  peer_ = "halvorn-peer-" + std::to_string(getpid());
  const std::string peerLog = folder() + "/peer.log";
  ASSERT_TRUE(run("ip netns add " + peer_));
  ASSERT_TRUE(run("ip link add hvhost type veth peer name hvpeer netns " + peer_ +
                  " && ip addr add 192.0.2.1/24 dev hvhost && ip link set hvhost up && ip -n " + peer_ +
                  " addr add 192.0.2.2/24 dev hvpeer && ip -n " + peer_ + " link set hvpeer up && ip -n " +
                  peer_ + " link set lo up"));
  startAvahi(configuration("halvornhost"));

  // The peer: a bus and a daemon of its own in its own namespace, publishing the name.
  const std::string peerScript =
      "mount -t tmpfs tmpfs /run/dbus && mount -t tmpfs tmpfs /run/avahi-daemon || exit 1\n"
      "dbus-daemon --system --nofork --nopidfile &\n"
      "for i in $(seq 100); do dbus-send --system --dest=org.freedesktop.DBus --print-reply "
      "/org/freedesktop/DBus org.freedesktop.DBus.GetId >/dev/null 2>&1 && break; sleep 0.1; done\n"
      "avahi-daemon --no-drop-root --no-chroot --no-rlimits --file " +
      configuration("halvornpeer") +
      " &\n"
      "exec avahi-publish --no-fail -s '" +
      name + "' " + type + " 40201\n";
  spawn({"/usr/bin/ip", "netns", "exec", peer_.c_str(), "/bin/sh", "-c", peerScript.c_str()}, peerLog);
  ServiceBrowser browser(type);
  ASSERT_TRUE(waitUntil([&] { return fileText(peerLog).find("Established") != std::string::npos; }))
      << fileText(peerLog);
  ASSERT_TRUE(waitUntil([&] { return browser.seesOnPort(name, 40201); }))
      << browser.diagnostics() << "\npeer:\n"
      << fileText(peerLog);

  BonjourAdvertiser advertiser(name, 40200, type);
  ASSERT_TRUE(advertiser.start());
  EXPECT_TRUE(waitUntil([&] { return advertiser.state() == BonjourAdvertiser::State::registered; }))
      << why(advertiser, browser);
  EXPECT_EQ(advertiser.name(), name + " #2") << why(advertiser, browser);
  EXPECT_TRUE(waitUntil([&] { return browser.seesOnPort(name + " #2", 40200); })) << why(advertiser, browser);
}

}  // namespace
}  // namespace halvorn
