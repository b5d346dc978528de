#pragma once
// What the input injector posts through: fake key, button and motion events, the current
// keyboard layout, the monitors, and the remapping of spare key codes. The X server's XTEST
// in the application; a recording fake in tests and fuzzing.

#include <cstdint>
#include <memory>
#include <optional>

#include "HalvornHostKit/capture/CaptureDisplays.h"
#include "HalvornHostKit/input/KeyboardLayout.h"

namespace halvorn {

class InputPosting {
 public:
  virtual ~InputPosting() = default;
  // Whether events can be posted at all (an X11 session whose server has XTEST).
  virtual bool available() const = 0;
  virtual void key(std::uint8_t code, bool down) = 0;
  virtual void button(std::uint8_t button, bool down) = 0;
  // Root-window coordinates.
  virtual void motion(int x, int y) = 0;
  // The monitor of that id, else the whole screen; none when nothing is known.
  virtual std::optional<Monitor> monitor(std::uint32_t id) = 0;
  // The table of the layout group in use, rebuilt after the keyboard changed; none while the
  // layout is unknown. Codes remapped through `remap` are left out of it.
  virtual std::shared_ptr<const KeyboardLayout> layout() = 0;
  // Gives `code` the one symbol `keysym` at every level, or none again for NoSymbol (0).
  virtual void remap(std::uint8_t code, std::uint32_t keysym) = 0;
  // Sends what was posted.
  virtual void flush() = 0;
};

}  // namespace halvorn
