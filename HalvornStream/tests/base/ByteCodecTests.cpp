#include <gtest/gtest.h>

#include "HalvornStream/base/ByteReader.h"
#include "HalvornStream/base/ByteWriter.h"
#include "HalvornStream/base/Utf8.h"

namespace halvorn {
namespace {

TEST(ByteCodec, WritesBigEndianAndReadsBack) {
  ByteWriter w;
  w.u8(0x01).u16(0x0203).u32(0x04050607).u64(0x08090A0B0C0D0E0FULL).i16(-2).f64(1.5).boolean(true);
  const Bytes expected = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D,
                          0x0E, 0x0F, 0xFF, 0xFE, 0x3F, 0xF8, 0,    0,    0,    0,    0,    0,    0x01};
  ASSERT_EQ(w.data(), expected);
  ByteReader r(w.data());
  EXPECT_EQ(r.u8(), 0x01);
  EXPECT_EQ(r.u16(), 0x0203);
  EXPECT_EQ(r.u32(), 0x04050607u);
  EXPECT_EQ(r.u64(), 0x08090A0B0C0D0E0FULL);
  EXPECT_EQ(r.i16(), -2);
  EXPECT_EQ(r.f64(), 1.5);
  EXPECT_EQ(r.boolean(), true);
  EXPECT_TRUE(r.atEnd());
}

TEST(ByteCodec, AShortReadYieldsNothingAndConsumesNothing) {
  const Bytes three = {1, 2, 3};
  ByteReader r(three);
  EXPECT_FALSE(r.u32());
  EXPECT_EQ(r.remaining(), 3u);
  EXPECT_FALSE(r.view(4));
  EXPECT_FALSE(r.skip(4));
  EXPECT_EQ(r.u16(), 0x0102);
  EXPECT_EQ(r.rest().size(), 1u);
  EXPECT_TRUE(r.rest().empty());
}

TEST(Utf8, CutsAndDecodes) {
  struct Case {
    std::string input;
    std::string decoded;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"cut\xC3", "cut\xEF\xBF\xBD"},                            // a character cut short
      {"\xE2\x82", "\xEF\xBF\xBD"},                              // one maximal subpart, one U+FFFD
      {"\xFF\xFE", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // two invalid bytes
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate is not UTF-8
      {"\xF0\x9F\x98\x80!", "\xF0\x9F\x98\x80!"},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8::decodeLossy(c.input), c.decoded) << c.input;

  const std::string name = std::string(63, 'a') + "\xC3\xA9";
  EXPECT_EQ(utf8::prefixBytes(name, 64).size(), 64u);
  EXPECT_EQ(utf8::decodeLossy(utf8::prefixBytes(name, 64)), std::string(63, 'a') + "\xEF\xBF\xBD");
  EXPECT_EQ(utf8::cutAtCharacter(name, 64), std::string(63, 'a'));
  EXPECT_EQ(utf8::cutAtCharacter("abc", 64), "abc");
}

}  // namespace
// Names from the network are shown without what could reorder, hide or break the text
// around them, and never longer than 64 bytes.
TEST(Utf8, ShownNamesLoseControlFormatAndSeparatorCharacters) {
  struct Case {
    const char* what;
    std::string name;
    std::string shown;
  };
  const Case cases[] = {
      {"plain", "Anna’s iPad", "Anna’s iPad"},
      {"right-to-left override", "Eviltxt\u202E.exe", "Eviltxt.exe"},
      {"isolates and marks", "\u2066a\u2069\u200E\u200Fb\u061C", "ab"},
      {"zero widths and soft hyphen", "a\u200B\u200C\u200D\u2060\uFEFF\u00ADb", "ab"},
      {"line and paragraph separators", "one\u2028two\u2029three", "onetwothree"},
      {"C0, DEL and C1",
       "a\x1b[2J\x07\x7f\xC2\x9B"
       "b",
       "a[2Jb"},
      {"tags", "flag\U000E0067\U000E0062\U000E007F", "flag"},
      {"invalid bytes shown replaced",
       "a\xFF"
       "b",
       "a\uFFFDb"},
      {"other letters and emoji stay", "日本\U0001F600", "日本\U0001F600"},
      {"cut at 64 bytes", std::string(70, 'x'), std::string(64, 'x')},
      {"cut before a character that does not fit", std::string(62, 'x') + "é€", std::string(62, 'x') + "é"},
      {"stripped ones do not count", std::string(10, '\x01') + std::string(64, 'y'), std::string(64, 'y')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8::shownName(c.name), c.shown) << c.what;
    EXPECT_LE(utf8::shownName(c.name).size(), utf8::shownNameBytes) << c.what;
  }
}

}  // namespace halvorn
