#include "HalvornStream/base/PixelBuffer.h"

#include <stdexcept>

namespace halvorn {

namespace {
constexpr int rowAlignment = 64;
constexpr int largestSide = 16384;  // beyond any display; keeps the sizes below in range

int align(int value) { return (value + rowAlignment - 1) / rowAlignment * rowAlignment; }
}  // namespace

int planeCount(PixelFormat format) {
  switch (format) {
    case PixelFormat::bgra:
      return 1;
    case PixelFormat::nv12:
    case PixelFormat::nv24:
      return 2;
    case PixelFormat::yuv420p:
    case PixelFormat::yuv444p:
      return 3;
  }
  return 1;
}

int planeWidth(PixelFormat format, int plane, int width) {
  if (plane == 0) return width;
  switch (format) {
    case PixelFormat::nv12:
    case PixelFormat::yuv420p:
      return (width + 1) / 2;
    default:
      return width;
  }
}

int planeHeight(PixelFormat format, int plane, int height) {
  if (plane == 0) return height;
  switch (format) {
    case PixelFormat::nv12:
    case PixelFormat::yuv420p:
      return (height + 1) / 2;
    default:
      return height;
  }
}

int bytesPerSample(PixelFormat format, int plane) {
  if (format == PixelFormat::bgra) return 4;
  if ((format == PixelFormat::nv12 || format == PixelFormat::nv24) && plane == 1) return 2;
  return 1;
}

PixelBuffer::PixelBuffer(PixelFormat format, int width, int height, ColorRange range)
    : format_(format), range_(range), width_(width), height_(height) {
  if (width <= 0 || height <= 0 || width > largestSide || height > largestSide) {
    throw std::invalid_argument("pixel buffer size out of range");
  }
  std::size_t total = 0;
  std::array<std::size_t, 3> offsets{};
  for (int i = 0; i < planeCount(format); ++i) {
    auto& p = planes_[static_cast<std::size_t>(i)];
    p.width = planeWidth(format, i, width);
    p.height = planeHeight(format, i, height);
    p.stride = align(p.width * bytesPerSample(format, i));
    offsets[static_cast<std::size_t>(i)] = total;
    total += static_cast<std::size_t>(p.stride) * static_cast<std::size_t>(p.height);
  }
  storage_.assign(total + rowAlignment, 0);
  auto* base = storage_.data();
  const auto misalignment = reinterpret_cast<std::uintptr_t>(base) % rowAlignment;
  if (misalignment != 0) base += rowAlignment - misalignment;
  for (int i = 0; i < planeCount(format); ++i) {
    planes_[static_cast<std::size_t>(i)].data = base + offsets[static_cast<std::size_t>(i)];
  }
}

std::shared_ptr<PixelBufferPool> PixelBufferPool::make(PixelFormat format, int width, int height,
                                                       ColorRange range, std::size_t keep) {
  return std::shared_ptr<PixelBufferPool>(new PixelBufferPool(format, width, height, range, keep));
}

PixelBufferRef PixelBufferPool::acquire() {
  std::unique_ptr<PixelBuffer> buffer;
  {
    std::lock_guard lock(mutex_);
    if (!free_.empty()) {
      buffer = std::move(free_.back());
      free_.pop_back();
    }
  }
  if (!buffer) buffer = std::make_unique<PixelBuffer>(format_, width_, height_, range_);
  buffer->timestamp = 0;
  std::weak_ptr<PixelBufferPool> pool = weak_from_this();
  return PixelBufferRef(buffer.release(), [pool](PixelBuffer* released) {
    if (auto owner = pool.lock()) {
      owner->giveBack(released);
    } else {
      delete released;
    }
  });
}

void PixelBufferPool::giveBack(PixelBuffer* buffer) {
  std::unique_ptr<PixelBuffer> owned(buffer);
  std::lock_guard lock(mutex_);
  if (free_.size() < keep_) free_.push_back(std::move(owned));
}

}  // namespace halvorn
