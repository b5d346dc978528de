#include <gtest/gtest.h>

#include "HalvornHostKit/desktop/ComputerName.h"
#include "HalvornHostKit/server/BonjourAdvertiser.h"
#include "HalvornStream/base/Utf8.h"

namespace halvorn {
namespace {

TEST(ComputerName, PrefersThePrettyNameThenTheStaticOneThenMac) {
  struct Case {
    const char* machineInfo;
    const char* hostname;
    const char* expected;
  };
  const Case cases[] = {
      {"PRETTY_HOSTNAME=\"Ana's Desk\"\nCHASSIS=desktop\n", "desk\n", "Ana's Desk"},
      {"PRETTY_HOSTNAME='Büro \"oben\"'\n", "", "Büro \"oben\""},
      {"PRETTY_HOSTNAME=Plain\\ Words\n", "", "Plain Words"},
      {"PRETTY_HOSTNAME=\"first\"\nPRETTY_HOSTNAME=\"second\"\n", "", "second"},
      {"  PRETTY_HOSTNAME=\"  padded  \"  \n", "", "padded"},
      {"PRETTY_HOSTNAME=\"\"\n", "workstation\n", "workstation"},
      {"ICON_NAME=computer\n# PRETTY_HOSTNAME=commented\n", "# comment\n\n  laptop  \n", "laptop"},
      {"", "", "Computer"},
      {"PRETTY_HOSTNAME=   \n", " \n\n", "Computer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.machineInfo);
    EXPECT_EQ(ComputerName::choose(c.machineInfo, c.hostname), c.expected);
  }
  EXPECT_FALSE(ComputerName::current().empty());
}

TEST(BonjourAdvertiser, ServiceNamesFitTheLabelLimitOnCharacterBoundaries) {
  const std::string e = "\xC3\xA9";  // é, two bytes
  std::string longName;
  for (int i = 0; i < 40; ++i) longName += e;  // 80 bytes
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"Studio", "Studio"},
      {"", "Computer"},
      {"   ", "Computer"},
      {std::string(63, 'a'), std::string(63, 'a')},
      {std::string(70, 'a'), std::string(63, 'a')},
      // 63 bytes would end inside an é: the cut takes 31 of them.
      {longName, longName.substr(0, 62)},
      // A byte that is no UTF-8 is shown as U+FFFD, not passed to the network.
      {"Bad\xFF", "Bad\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(BonjourAdvertiser::serviceName(c.input), c.expected);
  }

  EXPECT_EQ(BonjourAdvertiser::alternativeName("Studio"), "Studio #2");
  EXPECT_EQ(BonjourAdvertiser::alternativeName("Studio #2"), "Studio #3");
  for (const std::string& full : {std::string(63, 'a'), longName.substr(0, 62)}) {
    std::string alternative = full;
    for (int n = 2; n <= 12; ++n) {
      alternative = BonjourAdvertiser::alternativeName(alternative);
      SCOPED_TRACE(alternative);
      EXPECT_LE(alternative.size(), BonjourAdvertiser::maximumNameBytes);
      EXPECT_TRUE(utf8::isValid(alternative));
      const std::string suffix = " #" + std::to_string(n);
      EXPECT_EQ(alternative.substr(alternative.size() - suffix.size()), suffix);
    }
  }
}

}  // namespace
}  // namespace halvorn
