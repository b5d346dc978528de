#include "capture/Bt709Conversion.h"

#include <algorithm>
#include <stdexcept>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace halvorn {

namespace {
// Coefficients in 16-bit fixed point: BT.709 luma and chroma weights scaled to the limited
// ranges, 219 / 255 for Y' and 224 / 255 for Cb and Cr.
constexpr int shift = 16;
constexpr int yR = 11966, yG = 40254, yB = 4064;
constexpr int cbR = -6598, cbG = -22187, cbB = 28785;
constexpr int crR = 28785, crG = -26148, crB = -2637;
constexpr int lumaOffset = (16 << shift) + (1 << (shift - 1));
constexpr int chromaOffset = (128 << shift) + (1 << (shift - 1));
// 4:2:0 chroma comes from sums of 2x2 blocks, so its weights take two more bits of shift.
constexpr int blockShift = shift + 2;
constexpr int blockOffset = (128 << blockShift) + (1 << (blockShift - 1));

inline std::uint8_t clamp8(int value) { return static_cast<std::uint8_t>(std::clamp(value, 0, 255)); }

// Where one row of chroma goes: interleaved Cb Cr pairs, or two planes.
struct ChromaRow {
  std::uint8_t* cb;
  std::uint8_t* cr;
  int step;  // 2 when interleaved, 1 when planar
};

ChromaRow chromaRow(PixelBuffer& out, int y) {
  if (out.planes() == 2) {
    std::uint8_t* pairs = out.row(1, y);
    return {pairs, pairs + 1, 2};
  }
  return {out.row(1, y), out.row(2, y), 1};
}

void lumaRow(const std::uint8_t* bgra, int from, int width, std::uint8_t* y) {
  for (int x = from; x < width; ++x) {
    const int b = bgra[4 * x], g = bgra[4 * x + 1], r = bgra[4 * x + 2];
    y[x] = static_cast<std::uint8_t>((yR * r + yG * g + yB * b + lumaOffset) >> shift);
  }
}

void fullChromaRow(const std::uint8_t* bgra, int from, int width, const ChromaRow& out) {
  for (int x = from; x < width; ++x) {
    const int b = bgra[4 * x], g = bgra[4 * x + 1], r = bgra[4 * x + 2];
    out.cb[out.step * x] = clamp8((cbR * r + cbG * g + cbB * b + chromaOffset) >> shift);
    out.cr[out.step * x] = clamp8((crR * r + crG * g + crB * b + chromaOffset) >> shift);
  }
}

// Chroma samples [from, count) of a 4:2:0 row from its two pixel rows; a last odd column
// counts twice.
void blockChromaRow(const std::uint8_t* top, const std::uint8_t* bottom, int from, int width,
                    const ChromaRow& out) {
  const auto block = [&out](int cx, int b, int g, int r) {
    out.cb[out.step * cx] = clamp8((cbR * r + cbG * g + cbB * b + blockOffset) >> blockShift);
    out.cr[out.step * cx] = clamp8((crR * r + crG * g + crB * b + blockOffset) >> blockShift);
  };
  const int pairs = width / 2;
  for (int cx = from; cx < pairs; ++cx) {
    const std::uint8_t* t = top + 8 * cx;
    const std::uint8_t* u = bottom + 8 * cx;
    block(cx, t[0] + t[4] + u[0] + u[4], t[1] + t[5] + u[1] + u[5], t[2] + t[6] + u[2] + u[6]);
  }
  if (width % 2 != 0 && from <= pairs) {
    const std::uint8_t* t = top + 4 * (width - 1);
    const std::uint8_t* u = bottom + 4 * (width - 1);
    block(pairs, 2 * (t[0] + u[0]), 2 * (t[1] + u[1]), 2 * (t[2] + u[2]));
  }
}

#if defined(__x86_64__)
// The same sums eight samples at a time, in 32-bit lanes, so the results match the loops
// above to the bit. Each returns how many samples it did; the loops above do the rest.

constexpr int lanes = 8;

struct Channels {
  __m256i b, g, r;
};

__attribute__((target("avx2"))) inline Channels channels(const std::uint8_t* bgra) {
  const __m256i pixels = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bgra));
  const __m256i byte = _mm256_set1_epi32(0xFF);
  return {_mm256_and_si256(pixels, byte), _mm256_and_si256(_mm256_srli_epi32(pixels, 8), byte),
          _mm256_and_si256(_mm256_srli_epi32(pixels, 16), byte)};
}

__attribute__((target("avx2"))) inline __m256i weigh(const Channels& c, int wr, int wg, int wb, int offset,
                                                     int bits) {
  __m256i sum = _mm256_mullo_epi32(c.r, _mm256_set1_epi32(wr));
  sum = _mm256_add_epi32(sum, _mm256_mullo_epi32(c.g, _mm256_set1_epi32(wg)));
  sum = _mm256_add_epi32(sum, _mm256_mullo_epi32(c.b, _mm256_set1_epi32(wb)));
  sum = _mm256_add_epi32(sum, _mm256_set1_epi32(offset));
  return _mm256_srai_epi32(sum, bits);
}

// Eight 32-bit lanes, clamped to 0..255, into eight bytes in order.
__attribute__((target("avx2"))) inline void store8(__m256i values, std::uint8_t* out) {
  const __m256i words = _mm256_packs_epi32(values, values);  // lanes 0-3, 0-3 | 4-7, 4-7
  const __m256i bytes = _mm256_packus_epi16(words, words);
  const __m128i eight = _mm_unpacklo_epi32(_mm256_castsi256_si128(bytes), _mm256_extracti128_si256(bytes, 1));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out), eight);
}

// Cb and Cr of eight samples, stored interleaved as one 16-byte write when `step` is 2.
__attribute__((target("avx2"))) inline void storeChroma(__m256i cb, __m256i cr, const ChromaRow& out,
                                                        int cx) {
  if (out.step == 1) {
    store8(cb, out.cb + cx);
    store8(cr, out.cr + cx);
    return;
  }
  const __m256i words = _mm256_packs_epi32(cb, cr);  // cb0-3 cr0-3 | cb4-7 cr4-7
  const __m256i bytes = _mm256_packus_epi16(words, words);
  const __m128i low = _mm256_castsi256_si128(bytes);  // cb0-3 cr0-3 (twice)
  const __m128i high = _mm256_extracti128_si256(bytes, 1);
  const __m128i cbs = _mm_unpacklo_epi32(low, high);  // cb0-3 cb4-7 cr0-3 cr4-7
  const __m128i pairs = _mm_unpacklo_epi8(cbs, _mm_srli_si128(cbs, 8));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out.cb + 2 * cx), pairs);
}

__attribute__((target("avx2"))) int lumaRowAvx2(const std::uint8_t* bgra, int width, std::uint8_t* y) {
  int x = 0;
  for (; x + lanes <= width; x += lanes)
    store8(weigh(channels(bgra + 4 * x), yR, yG, yB, lumaOffset, shift), y + x);
  return x;
}

__attribute__((target("avx2"))) int fullChromaRowAvx2(const std::uint8_t* bgra, int width,
                                                      const ChromaRow& out) {
  int x = 0;
  for (; x + lanes <= width; x += lanes) {
    const Channels c = channels(bgra + 4 * x);
    storeChroma(weigh(c, cbR, cbG, cbB, chromaOffset, shift), weigh(c, crR, crG, crB, chromaOffset, shift),
                out, x);
  }
  return x;
}

// Sums of horizontal pairs of 16 pixels, in pixel order.
__attribute__((target("avx2"))) inline __m256i pairSums(__m256i first, __m256i second) {
  // hadd works within 128-bit halves: the result comes as 0 1 4 5 | 2 3 6 7.
  return _mm256_permute4x64_epi64(_mm256_hadd_epi32(first, second), 0b11011000);
}

__attribute__((target("avx2"))) int blockChromaRowAvx2(const std::uint8_t* top, const std::uint8_t* bottom,
                                                       int width, const ChromaRow& out) {
  int cx = 0;
  for (; 2 * (cx + lanes) <= width; cx += lanes) {
    const Channels t0 = channels(top + 8 * cx);
    const Channels t1 = channels(top + 8 * cx + 32);
    const Channels u0 = channels(bottom + 8 * cx);
    const Channels u1 = channels(bottom + 8 * cx + 32);
    const Channels sums{_mm256_add_epi32(pairSums(t0.b, t1.b), pairSums(u0.b, u1.b)),
                        _mm256_add_epi32(pairSums(t0.g, t1.g), pairSums(u0.g, u1.g)),
                        _mm256_add_epi32(pairSums(t0.r, t1.r), pairSums(u0.r, u1.r))};
    storeChroma(weigh(sums, cbR, cbG, cbB, blockOffset, blockShift),
                weigh(sums, crR, crG, crB, blockOffset, blockShift), out, cx);
  }
  return cx;
}

bool hasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}
#else
int lumaRowAvx2(const std::uint8_t*, int, std::uint8_t*) { return 0; }
int fullChromaRowAvx2(const std::uint8_t*, int, const ChromaRow&) { return 0; }
int blockChromaRowAvx2(const std::uint8_t*, const std::uint8_t*, int, const ChromaRow&) { return 0; }
bool hasAvx2() { return false; }
#endif

bool subsampled(PixelFormat format) { return format == PixelFormat::nv12 || format == PixelFormat::yuv420p; }

}  // namespace

void bgraToBt709(const std::uint8_t* pixels, int stride, int width, int height, PixelBuffer& out) {
  const PixelFormat format = out.format();
  if (format != PixelFormat::nv12 && format != PixelFormat::nv24 && format != PixelFormat::yuv420p &&
      format != PixelFormat::yuv444p) {
    throw std::invalid_argument("Y'CbCr output only");
  }
  const bool fast = hasAvx2();
  const auto source = [pixels, stride](int y) { return pixels + static_cast<std::ptrdiff_t>(stride) * y; };
  for (int y = 0; y < height; ++y) {
    std::uint8_t* luma = out.row(0, y);
    lumaRow(source(y), fast ? lumaRowAvx2(source(y), width, luma) : 0, width, luma);
  }
  if (!subsampled(format)) {
    for (int y = 0; y < height; ++y) {
      const ChromaRow row = chromaRow(out, y);
      fullChromaRow(source(y), fast ? fullChromaRowAvx2(source(y), width, row) : 0, width, row);
    }
    return;
  }
  for (int cy = 0; cy < (height + 1) / 2; ++cy) {
    const std::uint8_t* top = source(2 * cy);
    const std::uint8_t* bottom = source(std::min(2 * cy + 1, height - 1));
    const ChromaRow row = chromaRow(out, cy);
    blockChromaRow(top, bottom, fast ? blockChromaRowAvx2(top, bottom, width, row) : 0, width, row);
  }
}

}  // namespace halvorn
