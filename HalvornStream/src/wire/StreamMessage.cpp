#include "HalvornStream/wire/StreamMessage.h"

#include <algorithm>
#include <array>

#include "HalvornStream/base/Utf8.h"
#include "HalvornStream/wire/StreamProtocol.h"

namespace halvorn {

namespace {

using M = StreamMessage;
using Read = std::optional<StreamMessage>;

static_assert(std::variant_size_v<M::Value> == 30);
static_assert(std::is_same_v<
              std::variant_alternative_t<static_cast<std::size_t>(M::Type::referenceReceived) - 1, M::Value>,
              M::ReferenceReceived>);

constexpr std::uint8_t helloSupports444 = 0x01;
constexpr std::uint8_t helloLocalCursor = 0x02;
constexpr std::uint8_t helloRefreshes = 0x04;
constexpr std::uint8_t helloBands = 0x08;
constexpr std::uint8_t helloHighRefresh = 0x10;

// Wraps a successfully read body; nothing when any piece was missing.
template <typename Body>
Read message(Body body) {
  return StreamMessage{std::move(body)};
}

Bytes copy(ByteView view) { return Bytes(view.begin(), view.end()); }

std::uint8_t bit(bool on, std::uint8_t flag) { return on ? flag : 0; }

// --- writers, one per layout -------------------------------------------------------------

void write(ByteWriter& w, const VideoPacket& p) {
  const std::uint8_t flags =
      bit(p.isKeyframe, M::videoKeyframeFlag) | bit(p.isParity, M::videoParityFlag) |
      bit(p.isRetransmission, M::videoRetransmissionFlag) | bit(p.isReference, M::videoReferenceFlag) |
      bit(p.refreshBase.has_value(), M::videoRefreshBaseFlag) | bit(p.inBands, M::videoInBandsFlag);
  w.u32(p.frame).u16(p.index).u16(p.count).u8(flags).u8(p.fecGroups).u64(p.captureTime);
  if (p.refreshBase) w.u32(*p.refreshBase);
  w.bytes(p.payload);
}
void write(ByteWriter& w, const M::Hello& h) {
  const std::uint8_t flags = bit(h.supports444, helloSupports444) | bit(h.localCursor, helloLocalCursor) |
                             bit(h.refreshes, helloRefreshes) | bit(h.bands, helloBands) |
                             bit(h.highRefresh, helloHighRefresh);
  w.u64(h.clientTime).u16(h.maxWidth).u16(h.maxHeight).u8(flags).u32(h.maxKbps);
}
void write(ByteWriter& w, const M::Config& c) {
  w.u16(c.width).u16(c.height).u8(wireValue(c.chroma)).u32(c.kbps);
}
void write(ByteWriter& w, const M::Report& r) { writeReport(w, r); }
void write(ByteWriter& w, const M::Pong& p) {
  w.u64(p.echo).u64(p.hostTime).u32(p.kbps).u8(p.fps).u32(p.inputAck).boolean(p.inputAllowed);
}
void write(ByteWriter&, const M::Bye&) {}
void write(ByteWriter& w, const M::Input& in) {
  const std::size_t count = std::min(in.events.size(), M::maxInputEvents);
  w.u32(in.firstSequence).u8(static_cast<std::uint8_t>(count));
  for (std::size_t i = 0; i < count; ++i) writeInputEvent(w, in.events[i]);
}
void write(ByteWriter& w, const M::PairingResult& p) { w.boolean(p.approved); }
void write(ByteWriter& w, const M::Clipboard& c) {
  w.u32(c.transfer).u16(c.index).u16(c.count).bytes(c.bytes);
}
void write(ByteWriter& w, const M::ClipboardAck& c) { w.u32(c.transfer); }
void write(ByteWriter& w, const M::Displays& d) {
  const std::size_t count = std::min(d.displays.size(), M::maxWrittenDisplays);
  w.u32(d.current).u8(static_cast<std::uint8_t>(count));
  for (std::size_t i = 0; i < count; ++i) writeRemoteDisplay(w, d.displays[i]);
}
void write(ByteWriter& w, const M::SelectDisplay& s) { w.u32(s.id); }
void write(ByteWriter& w, const M::Audio& a) { w.u32(a.sequence).bytes(a.packet); }
void write(ByteWriter& w, const M::AudioEnabled& a) { w.boolean(a.enabled); }
void write(ByteWriter& w, const HostInfo& h) { writeHostInfo(w, h); }
void write(ByteWriter& w, const M::Privacy& p) { w.boolean(p.enabled); }
void write(ByteWriter& w, const M::TransferOffer& t) {
  const std::string name = utf8::prefixBytes(t.name, M::maxTransferNameBytes);
  w.u32(t.id).u8(wireValue(t.kind)).u64(t.size).u16(static_cast<std::uint16_t>(name.size())).text(name);
}
void write(ByteWriter& w, const M::TransferData& t) { w.u32(t.id).u32(t.index).bytes(t.bytes); }
void write(ByteWriter& w, const M::TransferAck& t) { w.u32(t.id).u32(t.contiguous).u32(t.base).u64(t.mask); }
void write(ByteWriter& w, const M::TransferCancel& t) { w.u32(t.id); }
void write(ByteWriter& w, const M::Cursor& c) {
  w.u32(c.id).u16(c.x).u16(c.y).boolean(c.visible);
  if (c.inputApplied && c.serial) w.u32(*c.inputApplied).u32(*c.serial);
}
void write(ByteWriter& w, const M::CursorShape& c) {
  w.u32(c.id).u16(c.hotX).u16(c.hotY).u8(c.index).u8(c.count).bytes(c.bytes);
}
void write(ByteWriter& w, const M::CursorRequest& c) { w.u32(c.id); }
void write(ByteWriter& w, const M::Retransmit& r) {
  const std::size_t count = std::min(r.indices.size(), StreamProtocol::maxRetransmitIndices);
  w.u32(r.frame).u16(static_cast<std::uint16_t>(count));
  for (std::size_t i = 0; i < count; ++i) w.u16(r.indices[i]);
}
void write(ByteWriter&, const M::Identify&) {}
void write(ByteWriter&, const M::Identified&) {}
void write(ByteWriter& w, const M::Track& t) { w.u8(t.areas.rawValue); }
void write(ByteWriter& w, const M::Area& a) {
  w.u8(a.kind.rawValue).u16(a.x).u16(a.y).u16(a.width).u16(a.height);
}
void write(ByteWriter&, const M::FitFrontWindow&) {}
void write(ByteWriter& w, const M::ReferenceReceived& r) { w.u32(r.frame); }

// --- readers, one per layout --------------------------------------------------------------

Read readVideo(ByteReader& r) {
  auto frame = r.u32();
  auto index = r.u16();
  auto count = r.u16();
  auto flags = r.u8();
  auto fecGroups = r.u8();
  auto captureTime = r.u64();
  if (!frame || !index || !count || !flags || !fecGroups || !captureTime) return std::nullopt;
  VideoPacket p;
  p.frame = *frame;
  p.index = *index;
  p.count = *count;
  p.fecGroups = *fecGroups;
  p.captureTime = *captureTime;
  p.isKeyframe = (*flags & M::videoKeyframeFlag) != 0;
  p.isParity = (*flags & M::videoParityFlag) != 0;
  p.isRetransmission = (*flags & M::videoRetransmissionFlag) != 0;
  p.isReference = (*flags & M::videoReferenceFlag) != 0;
  p.inBands = (*flags & M::videoInBandsFlag) != 0;
  if (p.index >= p.count) return std::nullopt;
  if (p.isParity && p.index >= p.fecGroups) return std::nullopt;
  if ((*flags & M::videoRefreshBaseFlag) != 0) {
    if (p.isKeyframe) return std::nullopt;  // a keyframe is never coded against a reference
    p.refreshBase = r.u32();
    if (!p.refreshBase) return std::nullopt;
  }
  p.payload = copy(r.rest());
  return message(std::move(p));
}
Read readHello(ByteReader& r) {
  auto clientTime = r.u64();
  auto maxWidth = r.u16();
  auto maxHeight = r.u16();
  auto flags = r.u8();
  auto maxKbps = r.u32();
  if (!clientTime || !maxWidth || !maxHeight || !flags || !maxKbps) return std::nullopt;
  return message(M::Hello{*clientTime, *maxWidth, *maxHeight, (*flags & helloSupports444) != 0,
                          (*flags & helloLocalCursor) != 0, (*flags & helloRefreshes) != 0,
                          (*flags & helloBands) != 0, (*flags & helloHighRefresh) != 0, *maxKbps});
}
Read readConfig(ByteReader& r) {
  auto width = r.u16();
  auto height = r.u16();
  auto chromaByte = r.u8();
  auto kbps = r.u32();
  if (!width || !height || !chromaByte || !kbps) return std::nullopt;
  auto chroma = chromaFromWire(*chromaByte);
  if (!chroma) return std::nullopt;
  return message(M::Config{*width, *height, *chroma, *kbps});
}
Read readReportMessage(ByteReader& r) {
  auto report = readReport(r);
  if (!report) return std::nullopt;
  return message(std::move(*report));
}
Read readPong(ByteReader& r) {
  auto echo = r.u64();
  auto hostTime = r.u64();
  auto kbps = r.u32();
  auto fps = r.u8();
  if (!echo || !hostTime || !kbps || !fps) return std::nullopt;
  // Older hosts end here; the input fields then read as nothing applied, input not allowed.
  const std::uint32_t inputAck = r.u32().value_or(0);
  const bool inputAllowed = r.boolean().value_or(false);
  return message(M::Pong{*echo, *hostTime, *kbps, *fps, inputAck, inputAllowed});
}
Read readBye(ByteReader&) { return message(M::Bye{}); }
Read readInput(ByteReader& r) {
  auto firstSequence = r.u32();
  auto count = r.u8();
  if (!firstSequence || !count) return std::nullopt;
  M::Input input{*firstSequence, {}};
  input.events.reserve(*count);
  for (unsigned i = 0; i < *count; ++i) {
    auto event = readInputEvent(r);
    if (!event) return std::nullopt;
    input.events.push_back(std::move(*event));
  }
  return message(std::move(input));
}
Read readPairingResult(ByteReader& r) {
  auto approved = r.boolean();
  if (!approved) return std::nullopt;
  return message(M::PairingResult{*approved});
}
Read readClipboard(ByteReader& r) {
  auto transfer = r.u32();
  auto index = r.u16();
  auto count = r.u16();
  if (!transfer || !index || !count || *index >= *count) return std::nullopt;
  return message(M::Clipboard{*transfer, *index, *count, copy(r.rest())});
}
Read readClipboardAck(ByteReader& r) {
  auto transfer = r.u32();
  if (!transfer) return std::nullopt;
  return message(M::ClipboardAck{*transfer});
}
Read readDisplays(ByteReader& r) {
  auto current = r.u32();
  auto count = r.u8();
  if (!current || !count) return std::nullopt;
  M::Displays displays{*current, {}};
  displays.displays.reserve(*count);
  for (unsigned i = 0; i < *count; ++i) {
    auto display = readRemoteDisplay(r);
    if (!display) return std::nullopt;
    displays.displays.push_back(std::move(*display));
  }
  return message(std::move(displays));
}
Read readSelectDisplay(ByteReader& r) {
  auto id = r.u32();
  if (!id) return std::nullopt;
  return message(M::SelectDisplay{*id});
}
Read readAudio(ByteReader& r) {
  auto sequence = r.u32();
  if (!sequence) return std::nullopt;
  return message(M::Audio{*sequence, copy(r.rest())});
}
Read readAudioEnabled(ByteReader& r) {
  auto enabled = r.boolean();
  if (!enabled) return std::nullopt;
  return message(M::AudioEnabled{*enabled});
}
Read readHostInfoMessage(ByteReader& r) {
  auto info = readHostInfo(r);
  if (!info) return std::nullopt;
  return message(std::move(*info));
}
Read readPrivacy(ByteReader& r) {
  auto enabled = r.boolean();
  if (!enabled) return std::nullopt;
  return message(M::Privacy{*enabled});
}
Read readTransferOffer(ByteReader& r) {
  auto id = r.u32();
  auto kindByte = r.u8();
  auto size = r.u64();
  auto length = r.u16();
  if (!id || !kindByte || !size || !length) return std::nullopt;
  auto kind = transferKindFromWire(*kindByte);
  auto name = r.view(*length);
  if (!kind || !name) return std::nullopt;
  return message(M::TransferOffer{*id, *kind, *size, utf8::decodeLossy(*name)});
}
Read readTransferData(ByteReader& r) {
  auto id = r.u32();
  auto index = r.u32();
  if (!id || !index) return std::nullopt;
  return message(M::TransferData{*id, *index, copy(r.rest())});
}
Read readTransferAck(ByteReader& r) {
  auto id = r.u32();
  auto contiguous = r.u32();
  auto base = r.u32();
  auto mask = r.u64();
  if (!id || !contiguous || !base || !mask) return std::nullopt;
  return message(M::TransferAck{*id, *contiguous, *base, *mask});
}
Read readTransferCancel(ByteReader& r) {
  auto id = r.u32();
  if (!id) return std::nullopt;
  return message(M::TransferCancel{*id});
}
Read readCursor(ByteReader& r) {
  auto id = r.u32();
  auto x = r.u16();
  auto y = r.u16();
  auto visible = r.boolean();
  if (!id || !x || !y || !visible) return std::nullopt;
  M::Cursor cursor{*id, *x, *y, *visible, std::nullopt, std::nullopt};
  auto inputApplied = r.u32();
  auto serial = r.u32();
  if (inputApplied && serial) {  // the pair travels together or not at all
    cursor.inputApplied = inputApplied;
    cursor.serial = serial;
  }
  return message(cursor);
}
Read readCursorShape(ByteReader& r) {
  auto id = r.u32();
  auto hotX = r.u16();
  auto hotY = r.u16();
  auto index = r.u8();
  auto count = r.u8();
  if (!id || !hotX || !hotY || !index || !count || *index >= *count) return std::nullopt;
  return message(M::CursorShape{*id, *hotX, *hotY, *index, *count, copy(r.rest())});
}
Read readCursorRequest(ByteReader& r) {
  auto id = r.u32();
  if (!id) return std::nullopt;
  return message(M::CursorRequest{*id});
}
Read readRetransmit(ByteReader& r) {
  auto frame = r.u32();
  auto count = r.u16();
  if (!frame || !count || *count > StreamProtocol::maxRetransmitIndices) return std::nullopt;
  M::Retransmit retransmit{*frame, {}};
  retransmit.indices.reserve(*count);
  for (unsigned i = 0; i < *count; ++i) {
    auto index = r.u16();
    if (!index) return std::nullopt;
    retransmit.indices.push_back(*index);
  }
  return message(std::move(retransmit));
}
Read readIdentify(ByteReader&) { return message(M::Identify{}); }
Read readIdentified(ByteReader&) { return message(M::Identified{}); }
Read readTrack(ByteReader& r) {
  auto raw = r.u8();
  if (!raw) return std::nullopt;
  return message(M::Track{M::TrackedArea{*raw}});
}
Read readArea(ByteReader& r) {
  auto kind = r.u8();
  auto x = r.u16();
  auto y = r.u16();
  auto width = r.u16();
  auto height = r.u16();
  if (!kind || !x || !y || !width || !height) return std::nullopt;
  return message(M::Area{M::TrackedArea{*kind}, *x, *y, *width, *height});
}
Read readFitFrontWindow(ByteReader&) { return message(M::FitFrontWindow{}); }
Read readReferenceReceived(ByteReader& r) {
  auto frame = r.u32();
  if (!frame) return std::nullopt;
  return message(M::ReferenceReceived{*frame});
}

// Indexed by wire type − 1, in the order of StreamMessage::Value.
constexpr std::array<Read (*)(ByteReader&), 30> readers = {
    readVideo,      readHello,         readConfig,        readReportMessage,  readPong,
    readBye,        readInput,         readPairingResult, readClipboard,      readClipboardAck,
    readDisplays,   readSelectDisplay, readAudio,         readAudioEnabled,   readHostInfoMessage,
    readPrivacy,    readTransferOffer, readTransferData,  readTransferAck,    readTransferCancel,
    readCursor,     readCursorShape,   readCursorRequest, readRetransmit,     readIdentify,
    readIdentified, readTrack,         readArea,          readFitFrontWindow, readReferenceReceived,
};

}  // namespace

Bytes StreamMessage::encoded() const {
  ByteWriter w(64);
  w.u8(StreamProtocol::magic[0]).u8(StreamProtocol::magic[1]).u8(StreamProtocol::version);
  w.u8(static_cast<std::uint8_t>(type()));
  std::visit([&w](const auto& body) { write(w, body); }, value);
  return w.take();
}

std::optional<StreamMessage> StreamMessage::parse(ByteView bytes) {
  ByteReader r(bytes);
  auto m0 = r.u8();
  auto m1 = r.u8();
  auto version = r.u8();
  auto type = r.u8();
  if (!m0 || !m1 || !version || !type) return std::nullopt;
  if (*m0 != StreamProtocol::magic[0] || *m1 != StreamProtocol::magic[1] ||
      *version != StreamProtocol::version) {
    return std::nullopt;
  }
  if (*type < 1 || *type > readers.size()) return std::nullopt;
  auto result = readers[*type - 1](r);
  return result;
}

}  // namespace halvorn
