// The per-user folders, from the environment and from xdg-user-dirs' file.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "HalvornStream/base/UserDirectories.h"
#include "support/TempDirectory.h"

namespace halvorn {
namespace {

// Sets the variables for one test and puts them back afterwards.
class Environment {
 public:
  void set(const char* name, const std::string& value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    ::setenv(name, value.c_str(), 1);
  }
  void unset(const char* name) {
    set(name, "");
    ::unsetenv(name);
  }
  ~Environment() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(UserDirectories, TheDownloadsFolderComesFromTheVariableThenUserDirsThenHome) {
  testing::TempDirectory home;
  Environment environment;
  environment.set("HOME", home.path().string());
  environment.set("XDG_CONFIG_HOME", (home / "config").string());
  environment.unset("XDG_DOWNLOAD_DIR");
  EXPECT_EQ(downloadsDirectory(), home / "Downloads");

  std::filesystem::create_directories(home / "config");
  std::ofstream(home / "config" / "user-dirs.dirs") << "# written by xdg-user-dirs-update\n"
                                                    << "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
                                                    << "XDG_DOWNLOAD_DIR=\"$HOME/Fetched files\"\n";
  EXPECT_EQ(downloadsDirectory(), home / "Fetched files");

  std::ofstream(home / "config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"relative/path\"\n";
  EXPECT_EQ(downloadsDirectory(), home / "Downloads");

  environment.set("XDG_DOWNLOAD_DIR", "/srv/incoming");
  EXPECT_EQ(downloadsDirectory(), "/srv/incoming");

  environment.set("XDG_CACHE_HOME", "/var/cache/someone");
  EXPECT_EQ(cacheDirectory(), "/var/cache/someone/halvorn");
  environment.set("XDG_CACHE_HOME", "not/absolute");
  EXPECT_EQ(cacheDirectory(), home / ".cache" / "halvorn");
}

}  // namespace
}  // namespace halvorn
