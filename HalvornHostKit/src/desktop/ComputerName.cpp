#include "HalvornHostKit/desktop/ComputerName.h"

#include <fstream>
#include <sstream>

namespace halvorn {

namespace {

constexpr std::string_view blanks = " \t\r\n";

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

// One shell-style value: quoted parts joined, backslash escapes in double quotes and outside.
std::string unquoted(std::string_view value) {
  std::string result;
  char quote = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (quote == '\'') {
      if (c == '\'') {
        quote = 0;
      } else {
        result += c;
      }
    } else if (c == '\\' && i + 1 < value.size()) {
      result += value[++i];
    } else if (quote == '"' && c == '"') {
      quote = 0;
    } else if (quote == 0 && (c == '"' || c == '\'')) {
      quote = c;
    } else if (quote == 0 && c == '#') {
      break;
    } else {
      result += c;
    }
  }
  return result;
}

std::string readFile(const char* path) {
  std::ifstream file(path);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace

std::optional<std::string> ComputerName::prettyHostname(std::string_view machineInfo) {
  constexpr std::string_view key = "PRETTY_HOSTNAME=";
  std::optional<std::string> found;
  std::istringstream lines{std::string(machineInfo)};
  for (std::string line; std::getline(lines, line);) {
    const std::string_view entry = trimmed(line);
    if (entry.substr(0, key.size()) != key) continue;
    // A later assignment wins, as when the file is sourced.
    found = std::string(trimmed(unquoted(entry.substr(key.size()))));
  }
  if (!found || found->empty()) return std::nullopt;
  return found;
}

std::optional<std::string> ComputerName::staticHostname(std::string_view hostnameFile) {
  std::istringstream lines{std::string(hostnameFile)};
  for (std::string line; std::getline(lines, line);) {
    const std::string_view name = trimmed(line);
    if (name.empty() || name.front() == '#') continue;
    return std::string(name);
  }
  return std::nullopt;
}

std::string ComputerName::choose(std::string_view machineInfo, std::string_view hostnameFile) {
  if (auto pretty = prettyHostname(machineInfo)) return *pretty;
  if (auto name = staticHostname(hostnameFile)) return *name;
  return std::string(fallback);
}

std::string ComputerName::current() {
  return choose(readFile("/etc/machine-info"), readFile("/etc/hostname"));
}

}  // namespace halvorn
