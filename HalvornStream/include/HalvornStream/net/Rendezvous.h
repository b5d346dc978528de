#pragma once
// Rendezvous cards: where one end can be reached from the internet, sealed so that only the
// host and one paired device can find and read it. The record name and the sealing key both
// come from the two long-term X25519 keys, always taken in the order host key, client key,
// whichever end computes them. A knock is a card of the device's addresses sealed exactly
// like the host's card for that device (same key, same associated data: the card's name
// without "k"), stored under the card's name followed by "k". docs/protocol.md fixes the bytes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "HalvornStream/base/Bytes.h"
#include "HalvornStream/base/Crypto.h"
#include "HalvornStream/security/DeviceIdentity.h"

namespace halvorn::Rendezvous {

// HKDF salt of the card key (18 ASCII bytes).
constexpr std::string_view salt = "halvorn-rendezvous";
// First part of the card key's HKDF info (21 ASCII bytes).
constexpr std::string_view cardKeyLabel = "halvorn rendezvous v1";
// First part of the hashed input of a record name (23 ASCII bytes).
constexpr std::string_view nameLabel = "halvorn rendezvous name";
static_assert(salt.size() == 18 && cardKeyLabel.size() == 21 && nameLabel.size() == 23);

constexpr std::string_view namePrefix = "hl";
constexpr std::size_t nameLength = 34;       // "hl" + 32 hex digits
constexpr std::size_t knockNameLength = 35;  // the name + "k"
constexpr std::size_t sealedMinimum = crypto::nonceSize + crypto::tagSize;
// Seconds between the Unix epoch and 2001-01-01 00:00:00 UTC, the epoch of `updated`.
constexpr double referenceEpoch = 978'307'200.0;
// Either side of now within which a card counts as fresh for a device.
constexpr double freshness = 25'200.0;

struct Card {
  std::vector<std::string> addresses;  // endpoint texts, in order of preference
  std::optional<std::string> punch;    // the STUN endpoint, when public and not among them
  double updated = 0;                  // seconds since 2001-01-01 00:00:00 UTC

  // `now` in the same seconds.
  bool isFresh(double now) const;
  bool operator==(const Card&) const = default;
};

// Now in seconds since 2001-01-01 UTC, from the system's wall clock.
double wallClockNow();

// Compact JSON: {"addresses":[...],"punch":"...","updated":n}; "punch" only when present.
std::string encodeJson(const Card& card);
// Any key order; "addresses" (strings) and "updated" (a number) required, "punch" (a string or
// null) optional; nothing for anything else.
std::optional<Card> decodeJson(std::string_view json);

std::string entryName(ByteView host, ByteView client);
// `name` followed by "k".
std::string knockName(ByteView host, ByteView client);
// Whether a text has the form of a record name, or of a knock name.
bool isEntryName(std::string_view name);
bool isKnockName(std::string_view name);

std::optional<crypto::Key32> cardKey(const DeviceIdentity& identity, ByteView peer, ByteView host,
                                     ByteView client);
std::optional<Bytes> seal(const Card& card, const DeviceIdentity& identity, ByteView peer, ByteView host,
                          ByteView client);
// The same with a given 12-byte nonce, for the published vectors; nothing for another size.
std::optional<Bytes> sealWithNonce(const Card& card, const DeviceIdentity& identity, ByteView peer,
                                   ByteView host, ByteView client, ByteView nonce);
std::optional<Card> open(ByteView sealed, const DeviceIdentity& identity, ByteView peer, ByteView host,
                         ByteView client);

struct HostPort {
  std::string host;
  std::uint16_t port = 0;
  bool operator==(const HostPort&) const = default;
};

// "[2001:db8::5]:5960" for a host with a colon, else "203.0.113.7:5960".
std::string address(std::string_view host, std::uint16_t port);
std::optional<HostPort> hostPort(std::string_view text);

}  // namespace halvorn::Rendezvous
