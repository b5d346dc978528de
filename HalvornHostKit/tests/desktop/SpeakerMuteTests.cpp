// labels: pulse
// The speaker mute on a PulseAudio server of the test's own with two null sinks ("speakers"
// and "headphones"): the record saved before muting and given back, a mute left by a killed
// process repaired, and a tone played while muted still recorded, through Opus, for the device.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pulse/simple.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <numbers>
#include <thread>

#include "HalvornHostKit/capture/AudioCapture.h"
#include "HalvornHostKit/desktop/SpeakerMute.h"
#include "HalvornStream/media/OpusDecoder.h"
#include "HalvornStream/media/OpusEncoder.h"

namespace halvorn {
namespace {

using namespace std::chrono_literals;
constexpr auto startLimit = 20s;

// A PulseAudio daemon on a socket in a scratch folder; PULSE_SERVER points there for the test.
class PrivatePulse {
 public:
  PrivatePulse() {
    char pattern[] = "/tmp/halvorn-pulse-XXXXXX";
    folder_ = ::mkdtemp(pattern);
    socket_ = folder_ + "/native";
    const std::string runtime = folder_ + "/runtime";
    ::mkdir(runtime.c_str(), 0700);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent) ::_exit(1);
      ::setenv("PULSE_RUNTIME_PATH", runtime.c_str(), 1);
      ::setenv("HOME", folder_.c_str(), 1);
      // Off the session bus: a daemon there already holds PulseAudio's bus name, and a second
      // one that finds it taken exits at once.
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
      ::unsetenv("DISPLAY");
      const int quiet = ::open("/dev/null", O_RDWR);
      ::dup2(quiet, STDOUT_FILENO);
      ::dup2(quiet, STDERR_FILENO);
      const std::string native = "module-native-protocol-unix socket=" + socket_;
      ::execlp("pulseaudio", "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--system=false",
               "--disallow-exit", "--load", native.c_str(), "--load", "module-null-sink sink_name=speakers",
               "--load", "module-null-sink sink_name=headphones", nullptr);
      ::_exit(127);
    }
    server_ = "unix:" + socket_;
    ::setenv("PULSE_SERVER", server_.c_str(), 1);
    // A loaded machine can take its time; a daemon that died will not come.
    const auto deadline = std::chrono::steady_clock::now() + startLimit;
    while (!ready_ && std::chrono::steady_clock::now() < deadline && ::waitpid(pid_, nullptr, WNOHANG) == 0) {
      std::this_thread::sleep_for(50ms);
      ready_ = run("pactl set-default-sink speakers") == 0;
    }
  }
  ~PrivatePulse() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code error;
    std::filesystem::remove_all(folder_, error);
  }
  bool ready() const { return ready_; }
  const std::string& server() const { return server_; }

  static int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }
  static std::string read(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
    char buffer[512];
    while (pipe && std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    if (pipe) ::pclose(pipe);
    return out;
  }
  static bool muted(const std::string& sink) {
    return read("pactl get-sink-mute " + sink).find("yes") != std::string::npos;
  }
  static void setVolumePercent(const std::string& sink, int percent) {
    run("pactl set-sink-volume " + sink + " " + std::to_string(percent) + "%");
  }
  static int volumePercent(const std::string& sink) {
    const std::string text = read("pactl get-sink-volume " + sink);
    const auto slash = text.find('/');
    return slash == std::string::npos ? -1 : std::atoi(text.c_str() + slash + 1);
  }
  static std::string defaultSink() {
    std::string name = read("pactl get-default-sink");
    while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) name.pop_back();
    return name;
  }
  static bool hasSink(const std::string& name) {
    return read("pactl list short sinks").find(name) != std::string::npos;
  }

 private:
  std::string folder_;
  std::string socket_;
  std::string server_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

class SpeakerMuteTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pulse = new PrivatePulse; }
  static void TearDownTestSuite() {
    delete pulse;
    pulse = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(pulse->ready()) << "no PulseAudio daemon could start";
    char pattern[] = "/tmp/halvorn-mute-settings-XXXXXX";
    const int fd = ::mkstemp(pattern);
    ::close(fd);
    settingsFile = pattern;
    std::filesystem::remove(settingsFile);
    PrivatePulse::run("pactl set-default-sink speakers");
    for (const char* sink : {"speakers", "headphones"}) {
      PrivatePulse::run(std::string("pactl set-sink-mute ") + sink + " 0");
      PrivatePulse::setVolumePercent(sink, 50);
    }
  }
  void TearDown() override { std::filesystem::remove(settingsFile); }

  SpeakerMute mute() const { return SpeakerMute(Settings(settingsFile), pulse->server()); }
  std::optional<SpeakerMute::Saved> saved() const {
    const auto text = Settings(settingsFile).string(SpeakerMute::settingsKey);
    return text ? SpeakerMute::decode(*text) : std::nullopt;
  }

  static PrivatePulse* pulse;
  std::filesystem::path settingsFile;
};
PrivatePulse* SpeakerMuteTest::pulse = nullptr;

TEST_F(SpeakerMuteTest, RecordIsSavedBeforeMutingAndRestoringGivesItBack) {
  mute().set(true);
  ASSERT_TRUE(saved());
  EXPECT_EQ(saved()->deviceUID, "speakers");
  EXPECT_EQ(saved()->muted, false);
  ASSERT_TRUE(saved()->volume);
  EXPECT_NEAR(*saved()->volume, 0.5f, 0.01f);
  EXPECT_TRUE(PrivatePulse::muted("speakers"));
  // The first record wins.
  mute().set(true);
  EXPECT_EQ(saved()->muted, false);

  mute().set(false);
  EXPECT_FALSE(saved());
  EXPECT_FALSE(PrivatePulse::muted("speakers"));
  EXPECT_EQ(PrivatePulse::volumePercent("speakers"), 50);
  EXPECT_EQ(PrivatePulse::defaultSink(), "speakers");
  EXPECT_FALSE(PrivatePulse::hasSink(std::string(SpeakerMute::privacySink)));
}

TEST_F(SpeakerMuteTest, AlreadyMutedSinkStaysMutedAfterRestoring) {
  PrivatePulse::run("pactl set-sink-mute speakers 1");
  mute().set(true);
  EXPECT_EQ(saved()->muted, true);
  mute().restoreIfNeeded();
  EXPECT_TRUE(PrivatePulse::muted("speakers"));
}

TEST_F(SpeakerMuteTest, SwitchingToHeadphonesInBetweenStillRestoresTheSpeakers) {
  mute().set(true);
  PrivatePulse::run("pactl set-default-sink headphones");
  mute().restoreIfNeeded();
  EXPECT_FALSE(PrivatePulse::muted("speakers"));
  EXPECT_FALSE(PrivatePulse::muted("headphones"));
}

TEST_F(SpeakerMuteTest, MuteLeftByAKilledProcessIsRepairedAtTheNextStart) {
  // A process of its own: libpulse refuses to work in a forked copy of one that used it.
  ::setenv("HALVORN_MUTE_SETTINGS", settingsFile.c_str(), 1);
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const int status = std::system(("'" + self +
                                  "' --gtest_also_run_disabled_tests "
                                  "--gtest_filter=SpeakerMuteChild.DISABLED_MutesAndDies >/dev/null 2>&1")
                                     .c_str());
  ASSERT_EQ(status, 0);
  EXPECT_TRUE(PrivatePulse::muted("speakers"));
  ASSERT_TRUE(saved());
  mute().restoreIfNeeded();
  EXPECT_FALSE(PrivatePulse::muted("speakers"));
  EXPECT_FALSE(saved());
  EXPECT_EQ(PrivatePulse::defaultSink(), "speakers");
  EXPECT_FALSE(PrivatePulse::hasSink(std::string(SpeakerMute::privacySink)));
}

TEST_F(SpeakerMuteTest, UnreadableRecordIsDroppedAndChangesNothing) {
  Settings(settingsFile).setString(SpeakerMute::settingsKey, "{\"muted\": true}");
  mute().restoreIfNeeded();
  EXPECT_FALSE(Settings(settingsFile).contains(SpeakerMute::settingsKey));
  EXPECT_FALSE(PrivatePulse::muted("speakers"));
}

// The strength of one frequency in the samples.
double goertzel(const std::vector<float>& samples, double hz) {
  const double k = 2 * std::cos(2 * std::numbers::pi * hz / audioSampleRate);
  double s1 = 0, s2 = 0;
  for (const float x : samples) {
    const double s0 = x + k * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return std::sqrt(s1 * s1 + s2 * s2 - k * s1 * s2) /
         static_cast<double>(std::max<std::size_t>(samples.size(), 1));
}

TEST_F(SpeakerMuteTest, ToneWhileMutedStillReachesTheDevicesAudio) {
  constexpr double toneHz = 1000;
  const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, audioSampleRate, 2};
  std::atomic<bool> stop{false};
  std::thread tone([&] {
    int error = 0;
    pa_simple* out = pa_simple_new(nullptr, "halvorn test tone", PA_STREAM_PLAYBACK, nullptr, "tone", &spec,
                                   nullptr, nullptr, &error);
    if (!out) return;
    std::vector<float> block(2 * audioSampleRate / 50);
    std::uint64_t n = 0;
    while (!stop) {
      for (std::size_t i = 0; i < block.size(); i += 2, ++n) {
        block[i] = block[i + 1] =
            0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * toneHz * n / audioSampleRate));
      }
      if (pa_simple_write(out, block.data(), block.size() * sizeof(float), &error) < 0) break;
    }
    pa_simple_free(out);
  });
  // The device's sound is a recording of the default sink's monitor, made before the mute.
  int error = 0;
  pa_simple* in = pa_simple_new(nullptr, "halvorn test capture", PA_STREAM_RECORD, "@DEFAULT_MONITOR@",
                                "capture", &spec, nullptr, nullptr, &error);
  ASSERT_TRUE(in);
  std::this_thread::sleep_for(300ms);
  mute().set(true);
  const bool muted = PrivatePulse::muted("speakers");
  // What was recorded before the mute and while it settles is dropped.
  pa_simple_flush(in, &error);
  std::vector<float> interleaved(2 * audioSampleRate / 2);
  std::vector<float> discard(2 * audioSampleRate / 10);
  const bool read = pa_simple_read(in, discard.data(), discard.size() * sizeof(float), &error) >= 0 &&
                    pa_simple_read(in, interleaved.data(), interleaved.size() * sizeof(float), &error) >= 0;
  pa_simple_free(in);
  stop = true;
  tone.join();
  mute().set(false);
  ASSERT_TRUE(muted);
  ASSERT_TRUE(read);

  std::vector<float> left, right;
  deinterleave(interleaved, 2, left, right);
  // Through the codec, as the device gets it.
  auto encoder = OpusEncoder::create(128'000);
  auto decoder = OpusDecoder::create();
  ASSERT_TRUE(encoder && decoder);
  std::vector<float> decoded;
  for (const auto& packet : encoder->encode(left, right)) {
    if (auto pcm = decoder->decode(packet)) decoded.insert(decoded.end(), pcm->left.begin(), pcm->left.end());
  }
  ASSERT_GT(decoded.size(), static_cast<std::size_t>(audioSampleRate / 5));
  const double at = goertzel(decoded, toneHz);
  const double off = goertzel(decoded, 3100);
  EXPECT_GT(at, 0.1) << "the device hears silence while the speakers are muted";
  EXPECT_GT(at, 20 * off);
}

// Run only as the child of the test below: mutes and dies without restoring.
TEST(SpeakerMuteChild, DISABLED_MutesAndDies) {
  const char* settings = std::getenv("HALVORN_MUTE_SETTINGS");
  ASSERT_TRUE(settings);
  SpeakerMute(Settings(settings), std::getenv("PULSE_SERVER")).set(true);
  ::_exit(0);
}

}  // namespace
}  // namespace halvorn
