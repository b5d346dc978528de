#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>

#include "HalvornStream/base/AtomicFile.h"
#include "HalvornStream/base/UserDirectories.h"
#include "HalvornStream/security/DeviceIdentity.h"
#include "HalvornStream/security/SecureStore.h"
#include "HalvornStream/security/SecureTrustStore.h"
#include "support/TempDirectory.h"

namespace halvorn {
namespace {

using files::ReadStatus;

Bytes fileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// A file as the user's own store would have left it: private to the user.
void writeRaw(const std::filesystem::path& path, const Bytes& bytes, mode_t mode = 0600) {
  {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  ::chmod(path.c_str(), mode);
}

mode_t modeOf(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  return info.st_mode & 07777;
}

class SecureStoreTest : public ::testing::Test {
 protected:
  testing::TempDirectory temp;
  std::filesystem::path folder = temp / "data" / "halvorn";
  SecureStore store{folder};
};

TEST_F(SecureStoreTest, IdentityIsCreatedOnceAndReloadedByAnotherStore) {
  const auto first = store.identity(SecureStore::hostIdentityAccount);
  ASSERT_TRUE(first);
  EXPECT_EQ(fileBytes(folder / "host-identity"), Bytes(first->privateKey.begin(), first->privateKey.end()));
  const auto again = SecureStore(folder).identity(SecureStore::hostIdentityAccount);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->publicKey(), first->publicKey());
  // Another account is another identity.
  const auto client = store.identity(SecureStore::clientIdentityAccount);
  ASSERT_TRUE(client);
  EXPECT_NE(client->publicKey(), first->publicKey());
}

TEST_F(SecureStoreTest, FolderAndItemsAreTheUsersAlone) {
  ASSERT_TRUE(store.save(toBytes("secret"), "trusted-clients"));
  EXPECT_EQ(modeOf(folder), 0700u);
  EXPECT_EQ(modeOf(folder / "trusted-clients"), 0600u);
  // A replacement keeps the mode, and no temporary file is left behind.
  ASSERT_TRUE(store.save(toBytes("other"), "trusted-clients"));
  EXPECT_EQ(modeOf(folder / "trusted-clients"), 0600u);
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const auto name = entry.path().filename().string();
    EXPECT_TRUE(name == "trusted-clients" || name == "trusted-clients.lock") << name;
  }
}

TEST_F(SecureStoreTest, LoadTellsAbsentFromUnreadable) {
  EXPECT_EQ(store.load("identity").status, ReadStatus::absent);  // not even the folder yet
  ASSERT_TRUE(store.save(Bytes{}, "identity"));
  auto empty = store.load("identity");
  EXPECT_EQ(empty.status, ReadStatus::present);
  EXPECT_TRUE(empty.bytes.empty());
  std::filesystem::create_directory(folder / "trusted-hosts");
  EXPECT_EQ(store.load("trusted-hosts").status, ReadStatus::unreadable);
  // A folder path that runs through a file.
  writeRaw(temp / "plain", toBytes("x"));
  EXPECT_EQ(SecureStore(temp / "plain").load("identity").status, ReadStatus::unreadable);
}

TEST_F(SecureStoreTest, AccountsThatAreNoPlainFileNameAreRefused) {
  for (const auto& account :
       std::vector<std::string>{"", "../escape", "a/b", ".hidden", "item.lock", std::string("nul\0x", 5)}) {
    EXPECT_FALSE(store.save(toBytes("v"), account)) << account;
    EXPECT_EQ(store.load(account).status, ReadStatus::unreadable) << account;
  }
  EXPECT_FALSE(std::filesystem::exists(temp / "data" / "escape"));
}

struct KeptItem {
  const char* what;
  Bytes bytes;
};

class IdentityKeepsStoredItem : public SecureStoreTest, public ::testing::WithParamInterface<KeptItem> {};

// A stored key that cannot be used is never replaced: peers trust the old public key, and a
// fresh key written over it would be a silent, permanent loss.
TEST_P(IdentityKeepsStoredItem, NoIdentityAndBytesUntouched) {
  ASSERT_EQ(files::ensurePrivateDirectory(folder), std::nullopt);
  writeRaw(folder / "host-identity", GetParam().bytes);
  EXPECT_FALSE(store.identity("host-identity"));
  EXPECT_FALSE(store.identity("host-identity"));
  EXPECT_EQ(fileBytes(folder / "host-identity"), GetParam().bytes);
}

INSTANTIATE_TEST_SUITE_P(Items, IdentityKeepsStoredItem,
                         ::testing::Values(KeptItem{"short", Bytes(31, 7)}, KeptItem{"long", Bytes(33, 7)},
                                           KeptItem{"empty", Bytes{}}),
                         [](const auto& p) { return p.param.what; });

TEST_F(SecureStoreTest, UnreadableIdentityItemIsLeftInPlace) {
  std::filesystem::create_directories(folder / "identity");
  writeRaw(folder / "identity" / "inside", toBytes("keep"));
  EXPECT_FALSE(store.identity("identity"));
  EXPECT_TRUE(std::filesystem::is_directory(folder / "identity"));
  EXPECT_EQ(fileBytes(folder / "identity" / "inside"), toBytes("keep"));
}

TEST_F(SecureStoreTest, IdentityFailsWhenItCannotBeStored) {
  writeRaw(temp / "plain", toBytes("x"));
  EXPECT_FALSE(SecureStore(temp / "plain" / "halvorn").identity("identity"));
}

TEST_F(SecureStoreTest, UpdateSeesTheCurrentItemAndMayStoreNothing) {
  ASSERT_TRUE(store.save(toBytes("1"), "counter"));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(store.update("counter", [](const files::FileContents& current) -> std::optional<Bytes> {
      EXPECT_EQ(current.status, ReadStatus::present);
      auto next = current.bytes;
      next.push_back('+');
      return next;
    }));
  }
  EXPECT_EQ(toString(store.load("counter").bytes), "1+++");
  EXPECT_TRUE(store.update("counter", [](const files::FileContents&) { return std::nullopt; }));
  EXPECT_EQ(toString(store.load("counter").bytes), "1+++");
}

// A state folder or item that another user could have written is refused with its reason,
// nothing planted is used, and nothing is chmodded: not the folder, not what a link points at.
struct PlantedState {
  const char* what;
  // Prepares the scene under `temp` and returns the state folder to use.
  std::function<std::filesystem::path(const std::filesystem::path& temp)> plant;
  const char* problem;
};

class StateFolderRefused : public ::testing::TestWithParam<PlantedState> {
 protected:
  testing::TempDirectory temp;
};

std::optional<uid_t> nobody() {
  const passwd* entry = ::getpwnam("nobody");
  if (!entry || entry->pw_uid == ::geteuid()) return std::nullopt;
  return entry->pw_uid;
}

std::filesystem::path privateFolder(const std::filesystem::path& path) {
  std::filesystem::create_directories(path);
  ::chmod(path.c_str(), 0700);
  return path;
}

// A planted device key and trust list, each 0600 and of this user unless said otherwise.
void plantItems(const std::filesystem::path& folder) {
  writeRaw(folder / "host-identity", Bytes(32, 7));
  writeRaw(folder / "trusted-clients", toBytes("{\"" + std::string(43, 'A') + "=\":\"planted\"}"));
}

TEST_P(StateFolderRefused, WithItsReasonAndNothingChanged) {
  if (std::string(GetParam().what).find("another user") != std::string::npos &&
      (!nobody() || ::geteuid() != 0)) {
    GTEST_SKIP() << "needs root and a user nobody";
  }
  const std::filesystem::path folder = GetParam().plant(temp.path());
  // Every mode under the scene (and of the folder itself, through links), before and after.
  std::map<std::string, mode_t> modes;
  auto snapshot = [&] {
    std::map<std::string, mode_t> now;
    now[folder.string()] = modeOf(folder);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(temp.path())) {
      struct stat info {};
      if (::lstat(entry.path().c_str(), &info) == 0) now[entry.path().string()] = info.st_mode & 07777;
    }
    return now;
  };
  modes = snapshot();
  SecureStore store(folder);
  const auto problem = [&]() -> std::string {
    if (auto folderProblem = store.problem()) return *folderProblem;
    return store.load(SecureStore::hostIdentityAccount).problem;
  }();
  EXPECT_NE(problem.find(GetParam().problem), std::string::npos) << problem;
  EXPECT_FALSE(SecureStore(folder).identity(SecureStore::hostIdentityAccount));
  SecureTrustStore trusted(std::string(SecureStore::trustedClientsAccount), store);
  EXPECT_TRUE(trusted.peers().empty());
  EXPECT_FALSE(trusted.trust(Bytes(32, 1), "new"));  // what could not be read is not rewritten
  if (store.problem()) {
    EXPECT_FALSE(SecureStore(folder).save(toBytes("x"), "written"));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(folder / "written")));
  }
  const auto after = snapshot();
  for (const auto& [path, mode] : modes) EXPECT_EQ(after.at(path), mode) << path;
  for (const auto& [path, mode] : after) {
    EXPECT_TRUE(modes.contains(path) || path.ends_with(".lock")) << path;  // only our own lock files are new
  }
}

INSTANTIATE_TEST_SUITE_P(
    Planted, StateFolderRefused,
    ::testing::Values(PlantedState{"group-writable folder",
                                   [](const std::filesystem::path& temp) {
                                     auto folder = privateFolder(temp / "shared");
                                     plantItems(folder);
                                     ::chmod(folder.c_str(), 0770);
                                     return folder;
                                   },
                                   "may be written by other users"},
                      PlantedState{"folder of another user",
                                   [](const std::filesystem::path& temp) {
                                     auto folder = privateFolder(temp / "theirs");
                                     plantItems(folder);
                                     if (auto uid = nobody())
                                       (void)::chown(folder.c_str(), *uid, static_cast<gid_t>(-1));
                                     return folder;
                                   },
                                   "belongs to another user"},
                      PlantedState{"symlinked folder",
                                   [](const std::filesystem::path& temp) {
                                     auto real = privateFolder(temp / "real");
                                     plantItems(real);
                                     std::filesystem::create_directory_symlink(real, temp / "link");
                                     return temp / "link";
                                   },
                                   "is a symbolic link"},
                      PlantedState{"symlinked item",
                                   [](const std::filesystem::path& temp) {
                                     auto elsewhere = privateFolder(temp / "elsewhere");
                                     plantItems(elsewhere);
                                     auto folder = privateFolder(temp / "state");
                                     std::filesystem::create_symlink(elsewhere / "host-identity",
                                                                     folder / "host-identity");
                                     std::filesystem::create_symlink(elsewhere / "trusted-clients",
                                                                     folder / "trusted-clients");
                                     return folder;
                                   },
                                   "is a symbolic link"},
                      PlantedState{"item of another user",
                                   [](const std::filesystem::path& temp) {
                                     auto folder = privateFolder(temp / "state");
                                     plantItems(folder);
                                     for (const char* item : {"host-identity", "trusted-clients"}) {
                                       if (auto uid = nobody()) {
                                         (void)::chown((folder / item).c_str(), *uid, static_cast<gid_t>(-1));
                                       }
                                     }
                                     return folder;
                                   },
                                   "belongs to another user"},
                      PlantedState{"item others may read",
                                   [](const std::filesystem::path& temp) {
                                     auto folder = privateFolder(temp / "state");
                                     plantItems(folder);
                                     ::chmod((folder / "host-identity").c_str(), 0640);
                                     ::chmod((folder / "trusted-clients").c_str(), 0604);
                                     return folder;
                                   },
                                   "may be read or written by other users"},
                      // As /tmp is (the host runner's test uses /tmp itself).
                      PlantedState{"folder everyone may write to",
                                   [](const std::filesystem::path& temp) {
                                     auto folder = privateFolder(temp / "public");
                                     ::chmod(folder.c_str(), 01777);
                                     return folder;
                                   },
                                   "may be written by other users"}),
    [](const auto& p) {
      std::string name = p.param.what;
      std::replace_if(
          name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
      return name;
    });

TEST_F(SecureStoreTest, MissingFolderIsMadePrivateAndAnExistingOneIsLeftAsItIs) {
  ASSERT_TRUE(store.identity(SecureStore::hostIdentityAccount));
  EXPECT_EQ(modeOf(folder), 0700u);
  EXPECT_EQ(modeOf(folder.parent_path()) & 0700u, 0700u);  // a parent is an ordinary folder
  // The user's own folder that others may enter but not write to is used as it is.
  const auto open = temp / "open";
  std::filesystem::create_directory(open);
  ::chmod(open.c_str(), 0755);
  ASSERT_TRUE(SecureStore(open).save(toBytes("v"), "item"));
  EXPECT_EQ(modeOf(open), 0755u);
  EXPECT_EQ(modeOf(open / "item"), 0600u);
}

TEST(DeviceIdentity, FingerprintIsFirstFourDigestBytesInUppercaseHex) {
  EXPECT_EQ(DeviceIdentity::fingerprint({}), "E3B0C442");
  EXPECT_EQ(DeviceIdentity::fingerprint(toBytes("abc")), "BA7816BF");
}

TEST(DeviceIdentity, RawKeyMustBeThirtyTwoBytes) {
  EXPECT_FALSE(DeviceIdentity::fromRaw(Bytes(31, 1)));
  const auto identity = DeviceIdentity::fromRaw(Bytes(32, 1));
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->publicKey(), crypto::x25519PublicKey(identity->privateKey));
}

class EnvironmentVariable {
 public:
  EnvironmentVariable(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvironmentVariable() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(UserDirectories, FollowXdgVariablesAndFallBackUnderHome) {
  EnvironmentVariable home("HOME", "/home/someone");
  {
    EnvironmentVariable data("XDG_DATA_HOME", "/xdg/data");
    EnvironmentVariable config("XDG_CONFIG_HOME", "/xdg/config");
    EXPECT_EQ(dataDirectory(), "/xdg/data/halvorn");
    EXPECT_EQ(configDirectory(), "/xdg/config/halvorn");
    EXPECT_EQ(SecureStore().directory(), "/xdg/data/halvorn");
  }
  for (const char* ignored : {static_cast<const char*>(nullptr), "", "relative/path"}) {
    EnvironmentVariable data("XDG_DATA_HOME", ignored);
    EnvironmentVariable config("XDG_CONFIG_HOME", ignored);
    EXPECT_EQ(dataDirectory(), "/home/someone/.local/share/halvorn");
    EXPECT_EQ(configDirectory(), "/home/someone/.config/halvorn");
  }
}

}  // namespace
}  // namespace halvorn
