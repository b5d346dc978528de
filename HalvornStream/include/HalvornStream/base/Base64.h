#pragma once
// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks).

#include <optional>
#include <string>
#include <string_view>

#include "HalvornStream/base/Bytes.h"

namespace halvorn::base64 {

std::string encode(ByteView bytes);

// Nothing unless `text` is canonical: a multiple of four characters from the alphabet, padding
// only at the end and zero padding bits, so that encode(decode(t)) == t for every accepted t.
std::optional<Bytes> decode(std::string_view text);

}  // namespace halvorn::base64
