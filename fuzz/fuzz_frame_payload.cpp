// Frame-payload reading and band splitting of arbitrary bytes. The first byte picks the layout
// (bit 0: banded) and a parity ratio; whatever reads must write back to a payload that reads
// to the same frame, split into bands consistently and survive packetizing with recovery.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "HalvornStream/wire/EncodedFrame.h"

using halvorn::ByteView;
using halvorn::EncodedFrame;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool inBands = (data[0] & 0x01) != 0;
  const int dataPerParity = data[0] >> 1;
  const ByteView payload(data + 1, size - 1);
  const auto frame = EncodedFrame::fromPayload(7, false, 11, payload, false, std::nullopt, inBands);
  if (!frame) return 0;
  if (frame->parts.has_value() != inBands) std::abort();

  const auto written = frame->payload();
  // The plain layout has no ignored bits, so it round-trips byte for byte.
  if (!inBands && written != halvorn::Bytes(payload.begin(), payload.end())) std::abort();
  const auto again = EncodedFrame::fromPayload(7, false, 11, written, false, std::nullopt, inBands);
  if (!again || !(*again == *frame)) std::abort();

  const auto bands = frame->bandFrames();
  if (inBands) {
    if (bands.size() != frame->parts->size() || bands.size() > EncodedFrame::maxParts) std::abort();
    for (std::size_t i = 0; i < bands.size(); ++i) {
      const auto& part = (*frame->parts)[i];
      if (bands[i].has_value() == part.isUnchanged()) std::abort();
      if (bands[i] && (bands[i]->data != part.data || bands[i]->parts || bands[i]->isReference)) std::abort();
    }
  } else if (bands.size() != 1 || !(bands[0] == *frame)) {
    std::abort();
  }

  const auto packets = frame->packets(dataPerParity);
  if (packets.empty()) std::abort();
  const std::size_t count = packets.front().count;
  const std::size_t groups = packets.front().fecGroups;
  if (packets.size() != count + groups) std::abort();
  for (std::size_t j = 0; j < groups; ++j) {
    std::vector<ByteView> others;
    for (std::size_t i = j + groups; i < count; i += groups) others.emplace_back(packets[i].payload);
    const auto rebuilt = halvorn::recoverPacket(packets[count + j].payload, others);
    if (!rebuilt || *rebuilt != packets[j].payload) std::abort();
  }
  return 0;
}
