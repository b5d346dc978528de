#pragma once
// Decodes the frames of one band (or of the whole picture when the stream is not banded).
// Each format gets its own decode session; a keyframe with new parameter sets replaces it.
// Pictures, drops and failures come back on the session's thread (drops of frames that
// cannot be submitted at all on the caller's); a released decoder is never called back.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "HalvornStream/media/BandDecoding.h"
#include "HalvornStream/media/HevcDecodeSession.h"
#include "HalvornStream/media/SampleBufferFactory.h"
#include "HalvornStream/wire/EncodedFrame.h"

namespace halvorn {

class VideoDecoder : public BandDecoding, public std::enable_shared_from_this<VideoDecoder> {
 public:
  static std::shared_ptr<VideoDecoder> make(bool nativeOutput);
  ~VideoDecoder() override;

  // Call from one thread at a time (the frame decoder's caller).
  void decode(const EncodedFrame& frame) override;

  bool nativeOutput() const { return nativeOutput_; }
  const SampleBufferFactory& factory() const { return factory_; }

 private:
  explicit VideoDecoder(bool nativeOutput) : nativeOutput_(nativeOutput) {}
  void deliver(std::int32_t status, PixelBufferRef picture, std::uint64_t token);

  const bool nativeOutput_;
  SampleBufferFactory factory_;
  std::unique_ptr<HevcDecodeSession> session_;
  std::optional<HevcFormat> sessionFormat_;
  bool sessionFresh_ = false;

  std::mutex inFlightLock_;  // the session's thread takes frames back out
  std::map<std::uint64_t, EncodedFrame> inFlight_;
  std::uint64_t nextToken_ = 0;
};

}  // namespace halvorn
