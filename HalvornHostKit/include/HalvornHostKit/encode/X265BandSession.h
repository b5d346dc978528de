#pragma once
// The compression session of one band: an x265 encoder on a worker thread of its own, set
// for low latency (no lookahead, no B-frames, no frame reordering, one picture in, one out),
// with each frame's quantizer from BandRateControl so that rate changes apply at once.
// Keyframes carry VPS, SPS and PPS as bare NAL units; data is 4-byte length-prefixed NAL
// units without SEI. x265 has no long-term references.

#include <memory>
#include <thread>

#include "HalvornHostKit/encode/BandSession.h"

namespace halvorn {

class X265BandSession final : public BandSession {
 public:
  // Throws VideoEncoderError when x265 refuses the settings.
  static std::unique_ptr<X265BandSession> make(const BandSessionSettings& settings);
  ~X265BandSession() override;
  X265BandSession(const X265BandSession&) = delete;
  X265BandSession& operator=(const X265BandSession&) = delete;

  bool acceptsReferences() const override { return false; }
  // Both take effect before the next picture is coded.
  void setRate(BandRate rate) override;
  void setExpectedFrameRate(int framesPerSecond) override;
  bool submit(BandPicture picture, const BandFrameOptions& options, Output output) override;

  struct Worker;

 private:
  explicit X265BandSession(std::shared_ptr<Worker> worker);
  std::shared_ptr<Worker> worker_;
  std::thread thread_;
};

}  // namespace halvorn
