#pragma once
// Applies the device's input to the desktop through fake X events: pointer positions in
// captured pixels mapped onto the captured monitor, buttons and drags, wheel clicks for line
// and smooth scrolling, keys named by keysyms (special keys and modifiers by their own codes,
// characters through the current layout, the US layout for shortcuts, spare remapped codes for
// characters without a key), the paste chord and the release of everything held.
//
// Modifiers are real presses of the modifier keys. The X server repeats a held key by itself,
// so no repeat timer runs here: one source of repeats, with the XKB controls' delay and rate.
// X applications count double clicks from the timing of plain presses, so none are counted
// here either. Used on one queue (the host queue).

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "HalvornHostKit/input/InputInjecting.h"
#include "HalvornHostKit/input/InputPosting.h"

namespace halvorn {

class InputInjector final : public InputInjecting {
 public:
  // Characters without a key are typed through this many remapped spare codes, used in turn,
  // so that a burst of them does not remap a code that an application has not read yet.
  static constexpr std::size_t sparePoolSize = 8;
  // Smooth-scroll points per wheel click.
  static constexpr double pointsPerWheelClick = 10;

  // Held-modifier bits.
  static constexpr std::uint8_t shiftFlag = 0x01;
  static constexpr std::uint8_t controlFlag = 0x02;
  static constexpr std::uint8_t altFlag = 0x04;
  static constexpr std::uint8_t superFlag = 0x08;
  static constexpr std::uint8_t capsLockFlag = 0x10;

  explicit InputInjector(std::shared_ptr<InputPosting> posting);
  // Releases what is held and gives the remapped codes back their empty map.
  ~InputInjector() override;
  InputInjector(const InputInjector&) = delete;
  InputInjector& operator=(const InputInjector&) = delete;

  void apply(const InputEvent& event) override;
  // Every key still down (modifiers and character keys whose key-up never came), every held
  // button, and the spare codes' map. A Caps Lock state stays as it is.
  void releaseAll() override;
  // Control and the layout's "v" key, the Linux desktop's paste chord; held modifiers are
  // lifted around it.
  void pasteShortcut() override;
  bool isAllowed() const override { return posting_->available(); }
  void setCapturePixelSize(int width, int height) override;
  void setDisplayID(std::uint32_t displayID) override { displayID_ = displayID; }

  // Keys and buttons this injector holds down now.
  std::size_t keysDown() const { return pressed_.size(); }
  std::uint8_t buttonsDown() const { return buttons_; }
  std::uint8_t heldModifiers() const { return heldModifiers_; }

 private:
  struct SpareSlot {
    std::uint8_t code;
    std::uint32_t keysym;
    std::uint64_t lastUse;
  };

  void handleKey(std::uint32_t keysym, bool down);
  // Key-downs; key-ups need only the remembered code.
  void postSpecialKey(std::uint32_t keysym);
  void postCharacterKey(std::uint32_t keysym, char32_t character);
  void typeCharacter(char32_t character);
  void postPointer(const InputEvent::Pointer& pointer);
  void postWheel(int clicks, std::uint8_t positiveButton, std::uint8_t negativeButton);
  void postSmoothScroll(const InputEvent::SmoothScroll& scroll);
  void press(std::uint8_t code, bool down);
  void restoreSpareCodes();
  // Codes of the held modifier keys whose flag is in `flags`.
  std::vector<std::uint8_t> heldModifierCodes(std::uint8_t flags) const;
  std::optional<std::uint8_t> codeForKeysym(const KeyboardLayout* layout, std::uint32_t keysym) const;

  std::shared_ptr<InputPosting> posting_;
  std::uint8_t buttons_ = 0;
  std::optional<std::pair<int, int>> position_;
  std::uint8_t heldModifiers_ = 0;
  // The code each keysym's key-down went out with, until its key-up.
  std::map<std::uint32_t, std::uint8_t> downCodes_;
  // Every code held down, with how many keysyms hold it.
  std::map<std::uint8_t, int> pressed_;
  double captureWidth_ = 1;
  double captureHeight_ = 1;
  std::uint32_t displayID_ = 0;
  double scrollRemainderX_ = 0;
  double scrollRemainderY_ = 0;
  std::vector<SpareSlot> spares_;
  std::uint64_t spareUses_ = 0;
};

}  // namespace halvorn
