#pragma once
// The list of peers an end trusts: raw public key to display name.

#include <string>
#include <vector>

#include "HalvornStream/base/Bytes.h"

namespace halvorn {

struct TrustedPeer {
  Bytes publicKey;
  std::string name;

  bool operator==(const TrustedPeer&) const = default;
};

class PeerTrustStore {
 public:
  virtual ~PeerTrustStore() = default;

  virtual bool isTrusted(ByteView publicKey) const = 0;
  // Adds the key, or gives a key already there the new name. False when the change was lost.
  virtual bool trust(ByteView publicKey, const std::string& name) = 0;
  // Forgets the key; a key that is absent is no failure. False when the change was lost.
  virtual bool remove(ByteView publicKey) = 0;
  // Renames a key that is in the list; an absent key is left absent (no failure).
  virtual bool rename(ByteView publicKey, const std::string& to) = 0;
  // Sorted by name (Unicode code point order), then by key.
  virtual std::vector<TrustedPeer> peers() const = 0;
};

}  // namespace halvorn
