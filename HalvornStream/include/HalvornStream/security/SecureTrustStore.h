#pragma once
// A trust list kept as one secure-store item. Nothing is cached: every call reads the item and
// every change rewrites it under the account's lock, so store objects (and processes) sharing
// an account see each other's changes and lose none. An item that cannot be read or does not
// decode is never replaced: reads see no peers and changes fail, leaving its bytes as they are.

#include <string>

#include "HalvornStream/security/PeerTrustStore.h"
#include "HalvornStream/security/SecureStore.h"
#include "HalvornStream/security/TrustList.h"

namespace halvorn {

class SecureTrustStore final : public PeerTrustStore {
 public:
  explicit SecureTrustStore(std::string account, SecureStore store = SecureStore());

  const std::string& account() const { return account_; }

  bool isTrusted(ByteView publicKey) const override;
  bool trust(ByteView publicKey, const std::string& name) override;
  bool remove(ByteView publicKey) override;
  bool rename(ByteView publicKey, const std::string& to) override;
  std::vector<TrustedPeer> peers() const override;

 private:
  std::optional<trust_list::Members> read() const;
  // `change` edits the members and says whether to write them back.
  bool change(const std::function<bool(trust_list::Members&)>& edit);

  std::string account_;
  SecureStore store_;
};

}  // namespace halvorn
