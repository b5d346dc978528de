#include "HalvornStream/base/UserDirectories.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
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

}  // namespace

std::filesystem::path dataDirectory() { return baseDirectory("XDG_DATA_HOME", ".local/share") / appFolder; }

std::filesystem::path configDirectory() { return baseDirectory("XDG_CONFIG_HOME", ".config") / appFolder; }

}  // namespace halvorn
