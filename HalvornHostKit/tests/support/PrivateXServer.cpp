#include "support/PrivateXServer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace halvorn::testing {

namespace {
constexpr int firstDisplay = 150;
constexpr int lastDisplay = 199;
// "FIRST-LAST" in this variable picks other numbers, for a machine whose users share X displays.
constexpr const char* displayRangeVariable = "HALVORN_PRIVATE_DISPLAYS";

std::pair<int, int> displayRange() {
  const char* text = std::getenv(displayRangeVariable);
  int first = 0, last = 0;
  if (text && std::sscanf(text, "%d-%d", &first, &last) == 2 && first > 0 && first <= last)
    return {first, last};
  return {firstDisplay, lastDisplay};
}
constexpr int readyTimeoutMs = 10'000;
constexpr auto exitGrace = std::chrono::seconds(5);
// Above the standard streams and any descriptor the pipe itself can have in the child.
constexpr int childReadyFd = 100;
constexpr auto connectRetry = std::chrono::milliseconds(50);

void endProcess(pid_t pid) {
  ::kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + exitGrace;
  while (::waitpid(pid, nullptr, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Starts an X server on one display number; it writes the number to `-displayfd` once it
// takes connections, and exits at once when another server holds the number. It is also
// ended when the test dies without running destructors (an abort, a sanitizer's report).
std::optional<pid_t> spawnOn(int number, const std::vector<std::string>& command) {
  int pipeEnds[2];
  if (::pipe2(pipeEnds, O_CLOEXEC) != 0) return std::nullopt;
  const std::string display = ":" + std::to_string(number);
  const std::string fd = std::to_string(childReadyFd);
  std::vector<std::string> arguments = {command.front(), display, "-displayfd", fd};
  arguments.insert(arguments.end(), command.begin() + 1, command.end());
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(1);
    const int quiet = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (quiet < 0 || ::dup2(pipeEnds[1], childReadyFd) < 0) ::_exit(1);
    ::dup2(quiet, STDIN_FILENO);
    ::dup2(quiet, STDOUT_FILENO);
    ::dup2(quiet, STDERR_FILENO);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(pipeEnds[1]);
  if (pid < 0) {
    ::close(pipeEnds[0]);
    return std::nullopt;
  }
  pollfd ready{pipeEnds[0], POLLIN, 0};
  char answer[16] = {};
  const bool answered =
      ::poll(&ready, 1, readyTimeoutMs) == 1 && ::read(pipeEnds[0], answer, sizeof answer) > 0;
  ::close(pipeEnds[0]);
  if (!answered) {
    endProcess(pid);
    return std::nullopt;
  }
  return pid;
}

enum class Readiness { accepts, exited, silent };

// A server that said it is ready may still fail its first clients: ready means a connection
// opened while the process lives. An exited server has been reaped here.
Readiness readiness(pid_t pid, const std::string& display) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(readyTimeoutMs);
  while (::waitpid(pid, nullptr, WNOHANG) == 0) {
    xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
    const bool connected = xcb_connection_has_error(connection) == 0;
    xcb_disconnect(connection);
    if (connected) return Readiness::accepts;
    if (std::chrono::steady_clock::now() > deadline) return Readiness::silent;
    std::this_thread::sleep_for(connectRetry);
  }
  return Readiness::exited;
}
}  // namespace

std::unique_ptr<PrivateXServer> PrivateXServer::start(int width, int height) {
  const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  return startCommand({"Xvfb", "-screen", "0", screen, "-nolisten", "tcp", "-noreset", "+extension", "RANDR",
                       "+extension", "DAMAGE", "+extension", "MIT-SHM", "+extension", "XFIXES"});
}

std::unique_ptr<PrivateXServer> PrivateXServer::startXorg(const std::string& configFile, const std::string& logFile) {
  return startCommand({"Xorg", "-config", configFile, "-logfile", logFile, "-nolisten", "tcp", "-noreset",
                       "-novtswitch", "-sharevts"});
}

std::unique_ptr<PrivateXServer> PrivateXServer::startCommand(const std::vector<std::string>& command) {
  const auto [first, last] = displayRange();
  for (int number = first; number <= last; ++number) {
    const auto pid = spawnOn(number, command);
    if (!pid) continue;
    const std::string display = ":" + std::to_string(number);
    const Readiness state = readiness(*pid, display);
    if (state == Readiness::accepts)
      return std::unique_ptr<PrivateXServer>(new PrivateXServer(*pid, display));
    if (state == Readiness::silent) endProcess(*pid);
  }
  return nullptr;
}

namespace {
// One 1280×720 output (DUMMY0) shown, fifteen more spare, a screen that can grow.
constexpr const char* dummyConfig = R"(Section "ServerFlags"
  Option "AutoAddDevices" "false"
  Option "AutoAddGPU" "false"
  Option "DontVTSwitch" "true"
EndSection
Section "Device"
  Identifier "dummy"
  Driver "dummy"
  VideoRam 256000
EndSection
Section "Monitor"
  Identifier "monitor"
  HorizSync 5.0 - 1000.0
  VertRefresh 5.0 - 200.0
EndSection
Section "Screen"
  Identifier "screen"
  Device "dummy"
  Monitor "monitor"
  DefaultDepth 24
  SubSection "Display"
    Depth 24
    Modes "1280x720"
    Virtual 8192 4096
  EndSubSection
EndSection
)";
}  // namespace

std::unique_ptr<PrivateXServer> PrivateXServer::startDummyXorg() {
  if (::geteuid() != 0 || !std::filesystem::exists("/usr/lib/xorg/modules/drivers/dummy_drv.so"))
    return nullptr;
  std::string pattern = (std::filesystem::temp_directory_path() / "halvorn-xorg-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return nullptr;
  const std::filesystem::path folder = pattern;
  std::ofstream(folder / "xorg.conf") << dummyConfig;
  auto server = startXorg((folder / "xorg.conf").string(), (folder / "xorg.log").string());
  if (!server) {
    std::filesystem::remove_all(folder);
    return nullptr;
  }
  server->folder_ = folder;
  return server;
}

PrivateXServer::~PrivateXServer() {
  endProcess(pid_);
  if (!folder_.empty()) std::filesystem::remove_all(folder_);
}

}  // namespace halvorn::testing
