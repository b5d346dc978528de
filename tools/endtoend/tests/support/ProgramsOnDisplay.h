#pragma once
// The host runner and the command-line client as a desktop test starts them: the runner on
// $DISPLAY with its state in a folder of the test's, approving pairing, unannounced; the client
// pairing without asking.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/ChildProcess.h"

namespace halvorn::testing {

struct RunningHost {
  std::unique_ptr<ChildProcess> process;
  std::uint16_t port = 0;  // 0 when the runner never said where it listens
};

RunningHost startHostRunner(const std::filesystem::path& stateDirectory);

// The client's arguments against `port` on loopback for a session of up to 60 s, then `extra`.
std::vector<std::string> clientArguments(std::uint16_t port, const std::filesystem::path& stateDirectory,
                                         const std::vector<std::string>& extra);

}  // namespace halvorn::testing
