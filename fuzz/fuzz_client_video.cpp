// Arbitrary stream messages from the host (video packets and pongs with any times), clock
// steps, ticks and restarts fed to the client's video path on a virtual clock. Besides
// surviving, every message it sends must encode and parse back to itself, retransmit index
// lists stay within their cap, and a repair time is always backed by a pending wake-up.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "HalvornStream/base/ManualQueue.h"
#include "HalvornStream/client/ClientVideo.h"

namespace {

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const { return offset_ >= size_; }
  std::uint8_t u8() { return offset_ < size_ ? data_[offset_++] : 0; }
  std::uint16_t u16() { return static_cast<std::uint16_t>(u8() << 8 | u8()); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(u16()) << 16 | u16(); }
  halvorn::ByteView bytes(std::size_t wanted) {
    const std::size_t n = std::min(wanted, size_ - std::min(offset_, size_));
    halvorn::ByteView view(data_ + offset_, n);
    offset_ += n;
    return view;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t offset_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvorn;
  Input in(data, size);
  auto queue = std::make_shared<ManualQueue>(secondsToHostTime(100));
  auto video = ClientVideo::make(queue);
  video->onSend = [](const StreamMessage& message) {
    if (auto retransmit = std::get_if<StreamMessage::Retransmit>(&message.value);
        retransmit && retransmit->indices.size() > StreamProtocol::maxRetransmitIndices) {
      std::abort();
    }
    const auto parsed = StreamMessage::parse(message.encoded());
    if (!parsed || !(*parsed == message)) std::abort();
  };
  auto checkWakeup = [&] {
    if (const auto at = video->repairAt(); at && queue->pendingDelayed() == 0) std::abort();
  };

  while (!in.empty()) {
    switch (in.u8() % 6) {
      case 0:
      case 1: {  // one message from the host
        const auto message = StreamMessage::parse(in.bytes(in.u16() % 1400));
        if (!message) break;
        if (const auto* packet = std::get_if<VideoPacket>(&message->value)) video->video(*packet);
        if (const auto* pong = std::get_if<StreamMessage::Pong>(&message->value)) video->pong(*pong);
        break;
      }
      case 2:
        queue->advance(static_cast<HostTime>(in.u16()) * 100'000);  // up to 6.5 s
        break;
      case 3:
        video->tick();
        break;
      case 4:
        if (in.u8() % 8 == 0) video->restart();
        break;
      case 5:
        video->config(in.u32());
        break;
    }
    checkWakeup();
    (void)video->hostTimeForLocal(queue->now());
  }
  video->stop();
  return 0;
}
