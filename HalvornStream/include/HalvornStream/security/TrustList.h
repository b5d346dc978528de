#pragma once
// The stored form of a trust list: one JSON object whose member names are the Base64 texts of
// the public keys and whose values are the display names.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "HalvornStream/base/Bytes.h"
#include "HalvornStream/security/PeerTrustStore.h"

namespace halvorn::trust_list {

// Member name to display name. Members whose names are not Base64 are kept as they are.
using Members = std::map<std::string, std::string>;

// Nothing unless `item` is a JSON object whose every value is a string.
std::optional<Members> decode(ByteView item);
Bytes encode(const Members& members);

std::string memberName(ByteView publicKey);

// The members whose names decode, sorted as PeerTrustStore::peers promises.
std::vector<TrustedPeer> peers(const Members& members);
void sortPeers(std::vector<TrustedPeer>& peers);

}  // namespace halvorn::trust_list
