#pragma once
// The two audio forms the Opus encoder and decoder convert between: 48 kHz stereo float PCM,
// one list per channel, and raw Opus packets of 20 ms each, one per `audio` message.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "HalvornStream/wire/StreamProtocol.h"

namespace halvorn {

namespace OpusFormat {

constexpr double sampleRate = 48000.0;
constexpr std::uint32_t framesPerPacket = 960;  // 20 ms at 48 kHz
constexpr int channelCount = 2;

// An `audio` datagram is the envelope header, the seal overhead, the message header, the
// 4-byte sequence number and the packet; the packet gets whatever is left of the datagram.
constexpr std::size_t audioSequenceSize = 4;
constexpr std::size_t maxPacketBytes = StreamProtocol::maxDatagram - StreamProtocol::envelopeHeaderSize -
                                       StreamProtocol::sealOverhead - StreamProtocol::messageHeaderSize -
                                       audioSequenceSize;

// The most frames one packet may decode to (two packets' worth); longer packets give nothing.
constexpr std::size_t maxDecodedFrames = 2 * framesPerPacket;

}  // namespace OpusFormat

// Non-interleaved float PCM: channel 0 is `left`, channel 1 `right`, always of equal length.
struct PcmBuffer {
  std::vector<float> left;
  std::vector<float> right;

  std::size_t frameLength() const { return left.size(); }
  bool operator==(const PcmBuffer&) const = default;
};

}  // namespace halvorn
