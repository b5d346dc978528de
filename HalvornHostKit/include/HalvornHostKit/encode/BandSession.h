#pragma once
// One band's compression session as the encoder sees it, the pictures it takes (zero-copy
// views of a band's rows) and the samples it returns. X265BandSession is the real one;
// tests script their own.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "HalvornHostKit/encode/BandLayout.h"
#include "HalvornStream/base/Bytes.h"
#include "HalvornStream/base/HostClock.h"
#include "HalvornStream/base/PixelBuffer.h"
#include "HalvornStream/wire/Chroma.h"

namespace halvorn {

// What the encoder asks of a session for one picture.
struct BandFrameOptions {
  bool forceKeyframe = false;
  bool forceReferenceRefresh = false;            // code against the acknowledged long-term references
  std::vector<std::int64_t> acknowledgedTokens;  // references the client has confirmed since the last frame
  HostTime captureTime = 0;                      // the picture's time in the stream: its pace sets the budget

  // Nothing asked of the frame beyond its picture.
  bool empty() const { return !forceKeyframe && !forceReferenceRefresh && acknowledgedTokens.empty(); }
};

// One encoded picture as a session hands it back.
struct CompressedSample {
  bool notSync = false;               // not a random-access point
  std::vector<Bytes> parameterSets;   // VPS, SPS, PPS as bare NAL units; an empty entry could not be read
  std::optional<Bytes> data;          // 4-byte length-prefixed NAL units; none: no data buffer
  std::optional<std::int64_t> token;  // the session made this a long-term reference and wants it acknowledged
};

// A sample read for the stream.
struct BandOutput {
  bool isKeyframe = false;
  std::vector<Bytes> parameterSets;  // keyframes only
  Bytes data;
  std::optional<std::int64_t> token;
};

// Nothing when the sample has no data buffer or empty data: the frame is then lost.
std::optional<BandOutput> readBandOutput(const CompressedSample& sample);

// A band's rows of a picture. The planes point into `source`, which the view keeps alive.
struct BandPicture {
  PixelBufferRef source;
  PixelFormat format = PixelFormat::yuv420p;
  int width = 0;
  int height = 0;
  std::array<const std::uint8_t*, 3> planes{};
  std::array<int, 3> strides{};
};

// Whether a session of `chroma` can read `format` in place (planar, or Y plus interleaved CbCr).
bool formatSuitsChroma(PixelFormat format, Chroma chroma);

// The band's view of `source`; nothing when the buffer is not `width` x `height` or its format
// does not suit `chroma`, or when the band lies outside it.
std::optional<BandPicture> makeBandView(const PixelBufferRef& source, int width, int height, Chroma chroma,
                                        BandRect band);

// A session's rate: an average and a ceiling for any one second.
struct BandRate {
  std::int64_t averageBitsPerSecond = 0;
  std::int64_t bytesPerSecondLimit = 0;

  friend bool operator==(const BandRate&, const BandRate&) = default;
};

// Each band's share of `kbps` for the whole frame (at least 1 kbit/s), with a ceiling of one
// and a half times the average.
BandRate bandRate(std::int64_t kbps, std::int64_t bands);

struct BandSessionSettings {
  int index = 0;  // band index, top first
  int width = 0;
  int height = 0;
  Chroma chroma = Chroma::yuv420;
  BandRate rate;
  int expectedFrameRate = 60;
  int poolThreads = 0;   // worker threads for one picture's rows; 0: the library's choice
  int frameThreads = 1;  // pictures coded at once (0: x265 chooses); above 1 outputs come back later
};

// Construction failures: "VideoEncoder" errors with a status code (0 when a session was
// reported made but none came back).
class VideoEncoderError : public std::runtime_error {
 public:
  VideoEncoderError(int code, const std::string& reason);
  int code() const { return code_; }

 private:
  int code_;
};

class BandSession {
 public:
  // Called once per accepted picture on the session's own thread; none: the session failed
  // to code it.
  using Output = std::function<void(std::optional<CompressedSample>)>;

  virtual ~BandSession() = default;
  // Long-term references with acknowledgement tokens are enabled.
  virtual bool acceptsReferences() const = 0;
  virtual void setRate(BandRate rate) = 0;
  virtual void setExpectedFrameRate(int framesPerSecond) = 0;
  // False: refused at once, and `output` is never called. A session destroyed with pictures
  // still inside calls no output for them, and its destructor waits for an output that is
  // running on another of its threads.
  virtual bool submit(BandPicture picture, const BandFrameOptions& options, Output output) = 0;
};

// Makes the session of one band; throws VideoEncoderError when it cannot.
using BandSessionFactory = std::function<std::unique_ptr<BandSession>(const BandSessionSettings&)>;

}  // namespace halvorn
