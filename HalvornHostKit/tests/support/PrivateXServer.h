#pragma once
// An Xvfb (or an Xorg) of the test's own, on the first free display number from 150 on (or in the range
// HALVORN_PRIVATE_DISPLAYS gives, "220-229"): a test that needs
// a small screen, or one it may paint freely, runs without the shared X server.

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace halvorn::testing {

class PrivateXServer {
 public:
  // Waits up to 10 s for the server to take connections; none when no Xvfb could start. The
  // server also ends when the calling thread does, so call it from the test's own thread.
  static std::unique_ptr<PrivateXServer> start(int width, int height);
  // Xorg with a configuration of the test's own (the dummy video driver, whose outputs are
  // real RandR outputs with gamma ramps); as root only.
  static std::unique_ptr<PrivateXServer> startXorg(const std::string& configFile, const std::string& logFile);
  // Xorg with the dummy driver: DUMMY0 shows 1280×720, DUMMY1 to DUMMY15 are spare outputs.
  // None without root or the driver.
  static std::unique_ptr<PrivateXServer> startDummyXorg();
  ~PrivateXServer();
  PrivateXServer(const PrivateXServer&) = delete;
  PrivateXServer& operator=(const PrivateXServer&) = delete;

  // The display name for xcb_connect and the capturer (":150").
  const std::string& display() const { return display_; }

 private:
  // The server program and its arguments after the display number.
  static std::unique_ptr<PrivateXServer> startCommand(const std::vector<std::string>& command);
  PrivateXServer(pid_t pid, std::string display) : pid_(pid), display_(std::move(display)) {}

  pid_t pid_;
  std::string display_;
  std::filesystem::path folder_;  // the configuration and log of an Xorg
};

}  // namespace halvorn::testing
