#include "HalvornHostKit/input/InputInjector.h"

#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace halvorn {

namespace {

// Keysyms posted through their own key code rather than as characters.
constexpr std::array<std::uint32_t, 39> specialKeys = {
    0xFF0D, 0xFF8D, 0xFF09, 0x0020, 0xFF08, 0xFF1B, 0xFFFF, 0xFF50, 0xFF57, 0xFF55, 0xFF56, 0xFF63, 0xFF51,
    0xFF53, 0xFF54, 0xFF52, 0xFFE1, 0xFFE2, 0xFFE3, 0xFFE4, 0xFFE9, 0xFFEA, 0xFFE7, 0xFFE8, 0xFFEB, 0xFFEC,
    0xFFE5, 0xFFBE, 0xFFBF, 0xFFC0, 0xFFC1, 0xFFC2, 0xFFC3, 0xFFC4, 0xFFC5, 0xFFC6, 0xFFC7, 0xFFC8, 0xFFC9};

constexpr std::uint32_t shiftL = 0xFFE1, shiftR = 0xFFE2, controlL = 0xFFE3, controlR = 0xFFE4;
constexpr std::uint32_t capsLock = 0xFFE5, metaL = 0xFFE7, metaR = 0xFFE8, altL = 0xFFE9, altR = 0xFFEA;
constexpr std::uint32_t superL = 0xFFEB, superR = 0xFFEC;
constexpr std::uint32_t unicodeKeysymBase = 0x1000000;
constexpr std::uint32_t largestLatin1 = 0xFF;
constexpr char32_t largestScalar = 0x10FFFF;

// X buttons: 1 left, 2 middle, 3 right; 4/5 wheel up/down, 6/7 wheel left/right.
constexpr std::uint8_t leftButton = 1, middleButton = 2, rightButton = 3;
constexpr std::uint8_t wheelUp = 4, wheelDown = 5, wheelLeft = 6, wheelRight = 7;

std::uint8_t modifierFlag(std::uint32_t keysym) {
  switch (keysym) {
    case shiftL:
    case shiftR:
      return InputInjector::shiftFlag;
    case controlL:
    case controlR:
      return InputInjector::controlFlag;
    case capsLock:
      return InputInjector::capsLockFlag;
    case metaL:
    case metaR:
    case superL:
    case superR:
      return InputInjector::superFlag;
    case altL:
    case altR:
      return InputInjector::altFlag;
    default:
      return 0;
  }
}

bool isSpecial(std::uint32_t keysym) {
  return std::find(specialKeys.begin(), specialKeys.end(), keysym) != specialKeys.end();
}

// The character a keysym stands for: Latin-1 below 256, Unicode above 0x1000000.
std::optional<char32_t> characterOf(std::uint32_t keysym) {
  if (keysym <= largestLatin1) return static_cast<char32_t>(keysym);
  if (keysym < unicodeKeysymBase) return std::nullopt;
  const char32_t scalar = keysym - unicodeKeysymBase;
  if (scalar > largestScalar || (scalar >= 0xD800 && scalar <= 0xDFFF)) return std::nullopt;
  return scalar;
}

}  // namespace

InputInjector::InputInjector(std::shared_ptr<InputPosting> posting) : posting_(std::move(posting)) {}

InputInjector::~InputInjector() { releaseAll(); }

void InputInjector::setCapturePixelSize(int width, int height) {
  captureWidth_ = std::max(width, 1);
  captureHeight_ = std::max(height, 1);
}

void InputInjector::apply(const InputEvent& event) {
  std::visit(
      [&](const auto& body) {
        using Body = std::decay_t<decltype(body)>;
        if constexpr (std::is_same_v<Body, InputEvent::Pointer>) {
          postPointer(body);
        } else if constexpr (std::is_same_v<Body, InputEvent::Scroll>) {
          postWheel(body.dy, wheelUp, wheelDown);
          postWheel(body.dx, wheelLeft, wheelRight);
        } else if constexpr (std::is_same_v<Body, InputEvent::Key>) {
          handleKey(body.keysym, body.down);
        } else if constexpr (std::is_same_v<Body, InputEvent::SmoothScroll>) {
          postSmoothScroll(body);
        }
        // A paste is the host server's: it writes the clipboard and calls `pasteShortcut`.
      },
      event.value);
  posting_->flush();
}

void InputInjector::press(std::uint8_t code, bool down) {
  if (down) {
    ++pressed_[code];
  } else {
    auto it = pressed_.find(code);
    if (it != pressed_.end() && --it->second <= 0) pressed_.erase(it);
  }
  posting_->key(code, down);
}

std::optional<std::uint8_t> InputInjector::codeForKeysym(const KeyboardLayout* layout,
                                                         std::uint32_t keysym) const {
  if (!layout) return std::nullopt;
  auto find = [&](std::uint32_t wanted) -> std::optional<std::uint8_t> {
    auto it = layout->keysymCodes.find(wanted);
    if (it == layout->keysymCodes.end()) return std::nullopt;
    return it->second;
  };
  if (auto code = find(keysym)) return code;
  // Meta is the Super key on Linux keyboards; a layout without a right-hand variant (AltGr in
  // its place, say) gets the left-hand key.
  switch (keysym) {
    case metaL:
      return find(superL);
    case metaR:
      if (auto code = find(superR)) return code;
      return find(superL);
    case superR:
      return find(superL);
    case altR:
      return find(altL);
    case controlR:
      return find(controlL);
    case shiftR:
      return find(shiftL);
    default:
      return std::nullopt;
  }
}

void InputInjector::handleKey(std::uint32_t keysym, bool down) {
  if (const std::uint8_t flag = modifierFlag(keysym)) {
    if (down) {
      heldModifiers_ |= flag;
    } else {
      heldModifiers_ &= static_cast<std::uint8_t>(~flag);
    }
  }
  // A key-up always goes out with the code of its key-down, whatever the layout is now; a
  // second key-down without a key-up between lets the first one go.
  if (auto it = downCodes_.find(keysym); it != downCodes_.end()) {
    const std::uint8_t code = it->second;
    downCodes_.erase(it);
    press(code, false);
  }
  if (!down) return;
  if (isSpecial(keysym)) {
    postSpecialKey(keysym);
  } else if (auto character = characterOf(keysym)) {
    postCharacterKey(keysym, *character);
  }
}

void InputInjector::postSpecialKey(std::uint32_t keysym) {
  const auto layout = posting_->layout();
  const auto code = codeForKeysym(layout.get(), keysym);
  if (!code) return;
  downCodes_[keysym] = *code;
  press(*code, true);
}

std::vector<std::uint8_t> InputInjector::heldModifierCodes(std::uint8_t flags) const {
  std::vector<std::uint8_t> codes;
  for (const auto& [keysym, code] : downCodes_)
    if (modifierFlag(keysym) & flags) codes.push_back(code);
  return codes;
}

void InputInjector::postCharacterKey(std::uint32_t keysym, char32_t character) {
  const auto layout = posting_->layout();
  constexpr std::uint8_t shortcutFlags = controlFlag | altFlag | superFlag;
  if (heldModifiers_ & shortcutFlags) {
    std::optional<KeyboardLayout::Key> key = layout ? layout->lookup(character) : std::nullopt;
    if (!key) {
      if (const KeyboardLayout* us = KeyboardLayout::us()) {
        const xkb_keysym_t lower = xkb_keysym_to_lower(xkb_utf32_to_keysym(character));
        if (auto it = us->keys.find(xkb_keysym_to_utf32(lower)); it != us->keys.end()) key = it->second;
      }
    }
    if (!key) {
      typeCharacter(character);
      return;
    }
    downCodes_[keysym] = key->code;
    press(key->code, true);
    return;
  }
  if (!layout) {
    typeCharacter(character);
    return;
  }
  auto entry = layout->keys.find(character);
  if (entry == layout->keys.end()) {
    typeCharacter(character);
    return;
  }
  const KeyboardLayout::Key key = entry->second;
  // The entry's own Shift state, whatever the device holds: Shift is lifted or pressed for the
  // key-down and put back at once.
  const std::vector<std::uint8_t> heldShifts = heldModifierCodes(shiftFlag);
  const bool shiftHeld = !heldShifts.empty();
  std::optional<std::uint8_t> addedShift;
  if (shiftHeld && !key.shift) {
    for (auto code : heldShifts) posting_->key(code, false);
  } else if (!shiftHeld && key.shift) {
    addedShift = codeForKeysym(layout.get(), shiftL);
    if (addedShift) posting_->key(*addedShift, true);
  }
  downCodes_[keysym] = key.code;
  press(key.code, true);
  if (shiftHeld && !key.shift) {
    for (auto code : heldShifts) posting_->key(code, true);
  } else if (addedShift) {
    posting_->key(*addedShift, false);
  }
}

void InputInjector::typeCharacter(char32_t character) {
  const xkb_keysym_t keysym = xkb_utf32_to_keysym(character);
  if (keysym == XKB_KEY_NoSymbol) return;
  const auto layout = posting_->layout();
  if (!layout) return;
  // A new keymap may have wiped a slot's symbol or given its code to a key of its own.
  std::erase_if(spares_, [&](const SpareSlot& s) {
    auto mapped = layout->remapped.find(s.code);
    const bool ours = mapped != layout->remapped.end() && mapped->second == s.keysym;
    const bool free =
        std::find(layout->spareCodes.begin(), layout->spareCodes.end(), s.code) != layout->spareCodes.end();
    return !ours && !free;
  });
  ++spareUses_;
  auto slot =
      std::find_if(spares_.begin(), spares_.end(), [&](const SpareSlot& s) { return s.keysym == keysym; });
  if (slot != spares_.end() && !layout->remapped.count(slot->code)) {
    posting_->remap(slot->code, keysym);
  } else if (slot == spares_.end()) {
    if (spares_.size() < sparePoolSize) {
      for (auto code : layout->spareCodes) {
        const bool taken =
            std::any_of(spares_.begin(), spares_.end(), [&](const SpareSlot& s) { return s.code == code; });
        if (!taken) {
          spares_.push_back(SpareSlot{code, 0, 0});
          slot = spares_.end() - 1;
          break;
        }
      }
    }
    if (slot == spares_.end()) {
      // Every slot in use: the one used longest ago is remapped.
      slot = std::min_element(spares_.begin(), spares_.end(),
                              [](const SpareSlot& a, const SpareSlot& b) { return a.lastUse < b.lastUse; });
      if (slot == spares_.end()) return;
    }
    slot->keysym = keysym;
    posting_->remap(slot->code, keysym);
  }
  slot->lastUse = spareUses_;
  posting_->key(slot->code, true);
  posting_->key(slot->code, false);
}

void InputInjector::restoreSpareCodes() {
  for (const auto& slot : spares_) posting_->remap(slot.code, 0);
  spares_.clear();
}

void InputInjector::postPointer(const InputEvent::Pointer& pointer) {
  const auto bounds = posting_->monitor(displayID_);
  const double left = bounds ? bounds->x : 0;
  const double top = bounds ? bounds->y : 0;
  const double width = bounds ? bounds->width : captureWidth_;
  const double height = bounds ? bounds->height : captureHeight_;
  const double sx = captureWidth_ / std::max(1.0, width);
  const double sy = captureHeight_ / std::max(1.0, height);
  const int x =
      static_cast<int>(std::clamp(std::floor(left + pointer.x / sx), left, left + std::max(width - 1, 0.0)));
  const int y =
      static_cast<int>(std::clamp(std::floor(top + pointer.y / sy), top, top + std::max(height - 1, 0.0)));
  // The server presses buttons where the pointer is, so the move always goes first.
  if (position_ != std::make_pair(x, y)) {
    position_ = std::make_pair(x, y);
    posting_->motion(x, y);
  }
  const std::uint8_t changed = buttons_ ^ pointer.buttons;
  constexpr std::array<std::pair<std::uint8_t, std::uint8_t>, 3> order = {
      {{InputEvent::primaryButton, leftButton},
       {InputEvent::secondaryButton, rightButton},
       {InputEvent::middleButton, middleButton}}};
  for (const auto& [mask, button] : order) {
    if (changed & mask) posting_->button(button, (pointer.buttons & mask) != 0);
  }
  buttons_ =
      pointer.buttons & (InputEvent::primaryButton | InputEvent::secondaryButton | InputEvent::middleButton);
}

void InputInjector::postWheel(int clicks, std::uint8_t positiveButton, std::uint8_t negativeButton) {
  const std::uint8_t button = clicks > 0 ? positiveButton : negativeButton;
  for (int i = std::abs(clicks); i > 0; --i) {
    posting_->button(button, true);
    posting_->button(button, false);
  }
}

void InputInjector::postSmoothScroll(const InputEvent::SmoothScroll& scroll) {
  using Phase = InputEvent::ScrollPhase;
  if (scroll.phase == Phase::began || scroll.phase == Phase::momentumBegan) {
    scrollRemainderX_ = 0;
    scrollRemainderY_ = 0;
  }
  const auto bounds = posting_->monitor(displayID_);
  const double displayHeight = bounds ? bounds->height : 0;
  const double ratio = std::max(displayHeight > 1 ? captureHeight_ / displayHeight : captureHeight_, 1.0);
  scrollRemainderY_ += scroll.dy / ratio;
  scrollRemainderX_ += scroll.dx / ratio;
  const double clicksY = std::trunc(scrollRemainderY_ / pointsPerWheelClick);
  const double clicksX = std::trunc(scrollRemainderX_ / pointsPerWheelClick);
  scrollRemainderY_ -= clicksY * pointsPerWheelClick;
  scrollRemainderX_ -= clicksX * pointsPerWheelClick;
  postWheel(static_cast<int>(clicksY), wheelUp, wheelDown);
  postWheel(static_cast<int>(clicksX), wheelLeft, wheelRight);
  // What a gesture leaves over never reaches the next one.
  if (scroll.phase == Phase::ended || scroll.phase == Phase::momentumEnded) {
    scrollRemainderX_ = 0;
    scrollRemainderY_ = 0;
  }
}

void InputInjector::pasteShortcut() {
  const auto layout = posting_->layout();
  std::optional<std::uint8_t> vCode;
  if (layout) {
    if (auto key = layout->lookup(U'v')) vCode = key->code;
  }
  if (!vCode) {
    if (const KeyboardLayout* us = KeyboardLayout::us()) {
      if (auto it = us->keys.find(U'v'); it != us->keys.end()) vCode = it->second.code;
    }
  }
  const auto control = codeForKeysym(layout.get(), controlL);
  if (!vCode || !control) return;
  const std::vector<std::uint8_t> lifted = heldModifierCodes(shiftFlag | altFlag | superFlag);
  const bool controlHeld = !heldModifierCodes(controlFlag).empty();
  for (auto code : lifted) posting_->key(code, false);
  if (!controlHeld) posting_->key(*control, true);
  posting_->key(*vCode, true);
  posting_->key(*vCode, false);
  if (!controlHeld) posting_->key(*control, false);
  for (auto code : lifted) posting_->key(code, true);
  posting_->flush();
}

void InputInjector::releaseAll() {
  // Character keys first, then the buttons, then the modifiers, as a person would let go.
  std::vector<std::uint32_t> modifiers;
  for (auto it = downCodes_.begin(); it != downCodes_.end();) {
    if (modifierFlag(it->first)) {
      modifiers.push_back(it->first);
      ++it;
      continue;
    }
    press(it->second, false);
    it = downCodes_.erase(it);
  }
  // Released where the pointer is.
  if (buttons_ & InputEvent::primaryButton) posting_->button(leftButton, false);
  if (buttons_ & InputEvent::secondaryButton) posting_->button(rightButton, false);
  if (buttons_ & InputEvent::middleButton) posting_->button(middleButton, false);
  buttons_ = 0;
  for (auto keysym : modifiers) {
    press(downCodes_[keysym], false);
    downCodes_.erase(keysym);
  }
  // A code held by more key-downs than key-ups is let go as well.
  for (auto& [code, count] : pressed_) posting_->key(code, false);
  pressed_.clear();
  heldModifiers_ &= capsLockFlag;
  restoreSpareCodes();
  posting_->flush();
}

}  // namespace halvorn
