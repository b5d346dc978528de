#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include "HalvornStream/base/Base64.h"
#include "HalvornStream/security/MemoryTrustStore.h"
#include "HalvornStream/security/SecureTrustStore.h"
#include "HalvornStream/security/TrustList.h"
#include "support/TempDirectory.h"

namespace halvorn {
namespace {

Bytes key(std::uint8_t fill) { return Bytes(32, fill); }

Bytes fileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// An item as the user's own store would have left it: private to the user.
void writeRaw(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  {
    std::ofstream out(path, std::ios::binary);
    out << text;
  }
  std::filesystem::permissions(path,
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// Both implementations behind the one interface.
struct MemoryMaker {
  std::shared_ptr<PeerTrustStore> make() { return std::make_shared<MemoryTrustStore>(); }
};
struct SecureMaker {
  testing::TempDirectory temp;
  std::shared_ptr<PeerTrustStore> make() {
    return std::make_shared<SecureTrustStore>("trusted-clients", SecureStore(temp.path()));
  }
};

template <typename Maker>
class PeerTrustStoreTest : public ::testing::Test {
 protected:
  Maker maker;
  std::shared_ptr<PeerTrustStore> store = maker.make();
};

using Makers = ::testing::Types<MemoryMaker, SecureMaker>;
TYPED_TEST_SUITE(PeerTrustStoreTest, Makers);

TYPED_TEST(PeerTrustStoreTest, TrustRenameRemove) {
  auto& s = *this->store;
  EXPECT_FALSE(s.isTrusted(key(1)));
  EXPECT_TRUE(s.peers().empty());
  ASSERT_TRUE(s.trust(key(1), "iPad"));
  EXPECT_TRUE(s.isTrusted(key(1)));
  EXPECT_FALSE(s.isTrusted(key(2)));
  ASSERT_TRUE(s.rename(key(1), "Tablet"));
  EXPECT_EQ(s.peers(), (std::vector<TrustedPeer>{{key(1), "Tablet"}}));
  ASSERT_TRUE(s.trust(key(1), "Again"));  // a second trust replaces the name, the key stays once
  EXPECT_EQ(s.peers(), (std::vector<TrustedPeer>{{key(1), "Again"}}));
  ASSERT_TRUE(s.remove(key(1)));
  EXPECT_FALSE(s.isTrusted(key(1)));
  EXPECT_TRUE(s.peers().empty());
}

TYPED_TEST(PeerTrustStoreTest, AbsentKeysAreNoFailureAndStayAbsent) {
  auto& s = *this->store;
  ASSERT_TRUE(s.trust(key(1), "one"));
  EXPECT_TRUE(s.rename(key(2), "ghost"));
  EXPECT_TRUE(s.remove(key(2)));
  EXPECT_FALSE(s.isTrusted(key(2)));
  EXPECT_EQ(s.peers(), (std::vector<TrustedPeer>{{key(1), "one"}}));
}

TYPED_TEST(PeerTrustStoreTest, PeersAreSortedByCodePointThenKey) {
  auto& s = *this->store;
  s.trust(key(1), "b");
  s.trust(key(2), "a");
  s.trust(key(3), "C");
  s.trust(key(4), "\xC3\xA9");  // é sorts after every ASCII letter
  s.trust(key(6), "a");
  s.trust(key(5), "a");
  EXPECT_EQ(
      s.peers(),
      (std::vector<TrustedPeer>{
          {key(3), "C"}, {key(2), "a"}, {key(5), "a"}, {key(6), "a"}, {key(1), "b"}, {key(4), "\xC3\xA9"}}));
}

class SecureTrustStoreTest : public ::testing::Test {
 protected:
  testing::TempDirectory temp;
  std::filesystem::path item = temp / "trusted-clients";
  SecureTrustStore make() const { return SecureTrustStore("trusted-clients", SecureStore(temp.path())); }
};

TEST_F(SecureTrustStoreTest, ItemIsAJsonObjectOfBase64KeysAndSeenByEveryStoreObject) {
  auto first = make();
  auto second = make();
  ASSERT_TRUE(first.trust(key(0xAB), "Device"));
  EXPECT_TRUE(second.isTrusted(key(0xAB)));
  const auto member = base64::encode(key(0xAB));
  EXPECT_EQ(member.size(), 44u);
  EXPECT_EQ(toString(fileBytes(item)), "{\"" + member + "\":\"Device\"}");
  ASSERT_TRUE(second.rename(key(0xAB), "Renamed"));
  EXPECT_EQ(first.peers(), (std::vector<TrustedPeer>{{key(0xAB), "Renamed"}}));
}

TEST_F(SecureTrustStoreTest, RenameOfAbsentKeyWritesNothingAndRemoveRewritesUnchanged) {
  const auto text = "{\"" + base64::encode(key(1)) + "\": \"spaced out\"}";
  writeRaw(item, text);
  auto store = make();
  ASSERT_TRUE(store.rename(key(2), "x"));
  EXPECT_EQ(toString(fileBytes(item)), text);
  ASSERT_TRUE(store.remove(key(2)));
  EXPECT_EQ(toString(fileBytes(item)), "{\"" + base64::encode(key(1)) + "\":\"spaced out\"}");
}

TEST_F(SecureTrustStoreTest, MembersThatAreNotKeysAreSkippedButKept) {
  writeRaw(item, "{\"not base64!\":\"odd\",\"AAAA\":\"short key\",\"AB==\":\"stray bits\"}");
  auto store = make();
  // "AAAA" decodes (to three zero bytes); the other two are no Base64 of any key.
  EXPECT_EQ(store.peers(), (std::vector<TrustedPeer>{{Bytes(3, 0), "short key"}}));
  ASSERT_TRUE(store.trust(key(1), "new"));
  const auto members = trust_list::decode(fileBytes(item));
  ASSERT_TRUE(members);
  EXPECT_EQ(members->size(), 4u);
  EXPECT_EQ(members->at("not base64!"), "odd");
  EXPECT_EQ(members->at("AB=="), "stray bits");
}

TEST_F(SecureTrustStoreTest, NamesWithInvalidUtf8AreStoredReplaced) {
  auto store = make();
  ASSERT_TRUE(store.trust(key(1), "bad\xFF"));
  EXPECT_EQ(store.peers(), (std::vector<TrustedPeer>{{key(1), "bad\xEF\xBF\xBD"}}));
}

struct BadItem {
  const char* what;
  std::string text;
};

class TrustListKeepsItem : public SecureTrustStoreTest, public ::testing::WithParamInterface<BadItem> {};

// A list that cannot be read is not an empty list: writing one back would forget every
// paired device.
TEST_P(TrustListKeepsItem, ReadsNoPeersRefusesChangesKeepsBytes) {
  writeRaw(item, GetParam().text);
  auto store = make();
  EXPECT_TRUE(store.peers().empty());
  EXPECT_FALSE(store.isTrusted(key(1)));
  EXPECT_FALSE(store.trust(key(2), "new"));
  EXPECT_FALSE(store.remove(key(1)));
  EXPECT_FALSE(store.rename(key(1), "x"));
  EXPECT_EQ(toString(fileBytes(item)), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Items, TrustListKeepsItem,
    ::testing::Values(BadItem{"array", "[\"a\",\"b\"]"}, BadItem{"invalid", "{\"AAAA\":"},
                      BadItem{"number", "{\"AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=\":5}"},
                      BadItem{"nested", "{\"AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=\":{\"x\":\"y\"}}"},
                      BadItem{"empty", ""}, BadItem{"badUtf8", "{\"a\":\"\xFF\"}"}),
    [](const auto& p) { return p.param.what; });

TEST_F(SecureTrustStoreTest, UnreadableItemIsLeftInPlace) {
  std::filesystem::create_directories(item);
  auto store = make();
  EXPECT_FALSE(store.trust(key(1), "x"));
  EXPECT_TRUE(std::filesystem::is_directory(item));
}

struct Base64Case {
  std::string bytes;
  std::string text;
};

TEST(Base64, EncodesWithPaddingAndDecodesOnlyCanonicalText) {
  // RFC 4648 test vectors.
  for (const auto& c : std::vector<Base64Case>{{"", ""},
                                               {"f", "Zg=="},
                                               {"fo", "Zm8="},
                                               {"foo", "Zm9v"},
                                               {"foob", "Zm9vYg=="},
                                               {"fooba", "Zm9vYmE="},
                                               {"foobar", "Zm9vYmFy"},
                                               {"\xFB\xFF", "+/8="}}) {
    EXPECT_EQ(base64::encode(toBytes(c.bytes)), c.text);
    EXPECT_EQ(base64::decode(c.text), toBytes(c.bytes)) << c.text;
  }
  for (const char* bad : {"Zg", "Zg=", "Zg=a", "Z===", "Zh==", "Zm9=", "Zm 9v", "Zm9v\n", "=Zm9", "Zm-_"}) {
    EXPECT_FALSE(base64::decode(bad)) << bad;
  }
}

}  // namespace
}  // namespace halvorn
