// labels: netns;threaded;serial
// Reachability across three network namespaces of the test's own: this process is the host on
// a home network, a gateway namespace translates addresses with nftables and runs the real
// miniupnpd (NAT-PMP, PCP or UPnP IGD in turn), and a WAN namespace holds the real coturn and
// a device away from home. Nothing leaves the namespaces: every address is theirs.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "HalvornHostKit/internet/InternetAccess.h"
#include "HalvornHostKit/internet/PortMapper.h"
#include "HalvornHostKit/server/HostServer.h"
#include "HalvornHostKit/server/UdpDatagramTransport.h"
#include "HalvornStream/base/SerialQueue.h"
#include "HalvornStream/net/FolderRendezvousStore.h"
#include "HalvornStream/net/Stun.h"
#include "HalvornStream/security/MemoryTrustStore.h"
#include "support/ScriptedClient.h"

namespace halvorn {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* hostAddress = "192.168.77.2";
constexpr const char* gatewayLan = "192.168.77.1";
constexpr const char* gatewayWan = "81.2.69.1";
constexpr const char* wanAddress = "81.2.69.2";
constexpr std::uint16_t hostPort = 21760;
constexpr std::uint16_t serverPort = 21761;
constexpr std::uint16_t stunPort = 3478;
constexpr std::uint16_t silentStunPort = 3479;

bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

std::string readAll(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string capture(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (auto n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

// A daemon in the foreground in a namespace, its output to `log`; it dies with the test.
pid_t spawn(const std::string& ns, std::vector<std::string> command, const fs::path& log) {
  std::vector<std::string> arguments{"/usr/sbin/ip", "netns", "exec", ns};
  arguments.insert(arguments.end(), command.begin(), command.end());
  const int output = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  const pid_t child = ::fork();
  if (child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::dup2(output, 1);
    ::dup2(output, 2);
    std::vector<char*> argv;
    for (auto& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(output);
  return child;
}

// A UDP socket made inside a named namespace (a socket keeps the namespace it was made in).
int socketIn(const std::string& ns, const char* address, std::uint16_t port) {
  std::promise<int> made;
  std::thread([&] {
    const int nsFd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (nsFd < 0 || ::setns(nsFd, CLONE_NEWNET) != 0) {
      made.set_value(-1);
      return;
    }
    ::close(nsFd);
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &local.sin_addr);
    made.set_value(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 ? fd : -1);
  }).join();
  return made.get_future().get();
}

void sendTo(int fd, const char* address, std::uint16_t port, ByteView bytes) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &to.sin_addr);
  ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

struct Received {
  Bytes bytes;
  std::chrono::steady_clock::time_point at;
};
std::optional<Received> receiveFrom(int fd, std::chrono::milliseconds within) {
  timeval wait{static_cast<time_t>(within.count() / 1000),
               static_cast<suseconds_t>((within.count() % 1000) * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  Bytes buffer(2048);
  const auto n = ::recv(fd, buffer.data(), buffer.size(), 0);
  if (n < 0) return std::nullopt;
  buffer.resize(static_cast<std::size_t>(n));
  return Received{std::move(buffer), std::chrono::steady_clock::now()};
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds within = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return condition();
}

enum class Router { natPmpAndPcp, pcpOnly, upnpOnly };

class Reachability : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The whole process becomes the host on its own network.
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << "needs root: " << std::strerror(errno);
  }

  void SetUp() override {
    const auto pid = std::to_string(::getpid());
    gateway_ = "h17g" + pid;
    wan_ = "h17w" + pid;
    lan_ = "h17a" + pid;
    lanPeer_ = "h17b" + pid;
    wanLink_ = "h17c" + pid;
    wanPeer_ = "h17d" + pid;
    scratch_ = "/tmp/h17-reach-" + pid;
    fs::create_directories(scratch_);
    ASSERT_TRUE(run("ip netns add " + gateway_ + " && ip netns add " + wan_));
    ASSERT_TRUE(run("ip link set lo up && ip link add " + lan_ + " type veth peer name " + lanPeer_ +
                    " netns " + gateway_ + " && ip addr add " + hostAddress + "/24 dev " + lan_ +
                    " && ip link set " + lan_ + " up && ip route add default via " + gatewayLan));
    const auto g = "ip -n " + gateway_ + " ";
    ASSERT_TRUE(run(g + "link set lo up && " + g + "addr add " + gatewayLan + "/24 dev " + lanPeer_ + " && " +
                    g + "link set " + lanPeer_ + " up && " + g + "link add " + wanLink_ +
                    " type veth peer name " + wanPeer_ + " netns " + wan_ + " && " + g + "addr add " +
                    gatewayWan + "/24 dev " + wanLink_ + " && " + g + "link set " + wanLink_ + " up"));
    const auto w = "ip -n " + wan_ + " ";
    ASSERT_TRUE(run(w + "link set lo up && " + w + "addr add " + wanAddress + "/24 dev " + wanPeer_ + " && " +
                    w + "link set " + wanPeer_ + " up"));
    ASSERT_TRUE(run("ip netns exec " + gateway_ + " sysctl -qw net.ipv4.ip_forward=1"));
  }

  void TearDown() override {
    for (auto pid : daemons_) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    for (int fd : sockets_) ::close(fd);
    // The host's end first: deleting a namespace frees its links only later.
    run("ip link del " + lan_);
    run("ip -n " + gateway_ + " link del " + wanLink_);
    run("ip netns del " + gateway_);
    run("ip netns del " + wan_);
    std::error_code ignored;
    fs::remove_all(scratch_, ignored);
  }

  // The gateway's translation and miniupnpd with the given protocols.
  void startRouter(Router router) {
    std::ofstream rules(scratch_ / "rules.nft");
    rules << "table inet filter {\n"
             "  chain miniupnpd {\n  }\n"
             "  chain forward {\n    type filter hook forward priority 0; policy accept;\n    jump "
             "miniupnpd\n  }\n"
             "}\n"
             "table inet nat {\n"
             "  chain prerouting_miniupnpd {\n  }\n"
             "  chain postrouting_miniupnpd {\n  }\n"
             "  chain prerouting {\n    type nat hook prerouting priority -100; policy accept;\n"
             "    jump prerouting_miniupnpd\n  }\n"
             "  chain postrouting {\n    type nat hook postrouting priority 100; policy accept;\n"
             "    jump postrouting_miniupnpd\n    oifname \""
          << wanLink_ << "\" masquerade\n  }\n}\n";
    if (router == Router::pcpOnly) {
      // NAT-PMP's datagrams are dropped: only a 60-byte PCP request (68 with its UDP header) passes.
      rules << "table inet pcponly {\n  chain input {\n    type filter hook input priority -10; policy "
               "accept;\n"
               "    udp dport 5351 udp length != 68 drop\n  }\n}\n";
    }
    rules.close();
    ASSERT_TRUE(run("ip netns exec " + gateway_ + " nft -f " + (scratch_ / "rules.nft").string()));
    const bool pmp = router != Router::upnpOnly;
    std::ofstream(scratch_ / "miniupnpd.conf")
        << "ext_ifname=" << wanLink_ << "\nlistening_ip=" << lanPeer_ << "\nhttp_port=0\n"
        << "enable_natpmp=" << (pmp ? "yes" : "no") << "\nenable_upnp=" << (pmp ? "no" : "yes") << "\n"
        << "secure_mode=yes\nsystem_uptime=yes\nlease_file=" << (scratch_ / "leases").string() << "\n"
        << "uuid=3d3cec3a-8cf0-11e0-98ee-001a6bd2d07b\n"
        << "upnp_table_name=filter\nupnp_nat_table_name=nat\nupnp_forward_chain=miniupnpd\n"
        << "upnp_nat_chain=prerouting_miniupnpd\nupnp_nat_postrouting_chain=postrouting_miniupnpd\n"
        << "allow 1024-65535 192.168.77.0/24 1024-65535\ndeny 0-65535 0.0.0.0/0 0-65535\n";
    daemons_.push_back(spawn(gateway_,
                             {"/usr/sbin/miniupnpd", "-d", "-f", (scratch_ / "miniupnpd.conf").string(), "-P",
                              (scratch_ / "miniupnpd.pid").string()},
                             scratch_ / "miniupnpd.log"));
    // Ready once it listens.
    const auto listening = "ip netns exec " + gateway_ + " ss -lnup | grep -q " + (pmp ? ":5351" : ":1900");
    ASSERT_TRUE(waitUntil([&] { return run(listening); })) << readAll(scratch_ / "miniupnpd.log");
  }

  void startStun() {
    daemons_.push_back(spawn(wan_,
                             {"/usr/bin/turnserver", "-n", "--stun-only", "--no-cli", "--listening-ip",
                              wanAddress, "--listening-port", std::to_string(stunPort), "--log-file",
                              "stdout", "--pidfile", (scratch_ / "turn.pid").string()},
                             scratch_ / "turnserver.log"));
    ASSERT_TRUE(waitUntil([&] { return run("ip netns exec " + wan_ + " ss -lnu | grep -q :3478"); }))
        << readAll(scratch_ / "turnserver.log");
  }

  std::string leases() { return readAll(scratch_ / "leases"); }
  std::string natRules() {
    return capture("ip netns exec " + gateway_ + " nft list chain inet nat prerouting_miniupnpd");
  }

  int wanSocket(std::uint16_t port = 0) {
    const int fd = socketIn(wan_, wanAddress, port);
    if (fd >= 0) sockets_.push_back(fd);
    return fd;
  }
  int hostSocket(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    sockets_.push_back(fd);
    return fd;
  }

  // Maps `hostPort` with the real mapper, checks miniupnpd's state and that the WAN reaches
  // the host through the mapping, then renews and removes it.
  void mapRenewAndRemove(PortMapper::Mapping::Method expected) {
    const int host = hostSocket(hostPort);
    const int device = wanSocket();
    auto network = PortMapper::currentNetwork();
    ASSERT_TRUE(network);
    EXPECT_EQ(network->localIPv4, hostAddress);
    EXPECT_EQ(network->gateway, gatewayLan);

    // Before the mapping the gateway drops what the WAN sends.
    sendTo(device, gatewayWan, hostPort, Bytes{1});
    EXPECT_FALSE(receiveFrom(host, 300ms));

    PortMapper mapper(hostPort);
    auto mapping = mapper.map(*network, 3600);
    ASSERT_TRUE(mapping) << readAll(scratch_ / "miniupnpd.log");
    EXPECT_EQ(mapping->method, expected);
    EXPECT_EQ(mapping->externalAddress, gatewayWan);
    EXPECT_TRUE(isPublicIPv4(mapping->externalAddress));
    const auto lease =
        "UDP:" + std::to_string(mapping->externalPort) + ":" + hostAddress + ":" + std::to_string(hostPort);
    EXPECT_TRUE(waitUntil([&] { return leases().find(lease) != std::string::npos; }, 3s)) << leases();
    EXPECT_NE(natRules().find(std::to_string(hostPort)), std::string::npos) << natRules();

    // From another port: the first datagram's flow stays bound to the gateway itself.
    const int mappedDevice = wanSocket();
    sendTo(mappedDevice, gatewayWan, mapping->externalPort, Bytes{2});
    auto arrived = receiveFrom(host, 2s);
    ASSERT_TRUE(arrived);
    EXPECT_EQ(arrived->bytes, Bytes{2});

    // Renewal keeps the same port, by the same method first.
    auto renewed = mapper.map(*network, 3600);
    ASSERT_TRUE(renewed);
    EXPECT_EQ(renewed->method, expected);
    EXPECT_EQ(renewed->externalPort, mapping->externalPort);
    EXPECT_NE(leases().find(lease), std::string::npos);

    mapper.removeMapping(network);
    EXPECT_TRUE(waitUntil([&] { return leases().find(lease) == std::string::npos; }, 3s)) << leases();
    sendTo(wanSocket(), gatewayWan, mapping->externalPort, Bytes{3});
    EXPECT_FALSE(receiveFrom(host, 300ms));
  }

  std::string gateway_, wan_, lan_, lanPeer_, wanLink_, wanPeer_;
  fs::path scratch_;
  std::vector<pid_t> daemons_;
  std::vector<int> sockets_;
};

TEST_F(Reachability, NatPmpMapsRenewsAndRemoves) {
  startRouter(Router::natPmpAndPcp);
  mapRenewAndRemove(PortMapper::Mapping::Method::natPMP);
}

TEST_F(Reachability, PcpMapsRenewsAndRemovesWhenNatPmpIsSilent) {
  startRouter(Router::pcpOnly);
  mapRenewAndRemove(PortMapper::Mapping::Method::pcp);
}

TEST_F(Reachability, UpnpMapsRenewsAndRemoves) {
  startRouter(Router::upnpOnly);
  mapRenewAndRemove(PortMapper::Mapping::Method::upnp);
}

TEST_F(Reachability, StunAnswersWithTheGatewaysAddressAndASilentServerTimesOut) {
  startRouter(Router::natPmpAndPcp);
  startStun();
  hostSocket(hostPort);  // the listener that shares the port
  auto ask = [&](std::vector<Stun::Server> servers) {
    std::promise<std::optional<std::string>> answer;
    Stun::publicAddress(std::move(servers), hostPort, 1.5,
                        [&](std::optional<std::string> a) { answer.set_value(a); });
    return answer.get_future().get();
  };
  auto answer = ask({{wanAddress, stunPort}});
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->starts_with(std::string(gatewayWan) + ":")) << *answer;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(ask({{wanAddress, silentStunPort}}));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1400ms);
}

// The host server with a synced folder: it maps, publishes, and answers a device's knock from
// the WAN with its four probes; the device's own datagrams then open a session.
class KnockFromAway : public Reachability {
 protected:
  void startHost() {
    HostServices services;
    services.queue = queue_;
    services.transport = makeUdpDatagramTransport;
    server_ = HostServer::make(host_, trust_, services);
    server_->onLog = [this](const std::string& line) {
      std::lock_guard lock(mutex_);
      logs_.push_back(line);
    };
    folder_ = std::make_shared<FolderRendezvousStore>(scratch_ / "synced", 200ms);
    folder_->onKnock = [weak = std::weak_ptr<HostServer>(server_)](const std::string& name) {
      if (auto server = weak.lock()) server->knocked(name);
    };
    InternetAccess::Config internet;
    internet.stunServers = {{wanAddress, stunPort}};
    internet.settings = std::make_shared<Settings>(scratch_ / "settings.json");
    internet.tasks = tasks_;
    server_->setRendezvous(folder_, internet);
    trust_->trust(device_.publicKeyView(), "Away tablet");
    server_->start(serverPort, "Home");
  }
  void TearDown() override {
    if (server_) {
      server_->stop();
      queue_->runSync([] {});
      server_.reset();
    }
    folder_.reset();
    Reachability::TearDown();
  }
  bool logged(const std::string& line) {
    std::lock_guard lock(mutex_);
    return std::find(logs_.begin(), logs_.end(), line) != logs_.end();
  }
  void knock(double age, std::uint16_t devicePort) {
    const auto hostKey = host_.publicKey();
    Rendezvous::Card card{
        {Rendezvous::address(wanAddress, devicePort)}, std::nullopt, Rendezvous::wallClockNow() - age};
    const auto identity = *DeviceIdentity::fromRaw(crypto::view(device_.privateKey()));
    auto sealed = Rendezvous::seal(card, identity, crypto::view(hostKey), crypto::view(hostKey),
                                   device_.publicKeyView());
    FolderRendezvousStore(scratch_ / "synced")
        .save(RendezvousKind::knock, Rendezvous::knockName(crypto::view(hostKey), device_.publicKeyView()),
              *sealed);
  }
  std::uint16_t portOf(int fd) {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    return ntohs(local.sin_port);
  }

  std::shared_ptr<SerialQueue> queue_ = std::make_shared<SerialQueue>("halvorn.host");
  // Held here, so that the withdrawal at stop still runs after the service is gone.
  std::shared_ptr<SerialQueue> tasks_ = std::make_shared<SerialQueue>("halvorn.rendezvous.test");
  std::shared_ptr<MemoryTrustStore> trust_ = std::make_shared<MemoryTrustStore>();
  DeviceIdentity host_ = DeviceIdentity::generate();
  testing::ScriptedClient device_{"Away tablet"};
  std::shared_ptr<FolderRendezvousStore> folder_;
  std::shared_ptr<HostServer> server_;
  std::mutex mutex_;
  std::vector<std::string> logs_;
};

TEST_F(KnockFromAway, AFreshKnockBringsFourProbesAndTheDevicesConnectIsAnswered) {
  startRouter(Router::natPmpAndPcp);
  startStun();
  startHost();
  ASSERT_TRUE(
      waitUntil([&] { return logged("Router: port " + std::to_string(serverPort) + " open with NAT-PMP"); }));
  ASSERT_TRUE(waitUntil([&] { return logged("Reachable from the internet for paired devices"); }));

  // The device reads its card from the synced folder.
  const auto hostKey = host_.publicKey();
  const auto name = Rendezvous::entryName(crypto::view(hostKey), device_.publicKeyView());
  auto sealed = FolderRendezvousStore(scratch_ / "synced").fetch(name);
  ASSERT_TRUE(sealed);
  const auto identity = *DeviceIdentity::fromRaw(crypto::view(device_.privateKey()));
  auto card = Rendezvous::open(*sealed, identity, crypto::view(hostKey), crypto::view(hostKey),
                               device_.publicKeyView());
  ASSERT_TRUE(card);
  ASSERT_FALSE(card->addresses.empty());
  EXPECT_EQ(card->addresses[0], Rendezvous::address(gatewayWan, serverPort));

  // A stale knock sends nothing.
  const int device = wanSocket();
  knock(130, portOf(device));
  EXPECT_FALSE(receiveFrom(device, 1500ms));
  EXPECT_FALSE(logged("A paired device is connecting from away"));

  knock(0, portOf(device));
  std::vector<Received> probes;
  while (probes.size() < 4) {
    auto probe = receiveFrom(device, 5s);
    ASSERT_TRUE(probe) << probes.size() << " probes";
    probes.push_back(*probe);
  }
  EXPECT_TRUE(logged("A paired device is connecting from away"));
  for (const auto& probe : probes) EXPECT_EQ(probe.bytes, Bytes{0});
  // At 0, 0.15, 0.4 and 1.0 s.
  const double expected[] = {0.15, 0.4, 1.0};
  for (int i = 0; i < 3; ++i) {
    const double offset = std::chrono::duration<double>(probes[i + 1].at - probes[0].at).count();
    EXPECT_NEAR(offset, expected[i], 0.1) << i;
  }

  // The device answers through the mapped endpoint: a handshake, recognised as paired.
  sendTo(device, gatewayWan, serverPort, device_.connect());
  auto hello = receiveFrom(device, 3s);
  ASSERT_TRUE(hello);
  EXPECT_TRUE(device_.acceptHello(hello->bytes));
  EXPECT_TRUE(device_.hostTrustsUs());

  // Stopping removes the mapping and the card.
  server_->stop();
  queue_->runSync([] {});
  server_.reset();
  EXPECT_TRUE(
      waitUntil([&] { return leases().find(":" + std::string(hostAddress) + ":") == std::string::npos; }));
  EXPECT_TRUE(waitUntil([&] { return !fs::exists(scratch_ / "synced" / "Rendezvous" / name); }));
}

}  // namespace
}  // namespace halvorn
