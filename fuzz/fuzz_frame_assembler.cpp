// Arbitrary sequences of video packets, clock steps, expiries and request rounds fed to one
// frame assembler. Besides surviving, it must never hand out an honest frame altered, never
// hold more than its frame limit, and its next request time must really be due.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <random>
#include <set>

#include "HalvornStream/client/FrameAssembler.h"

namespace {

// Reads the fuzz input as a script. Past the end every read gives 0, so a step cut short still
// completes with zeros and the main loop then stops on empty().
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const { return offset_ >= size_; }
  std::uint8_t u8() { return offset_ < size_ ? data_[offset_++] : 0; }
  std::uint16_t u16() { return static_cast<std::uint16_t>(u8() << 8 | u8()); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(u16()) << 16 | u16(); }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t offset_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvorn;
  Input in(data, size);
  FrameAssembler assembler;
  HostTime now = secondsToHostTime(10);
  // Frame numbers are picked as signed offsets from this base so that steps collide on the same
  // few frames. Arithmetic wraps: offset byte 0xFE means -2, giving base - 2 even across zero.
  std::uint32_t base = in.u32();
  std::map<std::uint32_t, EncodedFrame> honest;  // frames sent only as their own packets
  std::set<std::uint32_t> tainted;               // numbers also used by made-up packets

  // Runs on whatever the assembler hands out after an add or expiry. Contents are compared only
  // for numbers in honest and not in tainted, since a tainted number may legitimately come out as
  // a mixture.
  auto check = [&](const std::vector<EncodedFrame>& frames) {
    for (const auto& frame : frames) {
      const auto it = honest.find(frame.number);
      if (it != honest.end() && !tainted.contains(frame.number) && !(it->second == frame)) std::abort();
    }
    if (assembler.pendingFrames() > FrameAssembler::maxPartialFrames) std::abort();
    // Wanting a keyframe at this moment implies needing one.
    if (!assembler.needsKeyframe() && assembler.wantsKeyframe(now)) std::abort();
  };

  while (!in.empty()) {
    switch (in.u8() % 7) {
      case 0: {  // a made-up packet near the current frames
        VideoPacket p;
        p.frame = base + static_cast<std::uint32_t>(static_cast<std::int8_t>(in.u8()));
        const std::uint8_t flags = in.u8();
        // Without the high flag bits, count is 1 to 16 and index 0 to 15, chosen independently, so
        // bytes 3 and 9 give the impossible index 9 of 4. With them, raw values come in, zero
        // count included.
        p.count = static_cast<std::uint16_t>(flags & 0x80 ? in.u16() : in.u8() % 16 + 1);
        p.index = static_cast<std::uint16_t>(flags & 0x40 ? in.u16() : in.u8() % 16);
        p.isKeyframe = flags & 0x01;
        p.isParity = flags & 0x02;
        p.isRetransmission = flags & 0x04;
        p.inBands = flags & 0x08;
        if (flags & 0x10)
          p.refreshBase = base + static_cast<std::uint32_t>(static_cast<std::int8_t>(in.u8()));
        p.fecGroups = in.u8();
        const std::size_t length = in.u16() % 1200;
        const std::uint8_t fill = in.u8();
        p.payload.assign(length, fill);
        if (!p.payload.empty()) p.payload[0] = in.u8();
        // Must precede add(): this very packet may complete the frame that check() then looks at.
        tainted.insert(p.frame);
        check(assembler.add(p, now));
        break;
      }
      case 1: {  // an honest frame, some packets lost, the rest shuffled
        EncodedFrame frame;
        frame.number = base + static_cast<std::uint32_t>(static_cast<std::int8_t>(in.u8()));
        const std::uint8_t flags = in.u8();
        frame.isKeyframe = flags & 0x01;
        if (!frame.isKeyframe && (flags & 0x02)) frame.refreshBase = frame.number - 1 - in.u8() % 4;
        if (flags & 0x04) {
          // A banded frame of two parts: one with 0 to 255 bytes of data and one left at its
          // defaults.
          frame.parts = std::vector<EncodedFrame::Part>{{true, {{1, 2}}, Bytes(in.u8(), 3)}, {}};
        } else {
          // At most 45,759 bytes. The pattern 0, 31, 62 and so on repeats only after 256 bytes, so
          // most misplaced pieces show up in the comparison.
          frame.data.resize(static_cast<std::size_t>(in.u16() % (40 * 1144)));
          for (std::size_t i = 0; i < frame.data.size(); ++i)
            frame.data[i] = static_cast<std::uint8_t>(i * 31);
        }
        // Compare before overwriting the old entry. A number reused with other contents can mix
        // packets of two frames, so it is tainted; an identical resend stays honest.
        if (honest.contains(frame.number) && !(honest[frame.number] == frame)) tainted.insert(frame.number);
        honest[frame.number] = frame;
        auto packets = frame.packets(in.u8() % 21);
        // Seeded from the input, so shuffle, losses and retransmission marks repeat when the same
        // input is run again.
        std::mt19937 shuffle(in.u8());
        std::shuffle(packets.begin(), packets.end(), shuffle);
        const std::uint8_t lossPercent = in.u8() % 50;
        for (auto& packet : packets) {
          if (shuffle() % 100 < lossPercent) continue;
          packet.isRetransmission = shuffle() % 8 == 0;
          check(assembler.add(packet, now));
        }
        break;
      }
      case 2:
        check(assembler.expire(now));
        break;
      case 3:
        now += static_cast<HostTime>(in.u16()) * 10'000;  // up to 0.65 s
        break;
      case 4: {  // the owner's wake-up: whatever it names must be due then
        if (const auto at = assembler.nextRequestTime()) {
          // The named time may already have passed; the maximum keeps the clock from running
          // backwards.
          now = std::max(now, *at);
          const auto requests = assembler.retransmissionRequests(now);
          if (requests.empty()) std::abort();
          for (const auto& r : requests) {
            if (r.indices.size() > 500) std::abort();
          }
        } else if (!assembler.retransmissionRequests(now).empty()) {
          std::abort();
        }
        break;
      }
      case 5:
        assembler.setRoundTrip(in.u8() / 100.0);
        break;
      case 6:
        // The first byte picks the kind of move: with its top bit set, a jump by any 32-bit
        // amount, otherwise a step of 0 to 255 read from the next byte.
        base += in.u8() & 0x80 ? in.u32() : in.u8();
        break;
    }
  }
  return 0;
}
