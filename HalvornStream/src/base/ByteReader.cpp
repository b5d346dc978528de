#include "HalvornStream/base/ByteReader.h"

#include <bit>

namespace halvorn {

template <typename T>
std::optional<T> ByteReader::unsignedValue() {
  if (remaining() < sizeof(T)) return std::nullopt;
  T value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    value = static_cast<T>((value << 8) | bytes_[offset_ + i]);
  }
  offset_ += sizeof(T);
  return value;
}

std::optional<std::uint8_t> ByteReader::u8() { return unsignedValue<std::uint8_t>(); }
std::optional<std::uint16_t> ByteReader::u16() { return unsignedValue<std::uint16_t>(); }
std::optional<std::uint32_t> ByteReader::u32() { return unsignedValue<std::uint32_t>(); }
std::optional<std::uint64_t> ByteReader::u64() { return unsignedValue<std::uint64_t>(); }

std::optional<std::int16_t> ByteReader::i16() {
  auto v = u16();
  if (!v) return std::nullopt;
  return static_cast<std::int16_t>(*v);
}
std::optional<std::int32_t> ByteReader::i32() {
  auto v = u32();
  if (!v) return std::nullopt;
  return static_cast<std::int32_t>(*v);
}
std::optional<std::int64_t> ByteReader::i64() {
  auto v = u64();
  if (!v) return std::nullopt;
  return static_cast<std::int64_t>(*v);
}
std::optional<float> ByteReader::f32() {
  auto v = u32();
  if (!v) return std::nullopt;
  return std::bit_cast<float>(*v);
}
std::optional<double> ByteReader::f64() {
  auto v = u64();
  if (!v) return std::nullopt;
  return std::bit_cast<double>(*v);
}
std::optional<bool> ByteReader::boolean() {
  auto v = u8();
  if (!v) return std::nullopt;
  return *v != 0;
}

std::optional<ByteView> ByteReader::view(std::size_t count) {
  if (remaining() < count) return std::nullopt;
  auto out = bytes_.subspan(offset_, count);
  offset_ += count;
  return out;
}

std::optional<Bytes> ByteReader::bytes(std::size_t count) {
  auto v = view(count);
  if (!v) return std::nullopt;
  return Bytes(v->begin(), v->end());
}

ByteView ByteReader::rest() {
  auto out = bytes_.subspan(offset_);
  offset_ = bytes_.size();
  return out;
}

bool ByteReader::skip(std::size_t count) {
  if (remaining() < count) return false;
  offset_ += count;
  return true;
}

}  // namespace halvorn
