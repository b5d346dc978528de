#pragma once
// The X screen's displays as RandR describes them: each monitor (the display id is its name
// atom, as the capture uses) with its outputs. The choice of a physical display is a function
// of the list, so that any layout can be checked.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvorn {

struct DisplayEntry {
  std::uint32_t id = 0;
  std::string name;
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool primary = false;
  std::vector<std::string> outputs;  // the RandR outputs the monitor shows
};

// True for a laptop's own panel, by the output names the kernel drivers give it.
bool isBuiltInOutput(std::string_view output);
// True for a display this host made, known by its name.
bool isOwnVirtualDisplay(const DisplayEntry& display);

// A physical display other than `excluding` and not one of ours: the built-in one, else the
// first; the main display (primary, else first) when none is left, 0 for an empty list.
std::uint32_t choosePhysicalMain(const std::vector<DisplayEntry>& displays, std::uint32_t excluding);

// The active monitors of an X display (an empty name means $DISPLAY) with their output
// names, in the server's order; empty when RandR 1.5 is missing or the server cannot be reached.
std::vector<DisplayEntry> readDisplays(const std::string& xDisplay = {});

}  // namespace halvorn
