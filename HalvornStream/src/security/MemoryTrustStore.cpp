#include "HalvornStream/security/MemoryTrustStore.h"

#include "HalvornStream/security/TrustList.h"

namespace halvorn {

bool MemoryTrustStore::isTrusted(ByteView publicKey) const {
  std::lock_guard guard(lock_);
  return entries_.contains(Bytes(publicKey.begin(), publicKey.end()));
}

bool MemoryTrustStore::trust(ByteView publicKey, const std::string& name) {
  std::lock_guard guard(lock_);
  entries_[Bytes(publicKey.begin(), publicKey.end())] = name;
  return true;
}

bool MemoryTrustStore::remove(ByteView publicKey) {
  std::lock_guard guard(lock_);
  entries_.erase(Bytes(publicKey.begin(), publicKey.end()));
  return true;
}

bool MemoryTrustStore::rename(ByteView publicKey, const std::string& to) {
  std::lock_guard guard(lock_);
  auto it = entries_.find(Bytes(publicKey.begin(), publicKey.end()));
  if (it != entries_.end()) it->second = to;
  return true;
}

std::vector<TrustedPeer> MemoryTrustStore::peers() const {
  std::vector<TrustedPeer> list;
  {
    std::lock_guard guard(lock_);
    for (const auto& [key, name] : entries_) list.push_back({key, name});
  }
  trust_list::sortPeers(list);
  return list;
}

}  // namespace halvorn
