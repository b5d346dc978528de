#include "HalvornStream/wire/StreamMessage.h"

namespace halvorn {

void writeReport(ByteWriter& w, const StreamMessage::Report& r) {
  w.u64(r.clientTime).u32(r.lastFrame).u32(r.framesReceived).u32(r.framesLost);
  w.boolean(r.wantsKeyframe).u32(r.receivedKbps).u32(r.packetsExpected).u32(r.packetsMissing);
  // Each optional field is written only after every one before it, so an absent field
  // ends the report.
  if (!r.queueMs) return;
  w.u16(*r.queueMs);
  if (!r.receivedBytes) return;
  w.u64(*r.receivedBytes);
  if (!r.roundTripMs) return;
  w.u16(*r.roundTripMs).boolean(r.keyframeOnly());
}

std::optional<StreamMessage::Report> readReport(ByteReader& reader) {
  StreamMessage::Report r;
  auto clientTime = reader.u64();
  auto lastFrame = reader.u32();
  auto framesReceived = reader.u32();
  auto framesLost = reader.u32();
  auto wantsKeyframe = reader.boolean();
  auto receivedKbps = reader.u32();
  if (!clientTime || !lastFrame || !framesReceived || !framesLost || !wantsKeyframe || !receivedKbps) {
    return std::nullopt;
  }
  r.clientTime = *clientTime;
  r.lastFrame = *lastFrame;
  r.framesReceived = *framesReceived;
  r.framesLost = *framesLost;
  r.wantsKeyframe = *wantsKeyframe;
  r.receivedKbps = *receivedKbps;
  // A later field that does not fit is absent and consumes nothing; reading goes on with
  // the next one, whatever its width.
  r.packetsExpected = reader.u32().value_or(0);
  r.packetsMissing = reader.u32().value_or(0);
  r.queueMs = reader.u16();
  r.receivedBytes = reader.u64();
  r.roundTripMs = reader.u16();
  if (r.roundTripMs) {
    auto last = reader.u8();
    r.setKeyframeOnly(last && (*last & 0x01) != 0);
  }
  return r;
}

}  // namespace halvorn
