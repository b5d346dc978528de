#include "controller/LaunchAtLogin.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "HalvornStream/base/AtomicFile.h"

namespace halvorn::app {

namespace {

// The Exec key's rules: an argument with reserved characters is double-quoted, and inside the
// quotes '"', '`', '$' and '\' take a backslash; the key's string value then doubles each
// backslash again.
std::string execArgument(const std::string& argument) {
  const bool plain = !argument.empty() && argument.find_first_not_of(
                                              "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                              "0123456789/._-+,:@") == std::string::npos;
  if (plain) return argument;
  std::string quoted = "\"";
  for (const char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string escaped;
  for (const char c : quoted) {
    if (c == '\\') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

}  // namespace

std::filesystem::path LaunchAtLogin::defaultFile() {
  std::filesystem::path base;
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config && config[0] == '/') {
    base = config;
  } else {
    const char* home = std::getenv("HOME");
    base = std::filesystem::path(home ? home : "/") / ".config";
  }
  return base / "autostart" / "halvorn.desktop";
}

std::string LaunchAtLogin::desktopEntry(const std::string& program) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Halvorn\n"
         "Comment=Share this computer's screen with a paired tablet or phone\n"
         "Exec=" +
         execArgument(program) +
         "\n"
         "Icon=video-display\n"
         "Terminal=false\n"
         "Categories=Network;RemoteAccess;\n"
         "X-GNOME-Autostart-enabled=true\n";
}

bool LaunchAtLogin::isEnabled(const std::filesystem::path& file) {
  std::error_code error;
  return std::filesystem::is_regular_file(file, error);
}

bool LaunchAtLogin::set(const std::filesystem::path& file, const std::string& program, bool on,
                        std::string& error) {
  std::error_code code;
  if (!on) {
    std::filesystem::remove(file, code);
    if (code) error = code.message();
    return !code;
  }
  std::filesystem::create_directories(file.parent_path(), code);
  if (code) {
    error = code.message();
    return false;
  }
  const std::string text = desktopEntry(program);
  if (!files::writeFileAtomically(
          file, ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), 0644)) {
    error = std::strerror(errno ? errno : EIO);
    return false;
  }
  return true;
}

}  // namespace halvorn::app
