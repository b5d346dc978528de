#include "HalvornStream/wire/RemoteDisplay.h"

#include "HalvornStream/base/Utf8.h"

namespace halvorn {

void writeRemoteDisplay(ByteWriter& writer, const RemoteDisplay& display) {
  const std::string name = utf8::prefixBytes(display.name, RemoteDisplay::maxNameBytes);
  writer.u32(display.id).u16(display.width).u16(display.height);
  writer.u8(static_cast<std::uint8_t>(name.size())).text(name);
}

std::optional<RemoteDisplay> readRemoteDisplay(ByteReader& reader) {
  auto id = reader.u32();
  auto width = reader.u16();
  auto height = reader.u16();
  auto length = reader.u8();
  if (!id || !width || !height || !length) return std::nullopt;
  auto name = reader.view(*length);
  if (!name) return std::nullopt;
  return RemoteDisplay{*id, utf8::decodeLossy(*name), *width, *height};
}

}  // namespace halvorn
