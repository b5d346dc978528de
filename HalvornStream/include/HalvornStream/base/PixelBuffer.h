#pragma once
// One reference-counted picture type shared by capture, encoder, decoder and compositor:
// a format, a size, and up to three planes with their strides. Buffers come from a pool
// so that steady streaming allocates nothing.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace halvorn {

enum class PixelFormat : std::uint8_t {
  bgra,     // one plane, 4 bytes per pixel, B G R A in memory
  nv12,     // 4:2:0: a Y plane and an interleaved CbCr plane at half width and height
  nv24,     // 4:4:4: a Y plane and an interleaved CbCr plane at full size
  yuv420p,  // 4:2:0: three planes
  yuv444p,  // 4:4:4: three planes
};

enum class ColorRange : std::uint8_t { video, full };

int planeCount(PixelFormat format);
// Width and height in samples of plane `plane` for a picture of `width` x `height`.
int planeWidth(PixelFormat format, int plane, int width);
int planeHeight(PixelFormat format, int plane, int height);
// Bytes per sample of one row of `plane` (2 for interleaved CbCr, 4 for BGRA).
int bytesPerSample(PixelFormat format, int plane);

class PixelBuffer {
 public:
  struct Plane {
    std::uint8_t* data = nullptr;
    int stride = 0;  // bytes from one row to the next
    int width = 0;   // samples
    int height = 0;  // rows
  };

  // A buffer with its own memory, rows aligned to 64 bytes. Throws std::invalid_argument
  // for a non-positive or absurd size.
  PixelBuffer(PixelFormat format, int width, int height, ColorRange range = ColorRange::video);
  PixelBuffer(const PixelBuffer&) = delete;
  PixelBuffer& operator=(const PixelBuffer&) = delete;

  PixelFormat format() const { return format_; }
  ColorRange range() const { return range_; }
  void setRange(ColorRange range) { range_ = range; }
  int width() const { return width_; }
  int height() const { return height_; }
  int planes() const { return planeCount(format_); }
  const Plane& plane(int index) const { return planes_.at(static_cast<std::size_t>(index)); }
  std::uint8_t* row(int planeIndex, int y) const {
    const auto& p = plane(planeIndex);
    return p.data + static_cast<std::ptrdiff_t>(p.stride) * y;
  }
  // Capture time or any other stamp the producer sets.
  std::uint64_t timestamp = 0;

 private:
  PixelFormat format_;
  ColorRange range_;
  int width_;
  int height_;
  std::vector<std::uint8_t> storage_;
  std::array<Plane, 3> planes_{};
};

using PixelBufferRef = std::shared_ptr<PixelBuffer>;

// Hands out buffers of one format and size, taking them back when the last reference goes.
// Thread-safe; buffers may outlive the pool.
class PixelBufferPool : public std::enable_shared_from_this<PixelBufferPool> {
 public:
  static std::shared_ptr<PixelBufferPool> make(PixelFormat format, int width, int height,
                                               ColorRange range = ColorRange::video, std::size_t keep = 4);

  PixelBufferRef acquire();
  PixelFormat format() const { return format_; }
  int width() const { return width_; }
  int height() const { return height_; }

 private:
  PixelBufferPool(PixelFormat format, int width, int height, ColorRange range, std::size_t keep)
      : format_(format), width_(width), height_(height), range_(range), keep_(keep) {}
  void giveBack(PixelBuffer* buffer);

  PixelFormat format_;
  int width_;
  int height_;
  ColorRange range_;
  std::size_t keep_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<PixelBuffer>> free_;
};

}  // namespace halvorn
