#pragma once
// The pairing exchange's hashes: the host's commitment to its nonce (sent in `hostHello`
// before the nonce itself) and the six-digit code that the user compares on both screens.

#include <array>
#include <cstdint>
#include <string>

#include "HalvornStream/base/Bytes.h"
#include "HalvornStream/base/Crypto.h"

namespace halvorn::PairingCode {

using Nonce = std::array<std::uint8_t, 16>;

// SHA-256(commitment label ‖ host nonce ‖ transcript).
crypto::Digest commitment(ByteView hostNonce, ByteView transcript);

// "ddd ddd": the first four bytes of SHA-256(code label ‖ transcript ‖ client nonce ‖ host
// nonce), big-endian, modulo 1,000,000.
std::string code(ByteView transcript, ByteView clientNonce, ByteView hostNonce);

// n (below 1,000,000) as six digits with leading zeros, a space after the third.
std::string formatted(std::uint32_t n);

// 16 bytes from the system's secure random generator.
Nonce randomNonce();

}  // namespace halvorn::PairingCode
