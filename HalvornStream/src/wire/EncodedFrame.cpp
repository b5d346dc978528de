#include "HalvornStream/wire/EncodedFrame.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "HalvornStream/base/ByteReader.h"
#include "HalvornStream/base/ByteWriter.h"

namespace halvorn {

namespace {

constexpr std::size_t maxParameterSets = std::numeric_limits<std::uint8_t>::max();
constexpr std::size_t maxParameterSetSize = std::numeric_limits<std::uint16_t>::max();
constexpr std::size_t maxWrittenParts = std::numeric_limits<std::uint8_t>::max();
constexpr std::uint64_t maxPartData = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint8_t partKeyframeFlag = 0x01;
constexpr std::size_t parityLengthSize = 2;

bool writeParameterSets(ByteWriter& writer, const std::vector<Bytes>& sets) {
  if (sets.size() > maxParameterSets) return false;
  writer.u8(static_cast<std::uint8_t>(sets.size()));
  for (const Bytes& set : sets) {
    if (set.size() > maxParameterSetSize) return false;
    writer.u16(static_cast<std::uint16_t>(set.size())).bytes(set);
  }
  return true;
}

std::optional<std::vector<Bytes>> readParameterSets(ByteReader& reader) {
  const auto count = reader.u8();
  if (!count) return std::nullopt;
  std::vector<Bytes> sets;
  sets.reserve(*count);
  for (unsigned i = 0; i < *count; ++i) {
    const auto length = reader.u16();
    if (!length) return std::nullopt;
    auto set = reader.bytes(*length);
    if (!set) return std::nullopt;
    sets.push_back(std::move(*set));
  }
  return sets;
}

// XORs `count` bytes of `from` into `into`, eight at a time where it can.
void xorInto(std::uint8_t* into, const std::uint8_t* from, std::size_t count) {
  std::size_t i = 0;
  for (; i + sizeof(std::uint64_t) <= count; i += sizeof(std::uint64_t)) {
    std::uint64_t a;
    std::uint64_t b;
    std::memcpy(&a, into + i, sizeof a);
    std::memcpy(&b, from + i, sizeof b);
    a ^= b;
    std::memcpy(into + i, &a, sizeof a);
  }
  for (; i < count; ++i) into[i] ^= from[i];
}

std::size_t parameterSetBytes(const std::vector<Bytes>& sets) {
  std::size_t total = 1;
  for (const Bytes& set : sets) total += 2 + set.size();
  return total;
}

}  // namespace

Bytes EncodedFrame::payload() const {
  if (!parts) {
    ByteWriter writer(parameterSetBytes(parameterSets) + data.size());
    if (!writeParameterSets(writer, parameterSets)) return {};
    writer.bytes(data);
    return writer.take();
  }
  if (parts->size() > maxWrittenParts) return {};
  std::size_t size = 1;
  for (const Part& part : *parts) size += 1 + parameterSetBytes(part.parameterSets) + 4 + part.data.size();
  ByteWriter writer(size);
  writer.u8(static_cast<std::uint8_t>(parts->size()));
  for (const Part& part : *parts) {
    writer.u8(part.isKeyframe ? partKeyframeFlag : 0);
    if (!writeParameterSets(writer, part.parameterSets)) return {};
    if (part.data.size() > maxPartData) return {};
    writer.u32(static_cast<std::uint32_t>(part.data.size())).bytes(part.data);
  }
  return writer.take();
}

std::vector<VideoPacket> EncodedFrame::packets(int dataPerParity) const {
  const Bytes whole = payload();
  // An empty payload is the refusal of `payload()`; one beyond the 16-bit packet count is
  // refused too rather than letting the count wrap.
  if (whole.empty() || whole.size() > maxPayload) return {};
  const std::size_t count = (whole.size() + maxPacketPayload - 1) / maxPacketPayload;
  std::size_t groups = 0;
  if (dataPerParity > 0) {
    const auto per = static_cast<std::size_t>(dataPerParity);
    groups = std::min((count + per - 1) / per, maxParityGroups);
  }

  VideoPacket header;
  header.frame = number;
  header.count = static_cast<std::uint16_t>(count);
  header.isKeyframe = isKeyframe;
  header.captureTime = captureTime;
  header.fecGroups = static_cast<std::uint8_t>(groups);
  header.isReference = isReference;
  header.refreshBase = refreshBase;
  header.inBands = parts.has_value();

  std::vector<VideoPacket> result;
  result.reserve(count + groups);
  const ByteView all(whole);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t start = i * maxPacketPayload;
    const ByteView piece = all.subspan(start, std::min(maxPacketPayload, whole.size() - start));
    VideoPacket packet = header;
    packet.index = static_cast<std::uint16_t>(i);
    packet.payload.assign(piece.begin(), piece.end());
    result.push_back(std::move(packet));
  }
  std::vector<ByteView> members;
  members.reserve(groups == 0 ? 0 : (count + groups - 1) / groups);
  for (std::size_t j = 0; j < groups; ++j) {
    members.clear();
    for (std::size_t i = j; i < count; i += groups) members.emplace_back(result[i].payload);
    VideoPacket packet = header;
    packet.index = static_cast<std::uint16_t>(j);
    packet.isParity = true;
    packet.payload = parity(members);
    result.push_back(std::move(packet));
  }
  return result;
}

std::optional<EncodedFrame> EncodedFrame::fromPayload(std::uint32_t number, bool isKeyframe,
                                                      HostTime captureTime, ByteView payload,
                                                      bool isReference,
                                                      std::optional<std::uint32_t> refreshBase,
                                                      bool inBands) {
  if (payload.empty()) return std::nullopt;
  EncodedFrame frame;
  frame.number = number;
  frame.isKeyframe = isKeyframe;
  frame.captureTime = captureTime;
  frame.isReference = isReference;
  frame.refreshBase = refreshBase;
  ByteReader reader(payload);
  if (!inBands) {
    auto sets = readParameterSets(reader);
    if (!sets) return std::nullopt;
    frame.parameterSets = std::move(*sets);
    const ByteView rest = reader.rest();
    frame.data.assign(rest.begin(), rest.end());
    return frame;
  }
  const auto partCount = reader.u8();
  if (!partCount || *partCount == 0 || *partCount > maxParts) return std::nullopt;
  std::vector<Part> parts;
  parts.reserve(*partCount);
  for (unsigned i = 0; i < *partCount; ++i) {
    const auto flags = reader.u8();
    if (!flags) return std::nullopt;
    auto sets = readParameterSets(reader);
    if (!sets) return std::nullopt;
    const auto length = reader.u32();
    if (!length) return std::nullopt;
    auto bytes = reader.bytes(*length);
    if (!bytes) return std::nullopt;
    parts.push_back(Part{(*flags & partKeyframeFlag) != 0, std::move(*sets), std::move(*bytes)});
  }
  if (!reader.atEnd()) return std::nullopt;
  frame.parts = std::move(parts);
  return frame;
}

std::vector<std::optional<EncodedFrame>> EncodedFrame::bandFrames() const {
  if (!parts) return {*this};
  std::vector<std::optional<EncodedFrame>> bands;
  bands.reserve(parts->size());
  for (const Part& part : *parts) {
    if (part.isUnchanged()) {
      bands.emplace_back(std::nullopt);
      continue;
    }
    EncodedFrame band;
    band.number = number;
    band.isKeyframe = part.isKeyframe;
    band.captureTime = captureTime;
    band.parameterSets = part.parameterSets;
    band.data = part.data;
    bands.emplace_back(std::move(band));
  }
  return bands;
}

Bytes parity(std::span<const ByteView> members) {
  std::size_t longest = 0;
  for (const ByteView member : members) longest = std::max(longest, member.size());
  Bytes result(parityLengthSize + longest, 0);
  std::uint16_t lengths = 0;
  for (const ByteView member : members) {
    lengths ^= static_cast<std::uint16_t>(member.size());
    xorInto(result.data() + parityLengthSize, member.data(), member.size());
  }
  result[0] = static_cast<std::uint8_t>(lengths >> 8);
  result[1] = static_cast<std::uint8_t>(lengths & 0xFF);
  return result;
}

std::optional<Bytes> recoverPacket(ByteView parityPayload, std::span<const ByteView> others) {
  if (parityPayload.size() < parityLengthSize) return std::nullopt;
  std::uint16_t length = static_cast<std::uint16_t>((parityPayload[0] << 8) | parityPayload[1]);
  Bytes buffer(parityPayload.begin() + parityLengthSize, parityPayload.end());
  for (const ByteView member : others) {
    length ^= static_cast<std::uint16_t>(member.size());
    xorInto(buffer.data(), member.data(), std::min(member.size(), buffer.size()));
  }
  if (length > buffer.size()) return std::nullopt;
  buffer.resize(length);
  return buffer;
}

}  // namespace halvorn
