#include "HalvornStream/wire/InputEvent.h"

namespace halvorn {

namespace {

enum Kind : std::uint8_t { pointer = 1, scroll, key, smoothScroll, paste };

constexpr std::uint8_t lastScrollPhase = static_cast<std::uint8_t>(InputEvent::ScrollPhase::momentumEnded);
constexpr std::uint8_t lastPasteSource = static_cast<std::uint8_t>(InputEvent::PasteSource::image);

void write(ByteWriter& w, const InputEvent::Pointer& e) { w.u8(pointer).u16(e.x).u16(e.y).u8(e.buttons); }
void write(ByteWriter& w, const InputEvent::Scroll& e) { w.u8(scroll).i16(e.dx).i16(e.dy); }
void write(ByteWriter& w, const InputEvent::Key& e) { w.u8(key).u32(e.keysym).boolean(e.down); }
void write(ByteWriter& w, const InputEvent::SmoothScroll& e) {
  w.u8(smoothScroll).i16(e.dx).i16(e.dy).u8(static_cast<std::uint8_t>(e.phase));
}
void write(ByteWriter& w, const InputEvent::Paste& e) {
  w.u8(paste).u8(static_cast<std::uint8_t>(e.source)).u32(e.transfer);
}

std::optional<InputEvent> readPointer(ByteReader& r) {
  auto x = r.u16();
  auto y = r.u16();
  auto buttons = r.u8();
  if (!x || !y || !buttons) return std::nullopt;
  return InputEvent{InputEvent::Pointer{*x, *y, *buttons}};
}
std::optional<InputEvent> readScroll(ByteReader& r) {
  auto dx = r.i16();
  auto dy = r.i16();
  if (!dx || !dy) return std::nullopt;
  return InputEvent{InputEvent::Scroll{*dx, *dy}};
}
std::optional<InputEvent> readKey(ByteReader& r) {
  auto keysym = r.u32();
  auto down = r.boolean();
  if (!keysym || !down) return std::nullopt;
  return InputEvent{InputEvent::Key{*keysym, *down}};
}
std::optional<InputEvent> readSmoothScroll(ByteReader& r) {
  auto dx = r.i16();
  auto dy = r.i16();
  auto phase = r.u8();
  if (!dx || !dy || !phase || *phase > lastScrollPhase) return std::nullopt;
  return InputEvent{InputEvent::SmoothScroll{*dx, *dy, static_cast<InputEvent::ScrollPhase>(*phase)}};
}
std::optional<InputEvent> readPaste(ByteReader& r) {
  auto source = r.u8();
  if (!source || *source > lastPasteSource) return std::nullopt;
  auto transfer = r.u32();
  if (!transfer) return std::nullopt;
  return InputEvent{InputEvent::Paste{static_cast<InputEvent::PasteSource>(*source), *transfer}};
}

}  // namespace

void writeInputEvent(ByteWriter& writer, const InputEvent& event) {
  std::visit([&writer](const auto& e) { write(writer, e); }, event.value);
}

std::optional<InputEvent> readInputEvent(ByteReader& reader) {
  auto kind = reader.u8();
  if (!kind) return std::nullopt;
  switch (*kind) {
    case pointer:
      return readPointer(reader);
    case scroll:
      return readScroll(reader);
    case key:
      return readKey(reader);
    case smoothScroll:
      return readSmoothScroll(reader);
    case paste:
      return readPaste(reader);
    default:
      return std::nullopt;
  }
}

}  // namespace halvorn
