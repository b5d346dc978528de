#include <gtest/gtest.h>
#include <xkbcommon/xkbcommon.h>

#include <memory>
#include <string>

#include "HalvornHostKit/input/KeyboardLayout.h"

namespace halvorn {
namespace {

// Tables built from the system's keyboard data, as an X server with that layout would hold it.
std::optional<KeyboardLayout> layoutFor(const char* layout, const char* variant, std::uint32_t group = 0,
                                        const std::set<std::uint8_t>& excluded = {}) {
  xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  const xkb_rule_names names{"evdev", "pc105", layout, variant, ""};
  xkb_keymap* keymap = xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
  auto built = KeyboardLayout::build(keymap, group, excluded);
  xkb_keymap_unref(keymap);
  xkb_context_unref(context);
  return built;
}

// evdev key codes of the keys named in the cases.
constexpr std::uint8_t key1 = 10, keyQ = 24, keyY = 29, keyA = 38, keyGrave = 49, keyZ = 52, keyV = 55,
                       keyPeriod = 60, keypad1 = 87;

struct Case {
  const char* layout;
  const char* variant;
  char32_t character;
  bool direct;  // the table's own entry, else `lookup`
  std::optional<KeyboardLayout::Key> expected;
};

class KeyboardLayoutCases : public ::testing::TestWithParam<Case> {};

TEST_P(KeyboardLayoutCases, MapsCharacterToKey) {
  const Case& c = GetParam();
  auto layout = layoutFor(c.layout, c.variant);
  ASSERT_TRUE(layout);
  std::optional<KeyboardLayout::Key> found;
  if (c.direct) {
    if (auto it = layout->keys.find(c.character); it != layout->keys.end()) found = it->second;
  } else {
    found = layout->lookup(c.character);
  }
  EXPECT_EQ(found, c.expected) << c.layout << " " << c.variant << " U+" << std::hex
                               << static_cast<std::uint32_t>(c.character);
}

INSTANTIATE_TEST_SUITE_P(Layouts, KeyboardLayoutCases,
                         ::testing::Values(
                             // US: unshifted before shifted, main keys before the keypad.
                             Case{"us", "", U'a', true, KeyboardLayout::Key{keyA, false}},
                             Case{"us", "", U'A', true, KeyboardLayout::Key{keyA, true}},
                             Case{"us", "", U'!', true, KeyboardLayout::Key{key1, true}},
                             Case{"us", "", U'1', true, KeyboardLayout::Key{key1, false}},
                             Case{"us", "", U'`', true, KeyboardLayout::Key{keyGrave, false}},
                             Case{"us", "", U'\u00e9', true, std::nullopt},
                             // German: Y and Z swap places; a shortcut's capital finds the unshifted key.
                             Case{"de", "", U'z', true, KeyboardLayout::Key{keyY, false}},
                             Case{"de", "", U'y', true, KeyboardLayout::Key{keyZ, false}},
                             Case{"de", "", U'Z', false, KeyboardLayout::Key{keyY, false}},
                             // The dead circumflex gives no entry; AltGr characters are not in the table.
                             Case{"de", "", U'^', true, std::nullopt},
                             Case{"de", "", U'@', true, std::nullopt},
                             // French: the digit row types digits only with Shift.
                             Case{"fr", "", U'1', true, KeyboardLayout::Key{key1, true}},
                             Case{"fr", "", U'&', true, KeyboardLayout::Key{key1, false}},
                             Case{"fr", "", U'1', false, KeyboardLayout::Key{key1, true}},
                             Case{"fr", "", U'a', true, KeyboardLayout::Key{keyQ, false}},
                             // Dvorak: "v" sits on the US period key.
                             Case{"us", "dvorak", U'v', false, KeyboardLayout::Key{keyPeriod, false}},
                             Case{"us", "dvorak", U'V', false, KeyboardLayout::Key{keyPeriod, false}}));

TEST(KeyboardLayout, LeavesOutKeypadAndExcludedCodes) {
  auto layout = layoutFor("us", "");
  ASSERT_TRUE(layout);
  for (const auto& [character, key] : layout->keys)
    EXPECT_NE(key.code, keypad1) << static_cast<int>(character);
  auto withoutA = layoutFor("us", "", 0, {keyA});
  ASSERT_TRUE(withoutA);
  EXPECT_FALSE(withoutA->keys.count(U'a'));
  EXPECT_EQ(withoutA->keys.at(U's').code, 39);
}

TEST(KeyboardLayout, SecondGroupOfATwoLayoutKeymap) {
  auto us = layoutFor("us,de", "", 0);
  auto de = layoutFor("us,de", "", 1);
  ASSERT_TRUE(us && de);
  EXPECT_EQ(us->keys.at(U'z').code, keyZ);
  EXPECT_EQ(de->keys.at(U'z').code, keyY);
  EXPECT_TRUE(de->keys.count(U'\u00fc'));
}

TEST(KeyboardLayout, SpareCodesAndTheUsFallback) {
  auto layout = layoutFor("us", "");
  ASSERT_TRUE(layout);
  EXPECT_FALSE(layout->spareCodes.empty());
  for (auto code : layout->spareCodes)
    for (const auto& [character, key] : layout->keys) EXPECT_NE(key.code, code);
  ASSERT_NE(KeyboardLayout::us(), nullptr);
  EXPECT_EQ(KeyboardLayout::us()->keys.at(U'v').code, keyV);
  // The special keys and modifiers are found by keysym.
  EXPECT_EQ(layout->keysymCodes.at(0xFFE1), 50);  // Shift_L
  EXPECT_EQ(layout->keysymCodes.at(0xFF0D), 36);  // Return
}

}  // namespace
}  // namespace halvorn
