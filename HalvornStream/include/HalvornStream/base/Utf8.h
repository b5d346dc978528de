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

// Names that come from the network are shown at most this long.
constexpr std::size_t shownNameBytes = 64;

// `name` as it may be shown (prompt, log, terminal): decoded lossily, without control
// characters (Cc) and without format (Cf), line-separator (Zl) and paragraph-separator (Zp)
// characters, which could reorder, hide or break the text around it; cut to shownNameBytes on
// a character boundary.
std::string shownName(std::string_view name);

}  // namespace halvorn::utf8
