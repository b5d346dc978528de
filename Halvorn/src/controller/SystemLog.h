#pragma once
// The host's log lines in the system log, each with the program's prefix; the line is an
// argument of the format, never the format itself, so a device name cannot inject directives.

#include <string>

namespace halvorn::app {

struct SystemLog {
  // Any thread.
  static void write(const std::string& line);
};

}  // namespace halvorn::app
