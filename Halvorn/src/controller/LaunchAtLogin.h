#pragma once
// Start at login through the desktop's autostart folder: one desktop file that names this
// program, written atomically, removed to turn it off.

#include <filesystem>
#include <string>

namespace halvorn::app {

struct LaunchAtLogin {
  // $XDG_CONFIG_HOME/autostart/halvorn.desktop (~/.config when unset or relative).
  static std::filesystem::path defaultFile();
  // The file's text for a command line of one program path (quoted as the Exec key needs).
  static std::string desktopEntry(const std::string& program);
  static bool isEnabled(const std::filesystem::path& file);
  // False with `error` set when the file could not be written or removed.
  static bool set(const std::filesystem::path& file, const std::string& program, bool on, std::string& error);
};

}  // namespace halvorn::app
