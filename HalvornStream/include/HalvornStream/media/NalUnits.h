#pragma once
// HEVC NAL-unit framing: the stream carries 4-byte length prefixes; libavcodec wants Annex B
// start codes. Every length is checked against what remains.

#include <optional>
#include <vector>

#include "HalvornStream/base/Bytes.h"

namespace halvorn::nal {

constexpr std::size_t lengthPrefixSize = 4;

enum class HevcNalType : std::uint8_t {
  vps = 32,
  sps = 33,
  pps = 34,
  accessUnitDelimiter = 35,
  prefixSei = 39
};

// The NAL units of length-prefixed `data`; nothing when a length is zero or runs past the end.
std::optional<std::vector<ByteView>> splitLengthPrefixed(ByteView data);
// Annex B bytes (00 00 00 01 before each unit) for length-prefixed `data`; nothing when malformed.
std::optional<Bytes> lengthPrefixedToAnnexB(ByteView data);
void appendAnnexB(Bytes& out, ByteView unit);
// Length-prefixed bytes for bare units (what an encoder produces).
Bytes toLengthPrefixed(const std::vector<ByteView>& units);

// The unit's type from its two-byte header; nothing for an empty or one-byte unit.
std::optional<std::uint8_t> hevcType(ByteView unit);
// The payload with emulation-prevention bytes (00 00 03) removed.
Bytes unescapeRbsp(ByteView unit);

}  // namespace halvorn::nal
