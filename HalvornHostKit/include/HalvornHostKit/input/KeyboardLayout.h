#pragma once
// The reverse of a keyboard layout: which key, with or without Shift, types a character in
// the layout group in use. Built from an xkbcommon keymap; an immutable value once built.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

struct xkb_keymap;

namespace halvorn {

struct KeyboardLayout {
  struct Key {
    std::uint8_t code = 0;  // X keycode
    bool shift = false;     // the key must be pressed with Shift
    bool operator==(const Key&) const = default;
  };

  // The first key that types each character: unshifted before shifted, lower codes first.
  std::map<char32_t, Key> keys;
  // The first code whose unshifted symbol is each keysym (modifiers and special keys).
  std::map<std::uint32_t, std::uint8_t> keysymCodes;
  // Codes with no symbol in any group, lowest first: free for typing characters without a key.
  std::vector<std::uint8_t> spareCodes;
  // Spare codes this process gave a symbol of its own, with that symbol; set by whoever built
  // the table from a keymap holding them.
  std::map<std::uint8_t, std::uint32_t> remapped;

  // The table of `group` in `keymap`; codes in `excluded` contribute nothing (they are spare
  // codes this process remapped). None when no character comes out.
  static std::optional<KeyboardLayout> build(xkb_keymap* keymap, std::uint32_t group,
                                             const std::set<std::uint8_t>& excluded = {});
  // The US layout compiled from the system's keyboard data, for shortcuts whose letter the
  // current layout lacks; none when the data is missing. Built once, safe from any thread.
  static const KeyboardLayout* us();

  // For shortcuts and the paste key: the unshifted key of the lower-case form, else the key of
  // the character itself, else the key of its upper-case form.
  std::optional<Key> lookup(char32_t character) const;
};

}  // namespace halvorn
