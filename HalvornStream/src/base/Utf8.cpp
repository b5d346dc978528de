#include "HalvornStream/base/Utf8.h"

namespace halvorn::utf8 {

namespace {
constexpr const char* replacement = "\xEF\xBF\xBD";

// Length of the valid sequence starting at `i`, or 0 with `bad` set to the length of the
// maximal invalid subpart (at least 1), following the Unicode "maximal subpart" practice.
std::size_t sequenceAt(ByteView bytes, std::size_t i, std::size_t& bad) {
  const std::uint8_t lead = bytes[i];
  bad = 1;
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  std::uint8_t low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < length; ++k) {
    if (i + k >= bytes.size()) return 0;
    const std::uint8_t c = bytes[i + k];
    const std::uint8_t lo = k == 1 ? low : 0x80;
    const std::uint8_t hi = k == 1 ? high : 0xBF;
    if (c < lo || c > hi) return 0;
    bad = k + 1;
  }
  return length;
}
}  // namespace

std::string prefixBytes(std::string_view text, std::size_t maxBytes) {
  return std::string(text.substr(0, maxBytes));
}

std::string cutAtCharacter(std::string_view text, std::size_t maxBytes) {
  if (text.size() <= maxBytes) return std::string(text);
  std::size_t end = maxBytes;
  while (end > 0 && (static_cast<std::uint8_t>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

std::string decodeLossy(ByteView bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t bad = 1;
    const std::size_t length = sequenceAt(bytes, i, bad);
    if (length == 0) {
      out += replacement;
      i += bad;
    } else {
      out.append(reinterpret_cast<const char*>(bytes.data() + i), length);
      i += length;
    }
  }
  return out;
}

bool isValid(std::string_view text) {
  ByteView bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t bad = 1;
    const std::size_t length = sequenceAt(bytes, i, bad);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

}  // namespace halvorn::utf8
