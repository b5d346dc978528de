#include "HalvornStream/media/NalUnits.h"

#include "HalvornStream/base/ByteReader.h"

namespace halvorn::nal {

namespace {
constexpr std::uint8_t startCode[] = {0, 0, 0, 1};
}

std::optional<std::vector<ByteView>> splitLengthPrefixed(ByteView data) {
  std::vector<ByteView> units;
  ByteReader reader(data);
  while (!reader.atEnd()) {
    auto length = reader.u32();
    if (!length || *length == 0) return std::nullopt;
    auto unit = reader.view(*length);
    if (!unit) return std::nullopt;
    units.push_back(*unit);
  }
  return units;
}

std::optional<Bytes> lengthPrefixedToAnnexB(ByteView data) {
  auto units = splitLengthPrefixed(data);
  if (!units) return std::nullopt;
  Bytes out;
  out.reserve(data.size() + 16);
  for (auto unit : *units) appendAnnexB(out, unit);
  return out;
}

void appendAnnexB(Bytes& out, ByteView unit) {
  out.insert(out.end(), std::begin(startCode), std::end(startCode));
  out.insert(out.end(), unit.begin(), unit.end());
}

Bytes toLengthPrefixed(const std::vector<ByteView>& units) {
  Bytes out;
  for (auto unit : units) {
    const auto size = static_cast<std::uint32_t>(unit.size());
    out.push_back(static_cast<std::uint8_t>(size >> 24));
    out.push_back(static_cast<std::uint8_t>(size >> 16));
    out.push_back(static_cast<std::uint8_t>(size >> 8));
    out.push_back(static_cast<std::uint8_t>(size));
    out.insert(out.end(), unit.begin(), unit.end());
  }
  return out;
}

std::optional<std::uint8_t> hevcType(ByteView unit) {
  if (unit.size() < 2) return std::nullopt;
  return static_cast<std::uint8_t>((unit[0] >> 1) & 0x3F);
}

Bytes unescapeRbsp(ByteView unit) {
  Bytes out;
  out.reserve(unit.size());
  int zeros = 0;
  for (auto byte : unit) {
    if (zeros >= 2 && byte == 3) {
      zeros = 0;
      continue;
    }
    zeros = byte == 0 ? zeros + 1 : 0;
    out.push_back(byte);
  }
  return out;
}

}  // namespace halvorn::nal
