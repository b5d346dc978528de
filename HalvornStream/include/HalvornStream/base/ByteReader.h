#pragma once
// Big-endian reader over a borrowed view. Every read checks the remaining length and
// yields nothing when too few bytes remain; a failed read consumes nothing.

#include <cstdint>
#include <optional>
#include <string>

#include "HalvornStream/base/Bytes.h"

namespace halvorn {

class ByteReader {
 public:
  explicit ByteReader(ByteView bytes) : bytes_(bytes) {}

  std::optional<std::uint8_t> u8();
  std::optional<std::uint16_t> u16();
  std::optional<std::uint32_t> u32();
  std::optional<std::uint64_t> u64();
  std::optional<std::int16_t> i16();
  std::optional<std::int32_t> i32();
  std::optional<std::int64_t> i64();
  std::optional<float> f32();
  std::optional<double> f64();
  std::optional<bool> boolean();  // any non-zero byte is true
  std::optional<ByteView> view(std::size_t count);
  std::optional<Bytes> bytes(std::size_t count);
  ByteView rest();  // everything that remains, possibly nothing

  std::size_t remaining() const { return bytes_.size() - offset_; }
  std::size_t offset() const { return offset_; }
  bool atEnd() const { return remaining() == 0; }
  bool skip(std::size_t count);

 private:
  template <typename T>
  std::optional<T> unsignedValue();

  ByteView bytes_;
  std::size_t offset_ = 0;
};

}  // namespace halvorn
