#pragma once
// Big-endian writer that appends to one growing byte string.

#include <cstdint>
#include <string_view>

#include "HalvornStream/base/Bytes.h"

namespace halvorn {

class ByteWriter {
 public:
  ByteWriter() = default;
  explicit ByteWriter(std::size_t reserve) { bytes_.reserve(reserve); }

  ByteWriter& u8(std::uint8_t value);
  ByteWriter& u16(std::uint16_t value);
  ByteWriter& u32(std::uint32_t value);
  ByteWriter& u64(std::uint64_t value);
  ByteWriter& i16(std::int16_t value) { return u16(static_cast<std::uint16_t>(value)); }
  ByteWriter& i32(std::int32_t value) { return u32(static_cast<std::uint32_t>(value)); }
  ByteWriter& i64(std::int64_t value) { return u64(static_cast<std::uint64_t>(value)); }
  ByteWriter& f32(float value);
  ByteWriter& f64(double value);
  ByteWriter& boolean(bool value) { return u8(value ? 1 : 0); }
  ByteWriter& bytes(ByteView value);
  ByteWriter& text(std::string_view value) {
    return bytes(ByteView(reinterpret_cast<const std::uint8_t*>(value.data()), value.size()));
  }

  std::size_t size() const { return bytes_.size(); }
  const Bytes& data() const { return bytes_; }
  Bytes take() { return std::move(bytes_); }

 private:
  Bytes bytes_;
};

}  // namespace halvorn
