// labels: x11;pulse;threaded
#include <gtest/gtest.h>
#include <pulse/simple.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <numbers>
#include <thread>

#include "HalvornHostKit/capture/AudioCapture.h"
#include "HalvornHostKit/capture/ScreenCapturer.h"

namespace halvorn {
namespace {

using namespace std::chrono_literals;
constexpr auto deadline = 10s;
constexpr double toneHz = 1000;
constexpr float toneLevel = 0.5f;

// Plays a tone on the left channel only, silence on the right, into the null sink until told
// to stop.
class LeftTone {
 public:
  LeftTone() {
    thread_ = std::thread([this] {
      const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, audioSampleRate, 2};
      int error = 0;
      pa_simple* out = pa_simple_new(nullptr, "halvorn test tone", PA_STREAM_PLAYBACK, "halvorn_null", "tone",
                                     &spec, nullptr, nullptr, &error);
      if (!out) {
        failed_ = true;
        return;
      }
      std::vector<float> block(2 * audioSampleRate / 50);  // 20 ms
      std::uint64_t n = 0;
      while (!stop_) {
        for (std::size_t i = 0; i < block.size(); i += 2, ++n) {
          block[i] =
              toneLevel * static_cast<float>(std::sin(2 * std::numbers::pi * toneHz * n / audioSampleRate));
          block[i + 1] = 0;
        }
        if (pa_simple_write(out, block.data(), block.size() * sizeof(float), &error) < 0) break;
      }
      pa_simple_free(out);
    });
  }
  ~LeftTone() {
    stop_ = true;
    thread_.join();
  }
  bool failed() const { return failed_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<bool> failed_{false};
  std::thread thread_;
};

struct Recording {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<float> left, right;
  void add(std::vector<float> l, std::vector<float> r) {
    std::lock_guard lock(mutex);
    EXPECT_EQ(l.size(), r.size());
    left.insert(left.end(), l.begin(), l.end());
    right.insert(right.end(), r.begin(), r.end());
    changed.notify_all();
  }
};

double rms(const std::vector<float>& samples, std::size_t from) {
  double sum = 0;
  for (std::size_t i = from; i < samples.size(); ++i) sum += samples[i] * samples[i];
  return samples.size() > from ? std::sqrt(sum / static_cast<double>(samples.size() - from)) : 0;
}

TEST(AudioCapture, ALeftToneReachesTheLeftListOnly) {
  Recording recording;
  ScreenCapturer::Options options;
  options.pixelFormat = PixelFormat::bgra;
  auto capturer = ScreenCapturer::make(std::move(options));
  capturer->setOnAudio(
      [&](std::vector<float> l, std::vector<float> r) { recording.add(std::move(l), std::move(r)); });
  capturer->start(std::nullopt, false, false, 10);
  LeftTone tone;

  // A quarter second of the tone, once it has arrived.
  constexpr std::size_t window = audioSampleRate / 4;
  std::unique_lock lock(recording.mutex);
  std::size_t toneStart = 0;
  const bool heard = recording.changed.wait_for(lock, deadline, [&] {
    for (; toneStart < recording.left.size() && std::abs(recording.left[toneStart]) < toneLevel / 10;
         ++toneStart) {
    }
    return recording.left.size() >= toneStart + window;
  });
  ASSERT_FALSE(tone.failed()) << "could not play into the null sink";
  ASSERT_TRUE(heard) << "no tone came back from the monitor";
  const std::vector<float> left(recording.left.begin() + static_cast<std::ptrdiff_t>(toneStart),
                                recording.left.begin() + static_cast<std::ptrdiff_t>(toneStart + window));
  const std::vector<float> right(recording.right.begin() + static_cast<std::ptrdiff_t>(toneStart),
                                 recording.right.begin() + static_cast<std::ptrdiff_t>(toneStart + window));
  lock.unlock();
  // The level follows the sink's volume, which other tests may change; the split may not.
  const double leftLevel = rms(left, 0);
  EXPECT_GT(leftLevel, 0.05);
  EXPECT_LT(rms(right, 0), leftLevel / 1000);
  int crossings = 0;
  for (std::size_t i = 1; i < left.size(); ++i) crossings += (left[i - 1] < 0) != (left[i] < 0);
  EXPECT_NEAR(crossings / 2.0 * 4, toneHz, toneHz * 0.02);  // a quarter second
  capturer->stop();
}

TEST(AudioCapture, AnUnknownSourceFailsToStart) {
  AudioCapture capture([](std::vector<float>, std::vector<float>) {}, "halvorn_no_such_source");
  EXPECT_FALSE(capture.start());
  EXPECT_FALSE(capture.isRunning());
  EXPECT_NE(capture.failure().find("halvorn_no_such_source"), std::string::npos) << capture.failure();
  AudioCapture working([](std::vector<float>, std::vector<float>) {});
  EXPECT_TRUE(working.start());
  working.stop();
  EXPECT_FALSE(working.isRunning());
}

TEST(AudioCapture, APictureWithoutSoundSaysWhyOnce) {
  std::mutex mutex;
  std::vector<std::string> lines;
  ScreenCapturer::Options options;
  options.pixelFormat = PixelFormat::bgra;
  options.audioSource = "halvorn_no_such_source";
  options.onLog = [&](const std::string& line) {
    std::lock_guard lock(mutex);
    lines.push_back(line);
  };
  auto capturer = ScreenCapturer::make(std::move(options));
  capturer->start(std::nullopt, false, false, 10);
  capturer->stop();
  std::lock_guard lock(mutex);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("No sound: the sound server does not record")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with("streaming goes on without it")) << lines[0];
}

TEST(AudioCapture, NoSoundServerIsSaidToBeTheReason) {
  const char* saved = std::getenv("PULSE_SERVER");
  const std::string previous = saved ? saved : "";
  ASSERT_EQ(setenv("PULSE_SERVER", "unix:/nonexistent/halvorn-no-pulse", 1), 0);
  AudioCapture capture([](std::vector<float>, std::vector<float>) {});
  EXPECT_FALSE(capture.start());
  if (saved) {
    setenv("PULSE_SERVER", previous.c_str(), 1);
  } else {
    unsetenv("PULSE_SERVER");
  }
  EXPECT_TRUE(capture.failure().starts_with("no PulseAudio server answers")) << capture.failure();
}

}  // namespace
}  // namespace halvorn
