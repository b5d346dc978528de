// Input events as the wire carries them, interleaved with layout switches, paste chords,
// capture sizes and releases, applied by the injector to a fake X connection. Besides
// surviving: no more keys are down than there are key codes, the spare codes in use stay
// within the pool, and after `releaseAll` no key or button is down and no code stays remapped.
#include <xkbcommon/xkbcommon.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>

#include "HalvornHostKit/input/InputInjector.h"
#include "HalvornStream/base/ByteReader.h"

namespace {

using namespace halvorn;

std::shared_ptr<const KeyboardLayout> compiled(const char* layout, const char* variant) {
  xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  const xkb_rule_names names{"evdev", "pc105", layout, variant, ""};
  xkb_keymap* keymap = xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
  auto built = KeyboardLayout::build(keymap, 0);
  xkb_keymap_unref(keymap);
  xkb_context_unref(context);
  return built ? std::make_shared<const KeyboardLayout>(std::move(*built)) : nullptr;
}

const std::array<std::shared_ptr<const KeyboardLayout>, 4>& layouts() {
  static const std::array<std::shared_ptr<const KeyboardLayout>, 4> all = {
      compiled("us", ""), compiled("de", ""), compiled("fr", ""), compiled("us", "dvorak")};
  return all;
}

// What an X server would hold: keys and buttons down, and the spare codes given symbols.
class FakeX final : public InputPosting {
 public:
  bool available() const override { return true; }
  void key(std::uint8_t code, bool down) override {
    if (down) {
      keys.insert(code);
    } else {
      keys.erase(code);
    }
  }
  void button(std::uint8_t button, bool down) override {
    if (button < 1 || button > 7) std::abort();
    if (down) {
      buttons.insert(button);
    } else {
      buttons.erase(button);
    }
  }
  void motion(int, int) override {}
  std::optional<Monitor> monitor(std::uint32_t id) override {
    if (id % 3 == 0) return std::nullopt;
    return Monitor{id, "", static_cast<int>(id % 2000) - 1000, 0, static_cast<int>(id % 4000), 1080, false};
  }
  std::shared_ptr<const KeyboardLayout> layout() override {
    if (!base) return nullptr;
    if (!current || currentBase != base) {
      auto made = std::make_shared<KeyboardLayout>(*base);
      std::erase_if(made->spareCodes, [&](std::uint8_t code) { return remapped.count(code) > 0; });
      made->remapped = remapped;
      current = std::move(made);
      currentBase = base;
    }
    return current;
  }
  void remap(std::uint8_t code, std::uint32_t keysym) override {
    current.reset();
    if (keysym == 0) {
      remapped.erase(code);
    } else {
      if (std::find(base->spareCodes.begin(), base->spareCodes.end(), code) == base->spareCodes.end())
        std::abort();
      remapped[code] = keysym;
    }
  }
  void flush() override {}

  std::shared_ptr<const KeyboardLayout> base = layouts()[0];
  // The table as the server would hand it out, made again after a remap or a layout switch.
  std::shared_ptr<const KeyboardLayout> current;
  std::shared_ptr<const KeyboardLayout> currentBase;
  std::set<std::uint8_t> keys;
  std::set<std::uint8_t> buttons;
  std::map<std::uint8_t, std::uint32_t> remapped;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto x = std::make_shared<FakeX>();
  {
    InputInjector injector(x);
    ByteReader reader(ByteView(data, size));
    while (auto op = reader.u8()) {
      switch (*op % 8) {
        case 0:
          x->base = layouts()[(*op / 8) % layouts().size()];
          break;
        case 1:
          injector.releaseAll();
          if (!x->keys.empty() || !x->buttons.empty() || !x->remapped.empty() || injector.keysDown() != 0)
            std::abort();
          break;
        case 2:
          injector.pasteShortcut();
          break;
        case 3: {
          const auto width = reader.u16(), height = reader.u16();
          injector.setCapturePixelSize(width.value_or(0), height.value_or(0));
          injector.setDisplayID(reader.u32().value_or(0));
          break;
        }
        default:
          if (auto event = readInputEvent(reader)) injector.apply(*event);
          break;
      }
      if (x->keys.size() > 256 || injector.keysDown() > 256) std::abort();
      if (x->remapped.size() > InputInjector::sparePoolSize) std::abort();
    }
  }
  // The injector let everything go as it went.
  if (!x->keys.empty() || !x->buttons.empty() || !x->remapped.empty()) std::abort();
  return 0;
}
