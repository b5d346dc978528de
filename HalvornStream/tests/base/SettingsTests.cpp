#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "HalvornStream/base/Settings.h"
#include "support/TempDirectory.h"

namespace halvorn {
namespace {

std::string fileText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeText(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << text;
}

class SettingsTest : public ::testing::Test {
 protected:
  testing::TempDirectory temp;
  std::filesystem::path file = temp / "config" / "halvorn" / "settings.json";
  Settings settings{file};
};

TEST_F(SettingsTest, EveryTypeRoundTripsThroughTheFile) {
  EXPECT_FALSE(settings.boolean("sharingEnabled"));
  ASSERT_TRUE(settings.setBoolean("sharingEnabled", false));
  ASSERT_TRUE(settings.setBoolean("reachableFromInternet", true));
  ASSERT_TRUE(settings.setReal("restartedAt", 1766120000.25));
  ASSERT_TRUE(settings.setInteger("count", -7));
  ASSERT_TRUE(settings.setString("name", "Büro"));
  ASSERT_TRUE(settings.setBytes("HalvornSpeakerMuteSaved", toBytes("{\"muted\":true}\x00\xFF")));
  ASSERT_TRUE(settings.setStringList("rendezvousEntries", {"a", "b"}));
  ASSERT_TRUE(settings.setStringList("emptyList", {}));

  Settings reloaded(file);
  EXPECT_EQ(reloaded.boolean("sharingEnabled"), false);
  EXPECT_EQ(reloaded.boolean("reachableFromInternet"), true);
  EXPECT_EQ(reloaded.real("restartedAt"), 1766120000.25);
  EXPECT_EQ(reloaded.integer("count"), -7);
  EXPECT_EQ(reloaded.string("name"), "Büro");
  EXPECT_EQ(reloaded.bytes("HalvornSpeakerMuteSaved"), toBytes("{\"muted\":true}\x00\xFF"));
  EXPECT_EQ(reloaded.stringList("rendezvousEntries"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(reloaded.stringList("emptyList"), std::vector<std::string>{});
}

TEST_F(SettingsTest, ValueOfAnotherTypeReadsAsAbsent) {
  writeText(file, R"({"flag": 1, "number": true, "text": ["x"], "list": ["a", 2], "data": "AAAA",
                      "fake": {"base64": "not base64"}, "extra": {"base64": "AAAA", "more": 1},
                      "real": 2.5, "whole": 3, "huge": 18446744073709551615})");
  EXPECT_FALSE(settings.boolean("flag"));
  EXPECT_FALSE(settings.integer("number"));
  EXPECT_FALSE(settings.real("number"));
  EXPECT_FALSE(settings.string("text"));
  EXPECT_FALSE(settings.stringList("list"));
  EXPECT_FALSE(settings.bytes("data"));
  EXPECT_EQ(settings.string("data"), "AAAA");
  EXPECT_FALSE(settings.bytes("fake"));
  EXPECT_FALSE(settings.bytes("extra"));
  EXPECT_FALSE(settings.integer("real"));
  EXPECT_EQ(settings.real("whole"), 3.0);  // an integer is a number too
  EXPECT_FALSE(settings.integer("huge"));
  EXPECT_TRUE(settings.contains("huge"));
}

TEST_F(SettingsTest, RemoveAndOverwriteKeepOtherKeys) {
  ASSERT_TRUE(settings.setBoolean("a", true));
  ASSERT_TRUE(settings.setString("b", "x"));
  ASSERT_TRUE(settings.setInteger("a", 5));
  ASSERT_TRUE(settings.remove("b"));
  ASSERT_TRUE(settings.remove("never there"));
  EXPECT_FALSE(settings.boolean("a"));
  EXPECT_EQ(settings.integer("a"), 5);
  EXPECT_FALSE(settings.contains("b"));
  EXPECT_EQ(fileText(file).find("\"b\""), std::string::npos);
}

TEST_F(SettingsTest, NonFiniteRealsAreRefused) {
  EXPECT_FALSE(settings.setReal("r", std::numeric_limits<double>::infinity()));
  EXPECT_FALSE(settings.setReal("r", std::numeric_limits<double>::quiet_NaN()));
  EXPECT_FALSE(settings.contains("r"));
}

// What the user had is not lost with a file that does not read: it is kept beside the new one.
TEST_F(SettingsTest, FileThatIsNoObjectReadsEmptyAndIsKeptAsideWhenReplaced) {
  const std::vector<std::string> texts = {"[1,2]", "{\"broken\":", ""};
  for (const auto& text : texts) {
    writeText(file, text);
    EXPECT_FALSE(settings.contains("broken")) << text;
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(settings.setBoolean("sharingEnabled", true)) << text;
    ASSERT_TRUE(settings.setBoolean("reachableFromInternet", false)) << text;
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(Settings(file).boolean("sharingEnabled"), true) << text;
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_NE(said.find("is not valid JSON; kept as"), std::string::npos) << said;
  }
  // One kept file per replaced one, each with what it held, even within one second.
  std::multiset<std::string> kept;
  for (const auto& entry : std::filesystem::directory_iterator(file.parent_path())) {
    if (entry.path().filename().string().starts_with("settings.json.corrupt-"))
      kept.insert(fileText(entry.path()));
  }
  EXPECT_EQ(kept, std::multiset<std::string>(texts.begin(), texts.end()));
}

// A settings file may sit in a folder others share, as /tmp: writing it must not close that
// folder to them.
TEST_F(SettingsTest, FolderIsMadePrivateWhenMissingAndLeftAsItIsOtherwise) {
  ASSERT_TRUE(settings.setBoolean("sharingEnabled", true));
  EXPECT_EQ(std::filesystem::status(file.parent_path()).permissions(), std::filesystem::perms::owner_all);
  const auto shared = temp / "shared";
  std::filesystem::create_directory(shared);
  const auto open = std::filesystem::perms::all | std::filesystem::perms::sticky_bit;
  std::filesystem::permissions(shared, open);
  ASSERT_TRUE(Settings(shared / "settings.json").setBoolean("sharingEnabled", true));
  EXPECT_EQ(std::filesystem::status(shared).permissions(), open);
}

TEST_F(SettingsTest, UnreadableFileIsNeverWrittenOver) {
  std::filesystem::create_directories(file);  // a folder where the file should be
  EXPECT_FALSE(settings.setBoolean("sharingEnabled", true));
  EXPECT_FALSE(settings.boolean("sharingEnabled"));
  EXPECT_TRUE(std::filesystem::is_directory(file));
}

TEST_F(SettingsTest, InvalidUtf8IsStoredReplaced) {
  ASSERT_TRUE(settings.setString("name", "a\xFF"));
  EXPECT_EQ(settings.string("name"), "a\xEF\xBF\xBD");
}

}  // namespace
}  // namespace halvorn
