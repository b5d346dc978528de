#include "HalvornStream/security/SecureTrustStore.h"

namespace halvorn {

SecureTrustStore::SecureTrustStore(std::string account, SecureStore store)
    : account_(std::move(account)), store_(std::move(store)) {}

std::optional<trust_list::Members> SecureTrustStore::read() const {
  const auto item = store_.load(account_);
  if (item.status == files::ReadStatus::absent) return trust_list::Members{};
  if (item.status == files::ReadStatus::unreadable) return std::nullopt;
  return trust_list::decode(item.bytes);
}

bool SecureTrustStore::change(const std::function<bool(trust_list::Members&)>& edit) {
  bool readable = true;
  const bool stored = store_.update(account_, [&](const files::FileContents& item) -> std::optional<Bytes> {
    std::optional<trust_list::Members> members;
    if (item.status == files::ReadStatus::absent) {
      members.emplace();
    } else if (item.status == files::ReadStatus::present) {
      members = trust_list::decode(item.bytes);
    }
    if (!members) {
      readable = false;
      return std::nullopt;
    }
    if (!edit(*members)) return std::nullopt;
    return trust_list::encode(*members);
  });
  return stored && readable;
}

bool SecureTrustStore::isTrusted(ByteView publicKey) const {
  const auto members = read();
  return members && members->contains(trust_list::memberName(publicKey));
}

bool SecureTrustStore::trust(ByteView publicKey, const std::string& name) {
  return change([&](trust_list::Members& members) {
    members[trust_list::memberName(publicKey)] = name;
    return true;
  });
}

bool SecureTrustStore::remove(ByteView publicKey) {
  return change([&](trust_list::Members& members) {
    members.erase(trust_list::memberName(publicKey));
    return true;
  });
}

bool SecureTrustStore::rename(ByteView publicKey, const std::string& to) {
  return change([&](trust_list::Members& members) {
    auto it = members.find(trust_list::memberName(publicKey));
    if (it == members.end()) return false;
    it->second = to;
    return true;
  });
}

std::vector<TrustedPeer> SecureTrustStore::peers() const {
  const auto members = read();
  return members ? trust_list::peers(*members) : std::vector<TrustedPeer>{};
}

}  // namespace halvorn
