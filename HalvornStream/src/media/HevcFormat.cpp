#include "HalvornStream/media/HevcFormat.h"

#include "HalvornStream/media/NalUnits.h"

namespace halvorn {

namespace {

constexpr int largestSide = 16384;  // far beyond any display; refuses absurd SPS values
constexpr int largestSubLayers = 7;

class BitReader {
 public:
  explicit BitReader(ByteView bytes) : bytes_(bytes) {}

  std::optional<std::uint32_t> bits(int count) {
    std::uint32_t value = 0;
    for (int i = 0; i < count; ++i) {
      if (position_ >= bytes_.size() * 8) return std::nullopt;
      const auto bit = (bytes_[position_ / 8] >> (7 - position_ % 8)) & 1;
      value = (value << 1) | bit;
      ++position_;
    }
    return value;
  }

  bool skip(int count) {
    if (position_ + static_cast<std::size_t>(count) > bytes_.size() * 8) return false;
    position_ += static_cast<std::size_t>(count);
    return true;
  }

  // Unsigned exp-Golomb; refuses codes longer than 31 leading zeros.
  std::optional<std::uint32_t> ue() {
    int zeros = 0;
    while (true) {
      auto bit = bits(1);
      if (!bit) return std::nullopt;
      if (*bit == 1) break;
      if (++zeros > 31) return std::nullopt;
    }
    auto rest = bits(zeros);
    if (!rest) return std::nullopt;
    return static_cast<std::uint32_t>((std::uint64_t{1} << zeros) - 1 + *rest);
  }

 private:
  ByteView bytes_;
  std::size_t position_ = 0;
};

bool skipProfileTierLevel(BitReader& r, int maxSubLayersMinus1) {
  if (!r.skip(88) || !r.skip(8)) return false;  // general profile (88 bits) and level
  bool profilePresent[largestSubLayers] = {};
  bool levelPresent[largestSubLayers] = {};
  for (int i = 0; i < maxSubLayersMinus1; ++i) {
    auto p = r.bits(1);
    auto l = r.bits(1);
    if (!p || !l) return false;
    profilePresent[i] = *p;
    levelPresent[i] = *l;
  }
  if (maxSubLayersMinus1 > 0 && !r.skip(2 * (8 - maxSubLayersMinus1))) return false;
  for (int i = 0; i < maxSubLayersMinus1; ++i) {
    if (profilePresent[i] && !r.skip(88)) return false;
    if (levelPresent[i] && !r.skip(8)) return false;
  }
  return true;
}

bool readSps(ByteView unit, HevcFormat& format) {
  if (unit.size() < 3) return false;
  const Bytes rbsp = nal::unescapeRbsp(unit.subspan(2));
  BitReader r(rbsp);
  if (!r.skip(4)) return false;  // sps_video_parameter_set_id
  auto maxSubLayersMinus1 = r.bits(3);
  if (!maxSubLayersMinus1 || *maxSubLayersMinus1 > 6 || !r.skip(1)) return false;
  if (!skipProfileTierLevel(r, static_cast<int>(*maxSubLayersMinus1))) return false;
  auto spsId = r.ue();
  auto chroma = r.ue();
  if (!spsId || *spsId > 15 || !chroma || *chroma > 3) return false;
  if (*chroma == 3 && !r.skip(1)) return false;  // separate_colour_plane_flag
  auto width = r.ue();
  auto height = r.ue();
  if (!width || !height || *width == 0 || *height == 0 || *width > largestSide || *height > largestSide) {
    return false;
  }
  auto window = r.bits(1);
  if (!window) return false;
  std::uint32_t left = 0, right = 0, top = 0, bottom = 0;
  if (*window) {
    auto l = r.ue(), rr = r.ue(), t = r.ue(), b = r.ue();
    if (!l || !rr || !t || !b) return false;
    left = *l, right = *rr, top = *t, bottom = *b;
  }
  auto depthLuma = r.ue();
  auto depthChroma = r.ue();
  if (!depthLuma || !depthChroma || *depthLuma > 8 || *depthChroma > 8) return false;
  const std::uint32_t unitX = (*chroma == 1 || *chroma == 2) ? 2 : 1;
  const std::uint32_t unitY = *chroma == 1 ? 2 : 1;
  const std::uint64_t cropX = (std::uint64_t{left} + right) * unitX;
  const std::uint64_t cropY = (std::uint64_t{top} + bottom) * unitY;
  if (cropX >= *width || cropY >= *height) return false;
  format.chromaFormatIdc = static_cast<int>(*chroma);
  format.bitDepthLuma = static_cast<int>(*depthLuma) + 8;
  format.bitDepthChroma = static_cast<int>(*depthChroma) + 8;
  format.width = static_cast<int>(*width - cropX);
  format.height = static_cast<int>(*height - cropY);
  return true;
}

}  // namespace

std::optional<HevcFormat> makeHevcFormat(const std::vector<Bytes>& parameterSets) {
  HevcFormat format;
  bool vps = false, sps = false, pps = false;
  for (const auto& set : parameterSets) {
    const auto type = nal::hevcType(set);
    if (!type) return std::nullopt;
    if (*type == static_cast<std::uint8_t>(nal::HevcNalType::vps)) {
      vps = true;
    } else if (*type == static_cast<std::uint8_t>(nal::HevcNalType::sps)) {
      if (!sps && !readSps(set, format)) return std::nullopt;
      sps = true;
    } else if (*type == static_cast<std::uint8_t>(nal::HevcNalType::pps)) {
      pps = true;
    } else {
      return std::nullopt;
    }
  }
  if (!vps || !sps || !pps) return std::nullopt;
  format.parameterSets = parameterSets;
  return format;
}

}  // namespace halvorn
