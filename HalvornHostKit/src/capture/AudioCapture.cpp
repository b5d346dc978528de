#include "HalvornHostKit/capture/AudioCapture.h"

#include <pulse/pulseaudio.h>

#include <cstring>

namespace halvorn {
namespace {
constexpr const char* defaultMonitor = "@DEFAULT_MONITOR@";
constexpr std::uint32_t fragmentBytes = audioSampleRate / 100 * audioChannels * sizeof(float);  // 10 ms
}  // namespace

void deinterleave(std::span<const float> interleaved, int channels, std::vector<float>& left,
                  std::vector<float>& right) {
  left.clear();
  right.clear();
  if (channels < 1) return;
  const std::size_t step = static_cast<std::size_t>(channels);
  const std::size_t frames = interleaved.size() / step;
  left.reserve(frames);
  right.reserve(frames);
  const std::size_t rightChannel = channels > 1 ? 1 : 0;
  for (std::size_t frame = 0; frame < frames; ++frame) {
    left.push_back(interleaved[frame * step]);
    right.push_back(interleaved[frame * step + rightChannel]);
  }
}

struct AudioCapture::State {
  Handler onAudio;
  std::string source;
  pa_threaded_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  pa_stream* stream = nullptr;
  bool failed = false;
  std::string failure;
  std::vector<float> interleaved;

  static void contextChanged(pa_context* c, void* user) {
    auto* self = static_cast<State*>(user);
    switch (pa_context_get_state(c)) {
      case PA_CONTEXT_READY:
        break;
      case PA_CONTEXT_FAILED:
      case PA_CONTEXT_TERMINATED:
        self->failed = true;
        break;
      default:
        return;
    }
    pa_threaded_mainloop_signal(self->loop, 0);
  }

  static void streamChanged(pa_stream* s, void* user) {
    auto* self = static_cast<State*>(user);
    switch (pa_stream_get_state(s)) {
      case PA_STREAM_READY:
        break;
      case PA_STREAM_FAILED:
      case PA_STREAM_TERMINATED:
        self->failed = true;
        break;
      default:
        return;
    }
    pa_threaded_mainloop_signal(self->loop, 0);
  }

  static void readable(pa_stream* s, std::size_t, void* user) {
    auto* self = static_cast<State*>(user);
    const void* data = nullptr;
    std::size_t bytes = 0;
    while (pa_stream_readable_size(s) > 0) {
      if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) return;
      // A hole (no data) carries nothing to hand on but must still be dropped.
      if (data) {
        const std::size_t samples = bytes / sizeof(float);
        self->interleaved.resize(samples);
        std::memcpy(self->interleaved.data(), data, samples * sizeof(float));
        std::vector<float> left, right;
        deinterleave(self->interleaved, audioChannels, left, right);
        if (self->onAudio && !left.empty()) self->onAudio(std::move(left), std::move(right));
      }
      pa_stream_drop(s);
    }
  }

  // Called with the loop locked.
  void disconnect() {
    if (stream) {
      pa_stream_set_read_callback(stream, nullptr, nullptr);
      pa_stream_set_state_callback(stream, nullptr, nullptr);
      pa_stream_disconnect(stream);
      pa_stream_unref(stream);
      stream = nullptr;
    }
    if (context) {
      pa_context_set_state_callback(context, nullptr, nullptr);
      pa_context_disconnect(context);
      pa_context_unref(context);
      context = nullptr;
    }
  }
};

AudioCapture::AudioCapture(Handler onAudio, std::string source) : state_(std::make_unique<State>()) {
  state_->onAudio = std::move(onAudio);
  state_->source = std::move(source);
}

AudioCapture::~AudioCapture() { stop(); }

bool AudioCapture::isRunning() const { return state_->loop != nullptr; }

const std::string& AudioCapture::failure() const { return state_->failure; }

bool AudioCapture::start() {
  auto& s = *state_;
  if (s.loop) return true;
  s.failed = false;
  s.failure = "the sound library could not start";
  s.loop = pa_threaded_mainloop_new();
  if (!s.loop) return false;
  pa_threaded_mainloop_set_name(s.loop, "halvorn.capture.audio");
  s.context = pa_context_new(pa_threaded_mainloop_get_api(s.loop), "halvorn capture");
  if (!s.context || pa_threaded_mainloop_start(s.loop) < 0) {
    if (s.context) pa_context_unref(s.context);
    s.context = nullptr;
    pa_threaded_mainloop_free(s.loop);
    s.loop = nullptr;
    return false;
  }
  pa_threaded_mainloop_lock(s.loop);
  pa_context_set_state_callback(s.context, &State::contextChanged, &s);
  bool ok = pa_context_connect(s.context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0;
  while (ok && !s.failed && pa_context_get_state(s.context) != PA_CONTEXT_READY)
    pa_threaded_mainloop_wait(s.loop);
  ok = ok && !s.failed;
  if (!ok) {
    s.failure =
        std::string("no PulseAudio server answers (") + pa_strerror(pa_context_errno(s.context)) + ")";
  }
  if (ok) {
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, audioSampleRate, audioChannels};
    pa_channel_map map;
    pa_channel_map_init_stereo(&map);
    s.stream = pa_stream_new(s.context, "screen sound", &spec, &map);
    ok = s.stream != nullptr;
  }
  if (ok) {
    pa_stream_set_state_callback(s.stream, &State::streamChanged, &s);
    pa_stream_set_read_callback(s.stream, &State::readable, &s);
    pa_buffer_attr attributes{};
    attributes.maxlength = static_cast<std::uint32_t>(-1);
    attributes.fragsize = fragmentBytes;
    const char* device = s.source.empty() ? defaultMonitor : s.source.c_str();
    ok = pa_stream_connect_record(s.stream, device, &attributes, PA_STREAM_ADJUST_LATENCY) >= 0;
    while (ok && !s.failed && pa_stream_get_state(s.stream) != PA_STREAM_READY)
      pa_threaded_mainloop_wait(s.loop);
    ok = ok && !s.failed;
    if (!ok) {
      s.failure = std::string("the sound server does not record \u201c") + device + "\u201d (" +
                  pa_strerror(pa_context_errno(s.context)) + ")";
    }
  }
  if (!ok) s.disconnect();
  pa_threaded_mainloop_unlock(s.loop);
  if (!ok) {
    pa_threaded_mainloop_stop(s.loop);
    pa_threaded_mainloop_free(s.loop);
    s.loop = nullptr;
  }
  return ok;
}

void AudioCapture::stop() {
  auto& s = *state_;
  if (!s.loop) return;
  pa_threaded_mainloop_lock(s.loop);
  s.disconnect();
  pa_threaded_mainloop_unlock(s.loop);
  pa_threaded_mainloop_stop(s.loop);
  pa_threaded_mainloop_free(s.loop);
  s.loop = nullptr;
}

}  // namespace halvorn
