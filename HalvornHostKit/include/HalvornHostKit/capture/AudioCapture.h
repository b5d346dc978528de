#pragma once
// Records what the default sink plays (its monitor source) through libpulse: float32 at
// 48 kHz, stereo, handed on as separate left and right sample lists.

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace halvorn {

constexpr int audioSampleRate = 48'000;
constexpr int audioChannels = 2;

// Splits interleaved frames of `channels` samples into left (channel 0) and right (channel 1,
// or channel 0 again for mono). A trailing partial frame is dropped.
void deinterleave(std::span<const float> interleaved, int channels, std::vector<float>& left,
                  std::vector<float>& right);

class AudioCapture {
 public:
  using Handler = std::function<void(std::vector<float> left, std::vector<float> right)>;

  // `source` names the PulseAudio source to record; empty means the default sink's monitor.
  explicit AudioCapture(Handler onAudio, std::string source = {});
  ~AudioCapture();
  AudioCapture(const AudioCapture&) = delete;
  AudioCapture& operator=(const AudioCapture&) = delete;

  // Connects and starts recording; false when the sound server cannot be reached or refuses
  // the stream. The handler runs on the recording thread ("halvorn.capture.audio").
  bool start();
  // Why the last start failed, in a few words for a log line.
  const std::string& failure() const;
  // Waits for the recording thread to end. Not to be called from the handler.
  void stop();
  bool isRunning() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace halvorn
