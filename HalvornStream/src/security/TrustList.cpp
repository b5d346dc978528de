#include "HalvornStream/security/TrustList.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "HalvornStream/base/Base64.h"

namespace halvorn::trust_list {

std::optional<Members> decode(ByteView item) {
  const auto json = nlohmann::json::parse(item.begin(), item.end(), nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  Members members;
  for (const auto& [name, value] : json.items()) {
    if (!value.is_string()) return std::nullopt;
    members[name] = value.get<std::string>();
  }
  return members;
}

Bytes encode(const Members& members) {
  nlohmann::json json = nlohmann::json::object();
  for (const auto& [name, value] : members) json[name] = value;
  // Names arrive from the network; an invalid sequence is written as U+FFFD rather than failing.
  return toBytes(json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string memberName(ByteView publicKey) { return base64::encode(publicKey); }

std::vector<TrustedPeer> peers(const Members& members) {
  std::vector<TrustedPeer> list;
  for (const auto& [name, value] : members) {
    if (auto key = base64::decode(name)) list.push_back({std::move(*key), value});
  }
  sortPeers(list);
  return list;
}

void sortPeers(std::vector<TrustedPeer>& peers) {
  // UTF-8 bytes compared unsigned order the names by code point.
  std::sort(peers.begin(), peers.end(), [](const TrustedPeer& a, const TrustedPeer& b) {
    if (a.name != b.name) return a.name < b.name;
    return a.publicKey < b.publicKey;
  });
}

}  // namespace halvorn::trust_list
