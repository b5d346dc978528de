// labels: avahi;threaded
#include <gtest/gtest.h>

#include "HalvornHostKit/server/BonjourAdvertiser.h"
#include "HalvornStream/base/SerialQueue.h"
#include "HalvornStream/base/Utf8.h"
#include "HalvornStream/net/UdpListener.h"
#include "HalvornStream/wire/StreamProtocol.h"
#include "support/ServiceBrowser.h"

namespace halvorn {
namespace {

using testsupport::ServiceBrowser;
using testsupport::uniqueServiceName;
using testsupport::waitUntil;

class BonjourAdvertiserTest : public ::testing::Test {
 protected:
  const std::string type{StreamProtocol::bonjourType};
  ServiceBrowser browser{type};

  std::string why(const BonjourAdvertiser& advertiser) const {
    return advertiser.diagnostics() + "\n" + browser.diagnostics();
  }
  void expectAdvertised(const BonjourAdvertiser& advertiser, const std::string& name, std::uint16_t port) {
    ASSERT_TRUE(waitUntil([&] { return advertiser.state() == BonjourAdvertiser::State::registered; }))
        << why(advertiser);
    EXPECT_EQ(advertiser.name(), name) << why(advertiser);
    EXPECT_TRUE(waitUntil([&] { return browser.seesOnPort(name, port); })) << why(advertiser);
  }
};

TEST_F(BonjourAdvertiserTest, SeenOnTheListeningPortWhileAdvertisingAndGoneAfterStop) {
  SerialQueue queue("halvorn.test.bonjour");
  UdpListener listener(0, queue);
  const std::string name = uniqueServiceName("Halvorn Test");
  BonjourAdvertiser advertiser(name, listener.port(), type);
  ASSERT_TRUE(advertiser.start()) << why(advertiser);
  expectAdvertised(advertiser, name, listener.port());

  advertiser.stop();
  EXPECT_EQ(advertiser.state(), BonjourAdvertiser::State::stopped);
  EXPECT_TRUE(waitUntil([&] { return !browser.sees(name); })) << why(advertiser);
}

TEST_F(BonjourAdvertiserTest, ATakenNameMovesToTheNextAlternative) {
  const std::string name = uniqueServiceName("Halvorn Twin");
  BonjourAdvertiser first(name, 40001, type);
  ASSERT_TRUE(first.start());
  expectAdvertised(first, name, 40001);

  BonjourAdvertiser second(name, 40002, type);
  ASSERT_TRUE(second.start());
  expectAdvertised(second, name + " #2", 40002);
  // The first keeps its name.
  EXPECT_EQ(first.name(), name);
  EXPECT_TRUE(browser.seesOnPort(name, 40001)) << why(first);
}

TEST_F(BonjourAdvertiserTest, ALongNameIsCutOnACharacterBoundary) {
  // An even-length start and two-byte characters after it: 63 bytes would end inside one.
  std::string name = uniqueServiceName("Halvorn") + " ";
  if (name.size() % 2 != 0) name += "x";
  while (name.size() < 80) name += "\xC3\xA9";
  const std::string expected = name.substr(0, 62);
  ASSERT_TRUE(utf8::isValid(expected));
  BonjourAdvertiser advertiser(name, 40003, type);
  ASSERT_TRUE(advertiser.start());
  expectAdvertised(advertiser, expected, 40003);
}

}  // namespace
}  // namespace halvorn
