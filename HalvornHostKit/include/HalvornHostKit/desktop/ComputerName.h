#pragma once
// The computer's name as the user set it: the pretty host name, else the static host name,
// else "Computer". The readers take the files' text, so fixtures test them.

#include <optional>
#include <string>
#include <string_view>

namespace halvorn {

struct ComputerName {
  // The name used when the machine has none.
  static constexpr std::string_view fallback = "Computer";

  // PRETTY_HOSTNAME of /etc/machine-info text (shell-style quoting); none when absent or blank.
  static std::optional<std::string> prettyHostname(std::string_view machineInfo);
  // The first name line of /etc/hostname text; none when there is none.
  static std::optional<std::string> staticHostname(std::string_view hostnameFile);
  // The pretty name, else the static one, else the fallback.
  static std::string choose(std::string_view machineInfo, std::string_view hostnameFile);
  // `choose` over this machine's files.
  static std::string current();
};

}  // namespace halvorn
