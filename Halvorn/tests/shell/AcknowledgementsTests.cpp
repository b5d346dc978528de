// labels: x11
// The acknowledgements: the licence texts copied from Debian's copyright files at build time,
// and a window that still opens when a text is missing or an address is not one.

#include <gtest/gtest.h>

#include <QLabel>
#include <fstream>

#include "shell/Acknowledgements.h"
#include "support/AppTesting.h"

namespace halvorn {
namespace {

class AcknowledgementsTest : public testing::AppTest {};

TEST_F(AcknowledgementsTest, BuildCopiedTheLinkedLibrariesLicences) {
  const auto entries = app::acknowledgements(QString(HALVORN_ACKNOWLEDGEMENTS_DIR));
  ASSERT_GE(entries.size(), 3u);
  bool qt = false, openssl = false;
  for (const auto& entry : entries) {
    EXPECT_FALSE(entry.license.isEmpty()) << entry.name.toStdString();
    EXPECT_TRUE(entry.url.startsWith("https://")) << entry.name.toStdString();
    qt |= entry.name == "Qt 6";
    openssl |= entry.name == "OpenSSL";
  }
  EXPECT_TRUE(qt);
  EXPECT_TRUE(openssl);
  app::AcknowledgementsWindow window(entries);
  window.show();
  testing::saveScreenshot(window, "acknowledgements");
}

TEST_F(AcknowledgementsTest, MissingTextAndInvalidAddressStillOpen) {
  const auto folder = testing::scratchHome() / "acknowledgements";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "entries.tsv") << "Gone\thttps://example.org/gone\tgone.txt\n"
                                        << "Odd\tnot an address\todd.txt\n"
                                        << "Escape\thttps://example.org\t../outside.txt\n";
  std::ofstream(folder / "odd.txt") << "\xff\xfe not UTF-8";
  const auto entries = app::acknowledgements(QString::fromStdString(folder.string()));
  ASSERT_EQ(entries.size(), 3u);
  for (const auto& entry : entries) EXPECT_TRUE(entry.license.isEmpty()) << entry.name.toStdString();
  app::AcknowledgementsWindow window(entries);
  window.show();
  int links = 0, names = 0;
  for (auto* label : window.findChildren<QLabel*>()) {
    links += label->text().contains("<a href");
    names += label->text() == "Gone" || label->text() == "Odd";
  }
  EXPECT_EQ(names, 2);
  EXPECT_EQ(links, 2);
}

}  // namespace
}  // namespace halvorn
