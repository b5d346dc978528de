#pragma once
// The outer form of every protocol datagram (the one-byte punch probe aside): a 4-byte
// header ("ZE", version, type) and one of six bodies. The handshake and pairing bodies
// travel in the clear; `Sealed` holds one stream message sealed by the secure channel.
//
// Keys, commitments and nonces are fixed-width arrays, so a value can only ever hold what the
// wire carries. parse() yields nothing for any datagram that breaks the layout; bytes after
// the last field of a body are ignored.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "HalvornStream/base/Bytes.h"
#include "HalvornStream/base/Crypto.h"
#include "HalvornStream/wire/StreamProtocol.h"

namespace halvorn {

struct Envelope {
  using Key = crypto::Key32;
  using Nonce = std::array<std::uint8_t, 16>;

  // The type byte of each body.
  enum class Kind : std::uint8_t {
    connect = 0x20,
    hostHello = 0x21,
    pairingNonce = 0x22,
    pairingReveal = 0x23,
    refused = 0x24,
    sealed = 0x30,
  };

  // Device names are written as the first `maxNameBytes` bytes of their UTF-8 (the cut may
  // fall inside a character; the reader turns the broken tail into U+FFFD).
  static constexpr std::size_t maxNameBytes = 64;

  struct Connect {
    Key clientStatic{};
    Key clientEphemeral{};
    std::string name;
    bool operator==(const Connect&) const = default;
  };
  struct HostHello {
    Key hostStatic{};
    Key hostEphemeral{};
    bool trusted = false;  // the host already trusts the client's static key
    Key commitment{};
    bool operator==(const HostHello&) const = default;
  };
  struct PairingNonce {  // the client's nonce
    Nonce nonce{};
    bool operator==(const PairingNonce&) const = default;
  };
  struct PairingReveal {  // the host's nonce
    Nonce nonce{};
    bool operator==(const PairingReveal&) const = default;
  };
  struct Refused {
    std::uint8_t reason = 0;
    bool operator==(const Refused&) const = default;
  };
  struct Sealed {
    Bytes bytes;  // the secure channel's output; may be empty
    bool operator==(const Sealed&) const = default;
  };

  using Value = std::variant<Connect, HostHello, PairingNonce, PairingReveal, Refused, Sealed>;
  Value value;

  Kind kind() const;
  Bytes encoded() const;
  static std::optional<Envelope> parse(ByteView datagram);

  // The header of the `sealed` case: the first four bytes of every sealed datagram and the
  // associated data of every seal and open.
  static constexpr std::array<std::uint8_t, 4> sealedHeader = {
      StreamProtocol::magic[0], StreamProtocol::magic[1], StreamProtocol::version,
      static_cast<std::uint8_t>(Kind::sealed)};
  static constexpr std::array<std::uint8_t, 4> header(Kind kind) {
    return {StreamProtocol::magic[0], StreamProtocol::magic[1], StreamProtocol::version,
            static_cast<std::uint8_t>(kind)};
  }

  bool operator==(const Envelope&) const = default;
};

}  // namespace halvorn
