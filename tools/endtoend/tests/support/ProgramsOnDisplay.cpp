#include "support/ProgramsOnDisplay.h"

namespace halvorn::testing {
namespace {
const std::string listeningPrefix = "Listening on UDP port ";
}

RunningHost startHostRunner(const std::filesystem::path& stateDirectory) {
  RunningHost host;
  host.process = std::make_unique<ChildProcess>(
      HALVORN_HOST_PROGRAM, std::vector<std::string>{"--port", "0", "--state-dir", stateDirectory.string(),
                                                     "--approve-pairing", "--no-announce"});
  if (const auto listening = host.process->waitForLineStartingWith(listeningPrefix))
    host.port = static_cast<std::uint16_t>(std::stoi(listening->substr(listeningPrefix.size())));
  return host;
}

std::vector<std::string> clientArguments(std::uint16_t port, const std::filesystem::path& stateDirectory,
                                         const std::vector<std::string>& extra) {
  std::vector<std::string> arguments{"127.0.0.1:" + std::to_string(port),
                                     "--state-dir",
                                     stateDirectory.string(),
                                     "--yes",
                                     "--seconds",
                                     "60"};
  arguments.insert(arguments.end(), extra.begin(), extra.end());
  return arguments;
}

}  // namespace halvorn::testing
