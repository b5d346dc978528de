#include "HalvornStream/base/Utf8.h"

#include <algorithm>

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
struct Range {
  char32_t first;
  char32_t last;
};

// General category Cf (Unicode 15.1), and the line and paragraph separators.
constexpr Range hiddenCharacters[] = {
    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
    {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},   {0x2028, 0x2029},
    {0x202A, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},
    {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
    {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
};

bool isControl(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

bool isHidden(char32_t c) {
  for (const Range& range : hiddenCharacters) {
    if (c >= range.first && c <= range.last) return true;
  }
  return false;
}

// The code point of a valid sequence of `length` bytes.
char32_t codePoint(const std::uint8_t* bytes, std::size_t length) {
  static constexpr std::uint8_t leadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t c = bytes[0] & leadMask[length];
  for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (bytes[k] & 0x3F);
  return c;
}

}  // namespace

std::string shownName(std::string_view name) {
  const std::string decoded = decodeLossy(name);
  const ByteView bytes(reinterpret_cast<const std::uint8_t*>(decoded.data()), decoded.size());
  std::string out;
  out.reserve(std::min(decoded.size(), shownNameBytes));
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t bad = 1;
    const std::size_t length = sequenceAt(bytes, i, bad);  // always valid after decodeLossy
    const char32_t c = codePoint(bytes.data() + i, length);
    if (!isControl(c) && !isHidden(c)) {
      if (out.size() + length > shownNameBytes) break;
      out.append(decoded, i, length);
    }
    i += length;
  }
  return out;
}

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
