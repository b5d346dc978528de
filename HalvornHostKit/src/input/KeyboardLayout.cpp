#include "HalvornHostKit/input/KeyboardLayout.h"

#include <xkbcommon/xkbcommon.h>

#include <array>
#include <memory>

namespace halvorn {

namespace {

constexpr char32_t firstPrintable = 0x20;
constexpr char32_t deleteCharacter = 0x7F;
// Keypad keysyms type digits and operators too; the main keys are the ones wanted.
constexpr xkb_keysym_t firstKeypadKeysym = 0xFF80;
constexpr xkb_keysym_t lastKeypadKeysym = 0xFFBD;
constexpr std::size_t masksPerLevel = 16;
constexpr xkb_keycode_t largestCode = 255;

bool isKeypad(xkb_keysym_t keysym) { return keysym >= firstKeypadKeysym && keysym <= lastKeypadKeysym; }

// The level of the key reached with exactly `mask` held, if any.
std::optional<xkb_level_index_t> levelFor(xkb_keymap* keymap, xkb_keycode_t code, xkb_layout_index_t layout,
                                          xkb_mod_mask_t mask) {
  const xkb_level_index_t levels = xkb_keymap_num_levels_for_key(keymap, code, layout);
  for (xkb_level_index_t level = 0; level < levels; ++level) {
    std::array<xkb_mod_mask_t, masksPerLevel> masks{};
    const std::size_t count =
        xkb_keymap_key_get_mods_for_level(keymap, code, layout, level, masks.data(), masks.size());
    for (std::size_t i = 0; i < count; ++i)
      if (masks[i] == mask) return level;
  }
  return std::nullopt;
}

struct KeymapDeleter {
  void operator()(xkb_keymap* keymap) const { xkb_keymap_unref(keymap); }
};
struct ContextDeleter {
  void operator()(xkb_context* context) const { xkb_context_unref(context); }
};

std::optional<KeyboardLayout> buildUs() {
  std::unique_ptr<xkb_context, ContextDeleter> context(xkb_context_new(XKB_CONTEXT_NO_FLAGS));
  if (!context) return std::nullopt;
  const xkb_rule_names names{"evdev", "pc105", "us", "", ""};
  std::unique_ptr<xkb_keymap, KeymapDeleter> keymap(
      xkb_keymap_new_from_names(context.get(), &names, XKB_KEYMAP_COMPILE_NO_FLAGS));
  if (!keymap) return std::nullopt;
  return KeyboardLayout::build(keymap.get(), 0);
}

char32_t convertCase(char32_t character, bool upper) {
  const xkb_keysym_t keysym = xkb_utf32_to_keysym(character);
  if (keysym == XKB_KEY_NoSymbol) return character;
  const xkb_keysym_t converted = upper ? xkb_keysym_to_upper(keysym) : xkb_keysym_to_lower(keysym);
  const char32_t result = xkb_keysym_to_utf32(converted);
  return result == 0 ? character : result;
}

}  // namespace

std::optional<KeyboardLayout> KeyboardLayout::build(xkb_keymap* keymap, std::uint32_t group,
                                                    const std::set<std::uint8_t>& excluded) {
  if (!keymap) return std::nullopt;
  const xkb_mod_index_t shiftIndex = xkb_keymap_mod_get_index(keymap, XKB_MOD_NAME_SHIFT);
  const xkb_mod_mask_t shiftMask = shiftIndex == XKB_MOD_INVALID ? 0 : (1u << shiftIndex);
  const xkb_keycode_t first = xkb_keymap_min_keycode(keymap);
  const xkb_keycode_t last = std::min(xkb_keymap_max_keycode(keymap), largestCode);
  KeyboardLayout layout;
  for (const bool shifted : {false, true}) {
    if (shifted && shiftMask == 0) break;
    for (xkb_keycode_t code = first; code <= last; ++code) {
      const auto code8 = static_cast<std::uint8_t>(code);
      if (excluded.count(code8)) continue;
      const xkb_layout_index_t groups = xkb_keymap_num_layouts_for_key(keymap, code);
      if (groups == 0) {
        if (!shifted) layout.spareCodes.push_back(code8);
        continue;
      }
      // A group beyond the key's own wraps around, as the server does.
      const xkb_layout_index_t keyGroup = group % groups;
      const auto level = levelFor(keymap, code, keyGroup, shifted ? shiftMask : 0);
      if (!level) continue;
      const xkb_keysym_t* syms = nullptr;
      if (xkb_keymap_key_get_syms_by_level(keymap, code, keyGroup, *level, &syms) != 1) continue;
      if (!shifted) layout.keysymCodes.emplace(syms[0], code8);
      if (isKeypad(syms[0])) continue;
      const char32_t character = xkb_keysym_to_utf32(syms[0]);
      if (character < firstPrintable || character == deleteCharacter) continue;
      if (character >= 0xD800 && character <= 0xDFFF) continue;
      layout.keys.emplace(character, Key{code8, shifted});
    }
  }
  if (layout.keys.empty()) return std::nullopt;
  return layout;
}

const KeyboardLayout* KeyboardLayout::us() {
  static const std::optional<KeyboardLayout> layout = buildUs();
  return layout ? &*layout : nullptr;
}

std::optional<KeyboardLayout::Key> KeyboardLayout::lookup(char32_t character) const {
  if (auto lower = keys.find(convertCase(character, false)); lower != keys.end() && !lower->second.shift)
    return lower->second;
  if (auto exact = keys.find(character); exact != keys.end()) return exact->second;
  if (auto upper = keys.find(convertCase(character, true)); upper != keys.end()) return upper->second;
  return std::nullopt;
}

}  // namespace halvorn
