#include "HalvornStream/net/Rendezvous.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>

namespace halvorn::Rendezvous {
namespace {

using Json = nlohmann::json;

ByteView textBytes(std::string_view text) {
  return ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

Bytes concat(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (auto part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

std::string number(double value) {
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

std::optional<std::uint16_t> decimalPort(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 0xFFFF) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

bool Card::isFresh(double now) const { return std::fabs(updated - now) < freshness; }

double wallClockNow() {
  using namespace std::chrono;
  const auto since = duration<double>(system_clock::now().time_since_epoch()).count();
  return since - referenceEpoch;
}

std::string encodeJson(const Card& card) {
  std::string out = "{\"addresses\":";
  out += Json(card.addresses).dump();
  if (card.punch) {
    out += ",\"punch\":";
    out += Json(*card.punch).dump();
  }
  out += ",\"updated\":";
  out += std::isfinite(card.updated) ? number(card.updated) : "0";
  out += "}";
  return out;
}

std::optional<Card> decodeJson(std::string_view json) {
  auto parsed = Json::parse(json.begin(), json.end(), nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  auto addresses = parsed.find("addresses");
  auto updated = parsed.find("updated");
  if (addresses == parsed.end() || !addresses->is_array()) return std::nullopt;
  if (updated == parsed.end() || !updated->is_number()) return std::nullopt;
  Card card;
  for (const auto& entry : *addresses) {
    if (!entry.is_string()) return std::nullopt;
    card.addresses.push_back(entry.get<std::string>());
  }
  card.updated = updated->get<double>();
  if (auto punch = parsed.find("punch"); punch != parsed.end() && !punch->is_null()) {
    if (!punch->is_string()) return std::nullopt;
    card.punch = punch->get<std::string>();
  }
  return card;
}

std::string entryName(ByteView host, ByteView client) {
  const auto digest = crypto::sha256(concat({textBytes(nameLabel), host, client}));
  static constexpr char hex[] = "0123456789abcdef";
  std::string name(namePrefix);
  for (std::size_t i = 0; i < 16; ++i) {
    name += hex[digest[i] >> 4];
    name += hex[digest[i] & 0x0F];
  }
  return name;
}

std::string knockName(ByteView host, ByteView client) { return entryName(host, client) + "k"; }

bool isEntryName(std::string_view name) {
  if (name.size() != nameLength || !name.starts_with(namePrefix)) return false;
  for (char c : name.substr(namePrefix.size()))
    if (!isLowerHex(c)) return false;
  return true;
}

bool isKnockName(std::string_view name) {
  return name.size() == knockNameLength && name.back() == 'k' && isEntryName(name.substr(0, nameLength));
}

std::optional<crypto::Key32> cardKey(const DeviceIdentity& identity, ByteView peer, ByteView host,
                                     ByteView client) {
  auto shared = crypto::x25519(identity.privateKey, peer);
  if (!shared) return std::nullopt;
  const auto info = concat({textBytes(cardKeyLabel), host, client});
  return crypto::key32(crypto::hkdfSha256(crypto::view(*shared), textBytes(salt), info, 32));
}

std::optional<Bytes> sealWithNonce(const Card& card, const DeviceIdentity& identity, ByteView peer,
                                   ByteView host, ByteView client, ByteView nonce) {
  if (nonce.size() != crypto::nonceSize) return std::nullopt;
  auto key = cardKey(identity, peer, host, client);
  if (!key) return std::nullopt;
  const auto json = encodeJson(card);
  const auto name = entryName(host, client);
  Bytes out(nonce.begin(), nonce.end());
  const auto sealed = crypto::sealChaChaPoly(*key, nonce, textBytes(name), textBytes(json));
  out.insert(out.end(), sealed.begin(), sealed.end());
  return out;
}

std::optional<Bytes> seal(const Card& card, const DeviceIdentity& identity, ByteView peer, ByteView host,
                          ByteView client) {
  std::array<std::uint8_t, crypto::nonceSize> nonce{};
  crypto::fillRandom(nonce);
  return sealWithNonce(card, identity, peer, host, client, ByteView(nonce.data(), nonce.size()));
}

std::optional<Card> open(ByteView sealed, const DeviceIdentity& identity, ByteView peer, ByteView host,
                         ByteView client) {
  if (sealed.size() < sealedMinimum) return std::nullopt;
  auto key = cardKey(identity, peer, host, client);
  if (!key) return std::nullopt;
  const auto name = entryName(host, client);
  auto json = crypto::openChaChaPoly(*key, sealed.first(crypto::nonceSize), textBytes(name),
                                     sealed.subspan(crypto::nonceSize));
  if (!json) return std::nullopt;
  return decodeJson(std::string_view(reinterpret_cast<const char*>(json->data()), json->size()));
}

std::string address(std::string_view host, std::uint16_t port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out = "[";
    out += host;
    out += "]";
  } else {
    out = host;
  }
  return out + ":" + std::to_string(port);
}

std::optional<HostPort> hostPort(std::string_view text) {
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    auto rest = text.substr(close + 1);
    if (rest.size() < 2 || rest.front() != ':') return std::nullopt;
    auto port = decimalPort(rest.substr(1));
    if (!port) return std::nullopt;
    return HostPort{std::string(text.substr(1, close - 1)), *port};
  }
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find(':', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) pieces.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  if (pieces.size() != 2) return std::nullopt;
  auto port = decimalPort(pieces[1]);
  if (!port) return std::nullopt;
  return HostPort{std::string(pieces[0]), *port};
}

}  // namespace halvorn::Rendezvous
