#include "HalvornStream/base/UserDirectories.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace halvorn {
namespace {

constexpr const char* appFolder = "halvorn";

std::filesystem::path homeDirectory() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir) {
    return found->pw_dir;
  }
  return "/";
}

// The XDG rules ignore a variable that is empty or holds a relative path.
std::filesystem::path baseDirectory(const char* variable, const char* fallbackUnderHome) {
  if (const char* value = std::getenv(variable); value && *value == '/') return value;
  return homeDirectory() / fallbackUnderHome;
}

// A value of user-dirs.dirs: "$HOME/rest" or "/absolute", in double quotes; nothing else counts.
std::optional<std::filesystem::path> userDirsValue(const std::string& line, const std::string& key) {
  const std::string prefix = key + "=\"";
  if (line.rfind(prefix, 0) != 0 || line.size() < prefix.size() + 1 || line.back() != '"')
    return std::nullopt;
  std::string value = line.substr(prefix.size(), line.size() - prefix.size() - 1);
  if (value.rfind("$HOME", 0) == 0) {
    const std::string rest = value.substr(5);
    if (!rest.empty() && rest.front() != '/') return std::nullopt;
    return rest.size() <= 1 ? homeDirectory() : homeDirectory() / rest.substr(1);
  }
  if (value.empty() || value.front() != '/') return std::nullopt;
  return std::filesystem::path(value);
}

}  // namespace

std::filesystem::path cacheDirectory() { return baseDirectory("XDG_CACHE_HOME", ".cache") / appFolder; }

std::filesystem::path downloadsDirectory() {
  if (const char* value = std::getenv("XDG_DOWNLOAD_DIR"); value && *value == '/') return value;
  std::ifstream dirs(baseDirectory("XDG_CONFIG_HOME", ".config") / "user-dirs.dirs");
  std::string line;
  while (std::getline(dirs, line)) {
    if (auto found = userDirsValue(line, "XDG_DOWNLOAD_DIR")) return *found;
  }
  return homeDirectory() / "Downloads";
}

std::filesystem::path dataDirectory() { return baseDirectory("XDG_DATA_HOME", ".local/share") / appFolder; }

std::filesystem::path configDirectory() { return baseDirectory("XDG_CONFIG_HOME", ".config") / appFolder; }

}  // namespace halvorn
