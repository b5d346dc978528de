#include "HalvornHostKit/desktop/SpeakerMute.h"

#include <pulse/pulseaudio.h>

#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>
#include <vector>

namespace halvorn {

namespace {

using Json = nlohmann::json;
constexpr auto operationTimeout = std::chrono::seconds(3);

struct SinkState {
  std::uint32_t index = PA_INVALID_INDEX;
  std::string name;
  bool muted = false;
  float volume = 0;
  std::uint8_t channels = 0;
  std::uint32_t monitor = PA_INVALID_INDEX;
  std::string monitorName;
  std::uint32_t module = PA_INVALID_INDEX;
  bool hardwareMute = false;
};

// A stream and where it plays or records from.
struct Attached {
  std::uint32_t stream;
  std::uint32_t device;
};

// One connection to the sound server, driven until each operation ends or its time is up.
class PulseSession {
 public:
  explicit PulseSession(const std::string& server) {
    loop_ = pa_mainloop_new();
    context_ = pa_context_new(pa_mainloop_get_api(loop_), "Halvorn speaker mute");
    if (!context_) return;
    if (pa_context_connect(context_, server.empty() ? nullptr : server.c_str(), PA_CONTEXT_NOAUTOSPAWN,
                           nullptr) < 0)
      return;
    const auto deadline = std::chrono::steady_clock::now() + operationTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
      const pa_context_state_t state = pa_context_get_state(context_);
      if (state == PA_CONTEXT_READY) {
        ready_ = true;
        return;
      }
      if (!PA_CONTEXT_IS_GOOD(state)) return;
      if (!iterate(deadline)) return;
    }
  }
  ~PulseSession() {
    if (context_) {
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    pa_mainloop_free(loop_);
  }
  PulseSession(const PulseSession&) = delete;
  PulseSession& operator=(const PulseSession&) = delete;

  bool ready() const { return ready_; }

  std::optional<std::string> defaultSink() {
    std::optional<std::string> name;
    auto callback = [](pa_context*, const pa_server_info* info, void* user) {
      if (info && info->default_sink_name)
        *static_cast<std::optional<std::string>*>(user) = info->default_sink_name;
    };
    if (!finish(pa_context_get_server_info(context_, callback, &name))) return std::nullopt;
    return name;
  }

  std::optional<SinkState> sink(const std::string& name) {
    std::optional<SinkState> state;
    auto callback = [](pa_context*, const pa_sink_info* info, int eol, void* user) {
      if (eol != 0 || !info) return;
      SinkState sink;
      sink.index = info->index;
      sink.name = info->name ? info->name : "";
      sink.muted = info->mute != 0;
      sink.volume = static_cast<float>(pa_cvolume_max(&info->volume)) / static_cast<float>(PA_VOLUME_NORM);
      sink.channels = info->volume.channels;
      sink.monitor = info->monitor_source;
      sink.monitorName = info->monitor_source_name ? info->monitor_source_name : "";
      sink.module = info->owner_module;
      sink.hardwareMute = (info->flags & PA_SINK_HW_MUTE_CTRL) != 0;
      *static_cast<std::optional<SinkState>*>(user) = sink;
    };
    if (!finish(pa_context_get_sink_info_by_name(context_, name.c_str(), callback, &state)))
      return std::nullopt;
    return state;
  }

  std::vector<Attached> sinkInputs() {
    std::vector<Attached> inputs;
    auto callback = [](pa_context*, const pa_sink_input_info* info, int eol, void* user) {
      if (eol == 0 && info) static_cast<std::vector<Attached>*>(user)->push_back({info->index, info->sink});
    };
    finish(pa_context_get_sink_input_info_list(context_, callback, &inputs));
    return inputs;
  }

  std::vector<Attached> sourceOutputs() {
    std::vector<Attached> outputs;
    auto callback = [](pa_context*, const pa_source_output_info* info, int eol, void* user) {
      if (eol == 0 && info) static_cast<std::vector<Attached>*>(user)->push_back({info->index, info->source});
    };
    finish(pa_context_get_source_output_info_list(context_, callback, &outputs));
    return outputs;
  }

  // Moves every stream that plays into `from` to `to`, and every recording of `from`'s
  // monitor to `to`'s.
  void moveStreams(const SinkState& from, const SinkState& to) {
    bool ignored = false;
    for (const auto& input : sinkInputs()) {
      if (input.device == from.index)
        finish(pa_context_move_sink_input_by_index(context_, input.stream, to.index, success, &ignored));
    }
    for (const auto& output : sourceOutputs()) {
      if (output.device == from.monitor)
        finish(
            pa_context_move_source_output_by_index(context_, output.stream, to.monitor, success, &ignored));
    }
  }

  bool setDefaultSink(const std::string& name) {
    bool succeeded = false;
    return finish(pa_context_set_default_sink(context_, name.c_str(), success, &succeeded)) && succeeded;
  }

  bool loadModule(const char* name, const std::string& arguments) {
    std::uint32_t index = PA_INVALID_INDEX;
    auto callback = [](pa_context*, std::uint32_t loaded, void* user) {
      *static_cast<std::uint32_t*>(user) = loaded;
    };
    return finish(pa_context_load_module(context_, name, arguments.c_str(), callback, &index)) &&
           index != PA_INVALID_INDEX;
  }

  void unloadModule(std::uint32_t index) {
    bool ignored = false;
    finish(pa_context_unload_module(context_, index, success, &ignored));
  }

  bool setMute(const std::string& name, bool muted) {
    bool succeeded = false;
    return finish(pa_context_set_sink_mute_by_name(context_, name.c_str(), muted ? 1 : 0, success,
                                                   &succeeded)) &&
           succeeded;
  }

  bool setVolume(const std::string& name, float volume, std::uint8_t channels) {
    if (channels == 0 || channels > PA_CHANNELS_MAX || !std::isfinite(volume) || volume < 0) return false;
    pa_cvolume levels;
    pa_cvolume_set(&levels, channels,
                   static_cast<pa_volume_t>(std::lround(static_cast<double>(volume) * PA_VOLUME_NORM)));
    bool succeeded = false;
    return finish(pa_context_set_sink_volume_by_name(context_, name.c_str(), &levels, success, &succeeded)) &&
           succeeded;
  }

 private:
  static void success(pa_context*, int ok, void* user) { *static_cast<bool*>(user) = ok != 0; }

  bool iterate(std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (pa_mainloop_prepare(loop_, static_cast<int>(left.count())) < 0) return false;
    if (pa_mainloop_poll(loop_) < 0) return false;
    return pa_mainloop_dispatch(loop_) >= 0;
  }

  bool finish(pa_operation* operation) {
    if (!operation) return false;
    const auto deadline = std::chrono::steady_clock::now() + operationTimeout;
    bool done = false;
    while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) {
      if (!iterate(deadline)) break;
    }
    done = pa_operation_get_state(operation) == PA_OPERATION_DONE;
    if (!done) pa_operation_cancel(operation);
    pa_operation_unref(operation);
    return done;
  }

  pa_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool ready_ = false;
};

}  // namespace

std::string SpeakerMute::encode(const Saved& saved) {
  Json json = {{"deviceUID", saved.deviceUID}};
  if (saved.muted) json["muted"] = *saved.muted;
  if (saved.volume) json["volume"] = *saved.volume;
  return json.dump();
}

std::optional<SpeakerMute::Saved> SpeakerMute::decode(std::string_view text) {
  const Json json = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!json.is_object()) return std::nullopt;
  const auto uid = json.find("deviceUID");
  if (uid == json.end() || !uid->is_string()) return std::nullopt;
  Saved saved;
  saved.deviceUID = uid->get<std::string>();
  if (const auto muted = json.find("muted"); muted != json.end()) {
    if (!muted->is_boolean()) return std::nullopt;
    saved.muted = muted->get<bool>();
  }
  if (const auto volume = json.find("volume"); volume != json.end()) {
    if (!volume->is_number()) return std::nullopt;
    const double value = volume->get<double>();
    if (!std::isfinite(value) || value < 0) return std::nullopt;
    saved.volume = static_cast<float>(value);
  }
  return saved;
}

SpeakerMute::SpeakerMute(Settings settings, std::string server)
    : settings_(std::move(settings)), server_(std::move(server)) {}

void SpeakerMute::set(bool on) {
  if (!on) {
    restoreIfNeeded();
    return;
  }
  // The first record wins: muting twice never saves the silenced state.
  if (settings_.contains(settingsKey)) return;
  PulseSession pulse(server_);
  if (!pulse.ready()) return;
  const auto name = pulse.defaultSink();
  if (!name || name->empty()) return;
  const auto sink = pulse.sink(*name);
  if (!sink) return;
  const Saved saved{sink->name, sink->muted, sink->volume};
  // Stored before the sink is touched: a crash after this point is repaired at the next
  // start, and a record that cannot be stored leaves the sound as it is.
  if (!settings_.setString(settingsKey, encode(saved))) return;
  // A sink muted in software has a silent monitor, and the device hears the monitor: what
  // plays moves to a sink of our own, recorded in its place, and the speakers go quiet.
  if (!sink->hardwareMute && sink->name != privacySink) {
    if (!pulse.sink(std::string(privacySink))) {
      pulse.loadModule("module-null-sink", "sink_name=" + std::string(privacySink) +
                                               " sink_properties=device.description=Halvorn-privacy");
    }
    if (const auto privacy = pulse.sink(std::string(privacySink))) {
      pulse.setDefaultSink(privacy->name);
      pulse.moveStreams(*sink, *privacy);
    }
  }
  pulse.setMute(sink->name, true);
}

void SpeakerMute::restoreIfNeeded() {
  const auto text = settings_.string(settingsKey);
  if (!text) {
    // A record of another type cannot be read back; it only blocks later mutes.
    if (settings_.contains(settingsKey)) settings_.remove(settingsKey);
    return;
  }
  settings_.remove(settingsKey);
  const auto saved = decode(*text);
  if (!saved) return;
  PulseSession pulse(server_);
  if (!pulse.ready()) return;
  // By its name, so that a change of the default output in between restores the right one.
  const auto sink = pulse.sink(saved->deviceUID);
  if (const auto privacy = pulse.sink(std::string(privacySink))) {
    if (sink) {
      if (pulse.defaultSink() == privacy->name) pulse.setDefaultSink(sink->name);
      pulse.moveStreams(*privacy, *sink);
    }
    pulse.unloadModule(privacy->module);
  }
  if (!sink) return;
  if (saved->muted) {
    pulse.setMute(sink->name, *saved->muted);
  } else if (saved->volume) {
    pulse.setVolume(sink->name, *saved->volume, sink->channels);
  }
}

}  // namespace halvorn
