#pragma once
// One libavcodec HEVC decoder on a thread of its own (the stand-in for a hardware
// decompression session): Annex B access units in, pictures out, in submission order.

#include <cstdint>
#include <functional>
#include <memory>

#include "HalvornStream/base/Bytes.h"
#include "HalvornStream/base/PixelBuffer.h"
#include "HalvornStream/media/HevcFormat.h"

namespace halvorn {

class HevcDecodeSession {
 public:
  // status 0 with a picture, or a libavcodec error status without one. Runs on the
  // session's thread; `token` is the one given to submit().
  using Output = std::function<void(std::int32_t status, PixelBufferRef picture, std::uint64_t token)>;

  // nativeOutput: nv12 / nv24 for 8-bit 4:2:0 / 4:4:4 streams, else BGRA.
  static std::unique_ptr<HevcDecodeSession> make(const HevcFormat& format, bool nativeOutput, Output output,
                                                 std::int32_t& status);
  ~HevcDecodeSession();
  HevcDecodeSession(const HevcDecodeSession&) = delete;
  HevcDecodeSession& operator=(const HevcDecodeSession&) = delete;

  // Queues one access unit; decoding happens on the session's thread.
  void submit(Bytes annexB, std::uint64_t token);

  struct Codec;

 private:
  explicit HevcDecodeSession(std::shared_ptr<Codec> codec);
  std::shared_ptr<Codec> codec_;
};

// The output pixel format for a stream: what HevcDecodeSession produces.
PixelFormat decoderOutputFormat(const HevcFormat& format, bool nativeOutput);

}  // namespace halvorn
