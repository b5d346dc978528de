#pragma once
// UTF-8 as the wire carries it: cut to a byte limit, decoded lossily.

#include <cstddef>
#include <string>
#include <string_view>

#include "HalvornStream/base/Bytes.h"

namespace halvorn::utf8 {

// The first `maxBytes` bytes of `text`; the cut may fall inside a character.
std::string prefixBytes(std::string_view text, std::size_t maxBytes);

// The longest prefix of at most `maxBytes` bytes that ends on a character boundary.
std::string cutAtCharacter(std::string_view text, std::size_t maxBytes);

// Decodes `bytes`, replacing every invalid sequence (maximal subpart) by U+FFFD.
std::string decodeLossy(ByteView bytes);
inline std::string decodeLossy(std::string_view text) {
  return decodeLossy(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

bool isValid(std::string_view text);

}  // namespace halvorn::utf8
