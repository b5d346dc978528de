#pragma once
// A trust list held only in memory (tests, and ends that persist nothing).

#include <map>
#include <mutex>

#include "HalvornStream/security/PeerTrustStore.h"

namespace halvorn {

class MemoryTrustStore final : public PeerTrustStore {
 public:
  bool isTrusted(ByteView publicKey) const override;
  bool trust(ByteView publicKey, const std::string& name) override;
  bool remove(ByteView publicKey) override;
  bool rename(ByteView publicKey, const std::string& to) override;
  std::vector<TrustedPeer> peers() const override;

 private:
  mutable std::mutex lock_;
  std::map<Bytes, std::string> entries_;
};

}  // namespace halvorn
