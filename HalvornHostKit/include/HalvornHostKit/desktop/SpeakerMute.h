#pragma once
// Silences the default output while the device hides the screens, and gives that output back
// exactly the mute and volume it had, even after a crash in between: the state before muting
// is stored in the settings first, and only then is the output muted; restoring reads and
// removes it. Every failure of the sound server ends the operation silently.
//
// The device must go on hearing what plays. A sink muted in software (no hardware mute
// control, as a null sink) gives a silent monitor, so before muting such a sink its streams
// and the recordings of its monitor move to a null sink of our own (`privacySink`), which also
// becomes the default; restoring moves them back and removes it.

#include <optional>
#include <string>
#include <string_view>

#include "HalvornStream/base/Settings.h"

namespace halvorn {

class SpeakerMute {
 public:
  static constexpr std::string_view settingsKey = "HalvornSpeakerMuteSaved";
  static constexpr std::string_view privacySink = "halvorn_privacy";

  struct Saved {
    std::string deviceUID;  // the sink's name
    std::optional<bool> muted;
    std::optional<float> volume;  // 0.0 to 1.0 of the sink's normal volume

    bool operator==(const Saved&) const = default;
  };
  static std::string encode(const Saved& saved);
  static std::optional<Saved> decode(std::string_view json);

  // `server` is a Pulse server address; empty means the user's default server.
  explicit SpeakerMute(Settings settings, std::string server = {});

  // On: mute the default sink (its state saved first, once: a second call keeps the first
  // record). Off: `restoreIfNeeded`.
  void set(bool on);
  // Gives the saved sink back its mute (or, without one, its volume) and forgets the record.
  void restoreIfNeeded();

 private:
  Settings settings_;
  std::string server_;
};

}  // namespace halvorn
