// Stream-message decoding of arbitrary bytes. Whatever decodes must re-encode to bytes that
// decode again: to an equal message wherever the format round-trips, and otherwise (cut lists,
// re-cut names, report fields after an absent one) to the part that the writer keeps.
#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "HalvornStream/wire/StreamMessage.h"
#include "HalvornStream/wire/StreamProtocol.h"

namespace {

using halvorn::StreamMessage;

void require(bool condition) {
  if (!condition) std::abort();
}

void compareCut(const StreamMessage& first, const StreamMessage& again) {
  if (auto* d = std::get_if<StreamMessage::Displays>(&first.value)) {
    const auto& b = std::get<StreamMessage::Displays>(again.value);
    require(b.current == d->current);
    require(b.displays.size() == std::min(d->displays.size(), StreamMessage::maxWrittenDisplays));
    for (std::size_t i = 0; i < b.displays.size(); ++i) {
      require(b.displays[i].id == d->displays[i].id && b.displays[i].width == d->displays[i].width &&
              b.displays[i].height == d->displays[i].height);
    }
  } else if (auto* t = std::get_if<StreamMessage::TransferOffer>(&first.value)) {
    const auto& b = std::get<StreamMessage::TransferOffer>(again.value);
    require(b.id == t->id && b.kind == t->kind && b.size == t->size);
  } else if (auto* h = std::get_if<halvorn::HostInfo>(&first.value)) {
    const auto& b = std::get<halvorn::HostInfo>(again.value);
    require(b.wakesForNetwork == h->wakesForNetwork && b.privacy == h->privacy && b.pastes == h->pastes);
    require(b.macAddresses.size() ==
            std::min(h->macAddresses.size(), halvorn::HostInfo::maxWrittenAddresses));
    require(std::equal(b.macAddresses.begin(), b.macAddresses.end(), h->macAddresses.begin()));
  } else if (auto* r = std::get_if<StreamMessage::Report>(&first.value)) {
    const auto& b = std::get<StreamMessage::Report>(again.value);
    require(b.clientTime == r->clientTime && b.lastFrame == r->lastFrame &&
            b.framesReceived == r->framesReceived && b.framesLost == r->framesLost &&
            b.wantsKeyframe == r->wantsKeyframe && b.receivedKbps == r->receivedKbps &&
            b.packetsExpected == r->packetsExpected && b.packetsMissing == r->packetsMissing &&
            b.queueMs == r->queueMs);
  } else {
    require(first == again);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parsed = StreamMessage::parse(halvorn::ByteView(data, size));
  if (!parsed) return 0;
  const halvorn::Bytes wire = parsed->encoded();
  auto again = StreamMessage::parse(wire);
  require(again.has_value());
  require(again->type() == parsed->type());
  compareCut(*parsed, *again);
  // Whatever the writer produced is already within its caps, so a second round is exact
  // apart from names, which each lossy decode may change again.
  auto third = StreamMessage::parse(again->encoded());
  require(third.has_value());
  if (parsed->type() != StreamMessage::Type::displays &&
      parsed->type() != StreamMessage::Type::transferOffer) {
    require(*third == *again);
  }
  return 0;
}
