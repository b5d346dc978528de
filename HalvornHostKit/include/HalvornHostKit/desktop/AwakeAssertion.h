#pragma once
// Keeps the display awake while a client streams.

namespace halvorn {

class AwakeAssertion {
 public:
  virtual ~AwakeAssertion() = default;
  // Takes (true) or releases (false) the assertion; repeating the current state does nothing.
  virtual void setHeld(bool held) = 0;
};

}  // namespace halvorn
