#include "HalvornStream/base/Base64.h"

#include <array>

namespace halvorn::base64 {
namespace {

constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr int invalid = -1;
constexpr std::size_t groupChars = 4;
constexpr std::size_t groupBytes = 3;

constexpr std::array<int, 256> makeValues() {
  std::array<int, 256> values{};
  values.fill(invalid);
  for (std::size_t i = 0; i < alphabet.size(); ++i)
    values[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
  return values;
}
constexpr auto values = makeValues();

}  // namespace

std::string encode(ByteView bytes) {
  std::string out;
  out.reserve((bytes.size() + groupBytes - 1) / groupBytes * groupChars);
  std::size_t i = 0;
  for (; i + groupBytes <= bytes.size(); i += groupBytes) {
    const std::uint32_t n =
        (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    out += alphabet[n & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const std::uint32_t n = std::uint32_t{bytes[i]} << 16;
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

std::optional<Bytes> decode(std::string_view text) {
  if (text.size() % groupChars != 0) return std::nullopt;
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  Bytes out;
  out.reserve(text.size() / groupChars * groupBytes);
  for (std::size_t i = 0; i < text.size(); i += groupChars) {
    const bool last = i + groupChars == text.size();
    const std::size_t padded = last ? padding : 0;
    std::uint32_t n = 0;
    for (std::size_t j = 0; j < groupChars; ++j) {
      int value = 0;
      if (j < groupChars - padded) {
        value = values[static_cast<unsigned char>(text[i + j])];
        if (value == invalid) return std::nullopt;
      }
      n = (n << 6) | static_cast<std::uint32_t>(value);
    }
    // Non-zero bits under the padding would make two texts decode to the same bytes.
    if ((padded == 1 && (n & 0xFF) != 0) || (padded == 2 && (n & 0xFFFF) != 0)) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    if (padded < 2) out.push_back(static_cast<std::uint8_t>(n >> 8));
    if (padded < 1) out.push_back(static_cast<std::uint8_t>(n));
  }
  return out;
}

}  // namespace halvorn::base64
