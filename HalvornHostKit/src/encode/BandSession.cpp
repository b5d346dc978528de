#include "HalvornHostKit/encode/BandSession.h"

#include <algorithm>

namespace halvorn {

namespace {
constexpr std::int64_t bitsPerKilobit = 1000;
constexpr std::int64_t bitsPerByte = 8;

bool isSubsampled(PixelFormat format) {
  return format == PixelFormat::nv12 || format == PixelFormat::yuv420p;
}
}  // namespace

std::optional<BandOutput> readBandOutput(const CompressedSample& sample) {
  if (!sample.data) return std::nullopt;
  BandOutput output;
  output.isKeyframe = !sample.notSync;
  if (output.isKeyframe) {
    for (const auto& set : sample.parameterSets) {
      if (!set.empty()) output.parameterSets.push_back(set);
    }
  }
  if (sample.data->empty()) return std::nullopt;
  output.data = *sample.data;
  output.token = sample.token;
  return output;
}

bool formatSuitsChroma(PixelFormat format, Chroma chroma) {
  switch (chroma) {
    case Chroma::yuv420:
      return format == PixelFormat::yuv420p || format == PixelFormat::nv12;
    case Chroma::yuv444:
      return format == PixelFormat::yuv444p || format == PixelFormat::nv24;
  }
  return false;
}

std::optional<BandPicture> makeBandView(const PixelBufferRef& source, int width, int height, Chroma chroma,
                                        BandRect band) {
  if (!source || source->width() != width || source->height() != height) return std::nullopt;
  if (!formatSuitsChroma(source->format(), chroma)) return std::nullopt;
  if (band.top < 0 || band.height <= 0 || band.top > height - band.height) return std::nullopt;
  const bool subsampled = isSubsampled(source->format());
  if (subsampled && band.top % 2 != 0) return std::nullopt;
  BandPicture view;
  view.source = source;
  view.format = source->format();
  view.width = width;
  view.height = band.height;
  for (int p = 0; p < source->planes(); ++p) {
    const int rowsAbove = p > 0 && subsampled ? band.top / 2 : band.top;
    view.planes[static_cast<std::size_t>(p)] = source->row(p, rowsAbove);
    view.strides[static_cast<std::size_t>(p)] = source->plane(p).stride;
  }
  return view;
}

BandRate bandRate(std::int64_t kbps, std::int64_t bands) {
  const std::int64_t perBand = std::max<std::int64_t>(kbps / std::max<std::int64_t>(bands, 1), 1);
  const std::int64_t bitsPerSecond = perBand * bitsPerKilobit;
  // One and a half times the average in any one second.
  return {bitsPerSecond, bitsPerSecond / bitsPerByte * 3 / 2};
}

VideoEncoderError::VideoEncoderError(int code, const std::string& reason)
    : std::runtime_error("VideoEncoder error " + std::to_string(code) + ": " + reason), code_(code) {}

}  // namespace halvorn
