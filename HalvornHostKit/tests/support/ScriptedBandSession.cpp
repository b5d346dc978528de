/*
 * Stands in for real band encoders, so that a test decides when and with what each submitted frame
 * completes. The factory hands out sessions that hold no results themselves: they forward calls to
 * one shared script, which files them by band index. The test reads those records and triggers the
 * stored outputs through the same script. A mutex guards the records, as sessions and test may run
 * on different threads.
 */
#include "support/ScriptedBandSession.h"

#include <utility>

namespace halvorn::test {

namespace {
// Holds the script by shared pointer, so the script outlives every session that reports to it,
// even when the test drops its own reference first.
class ScriptedSession final : public BandSession {
 public:
  ScriptedSession(std::shared_ptr<SessionScript> script, int band)
      : script_(std::move(script)), band_(band) {}
  ~ScriptedSession() override { script_->sessionEnded(); }

  bool acceptsReferences() const override { return script_->acceptsReferences; }
  void setRate(BandRate rate) override { script_->recordRate(band_, rate); }
  void setExpectedFrameRate(int fps) override { script_->recordFrameRate(band_, fps); }
  // The picture is dropped; only options and output are kept. A refused submission is not
  // recorded, so it takes no index, and its output is never run.
  bool submit(BandPicture, const BandFrameOptions& options, Output output) override {
    if (script_->isRefused(band_)) return false;
    script_->recordSubmission(band_, {options, std::move(output)});
    return true;
  }

 private:
  std::shared_ptr<SessionScript> script_;
  int band_;
};
}  // namespace

BandSessionFactory SessionScript::factory() {
  // shared_from_this needs the script to be owned by a shared_ptr already. The factory then keeps
  // it alive too.
  return [script = shared_from_this()](const BandSessionSettings& settings) -> std::unique_ptr<BandSession> {
    // A band in both sets throws, as this test comes first. Neither outcome counts as a session
    // made or alive.
    if (script->failingBands.count(settings.index) != 0) throw VideoEncoderError(-12902, "scripted failure");
    if (script->missingBands.count(settings.index) != 0) return nullptr;
    {
      std::lock_guard lock(script->mutex_);
      ++script->made_;
      ++script->alive_;
    }
    return std::make_unique<ScriptedSession>(script, settings.index);
  };
}

void SessionScript::refuse(int band) {
  std::lock_guard lock(mutex_);
  refused_.insert(band);
}

bool SessionScript::isRefused(int band) const {
  std::lock_guard lock(mutex_);
  return refused_.count(band) != 0;
}

// Completed entries keep their place, so indexes stay stable. With two submissions to band 1,
// completing k = 1 and then k = 0 works; k = 1 a second time gives false, and submissions(1) is
// still 2.
bool SessionScript::complete(int band, std::size_t k, std::optional<CompressedSample> sample) {
  BandSession::Output output;
  {
    std::lock_guard lock(mutex_);
    auto& list = submissions_[band];
    if (k >= list.size() || !list[k] || !list[k]->output) return false;
    output = std::move(list[k]->output);
    // Cleared explicitly so that a second completion is turned down, whatever the move left
    // behind.
    list[k]->output = nullptr;
  }
  // Run after the lock is released: the output may submit again or query the script, which would
  // deadlock on this non-recursive mutex.
  output(std::move(sample));
  return true;
}

std::size_t SessionScript::submissions(int band) const {
  std::lock_guard lock(mutex_);
  auto found = submissions_.find(band);
  return found == submissions_.end() ? 0 : found->second.size();
}

BandFrameOptions SessionScript::options(int band, std::size_t k) const {
  std::lock_guard lock(mutex_);
  // Throws std::out_of_range for an unknown band or index. The options stay readable after
  // completion.
  return submissions_.at(band).at(k)->options;
}

std::vector<BandRate> SessionScript::rates(int band) const {
  std::lock_guard lock(mutex_);
  auto found = rates_.find(band);
  return found == rates_.end() ? std::vector<BandRate>{} : found->second;
}

std::vector<int> SessionScript::frameRates(int band) const {
  std::lock_guard lock(mutex_);
  auto found = frameRates_.find(band);
  return found == frameRates_.end() ? std::vector<int>{} : found->second;
}

int SessionScript::sessionsMade() const {
  std::lock_guard lock(mutex_);
  return made_;
}

int SessionScript::sessionsAlive() const {
  std::lock_guard lock(mutex_);
  return alive_;
}

void SessionScript::recordSubmission(int band, Submission submission) {
  std::lock_guard lock(mutex_);
  submissions_[band].push_back(std::move(submission));
}

void SessionScript::recordRate(int band, BandRate rate) {
  std::lock_guard lock(mutex_);
  rates_[band].push_back(rate);
}

void SessionScript::recordFrameRate(int band, int fps) {
  std::lock_guard lock(mutex_);
  frameRates_[band].push_back(fps);
}

void SessionScript::sessionEnded() {
  std::lock_guard lock(mutex_);
  --alive_;
}

// The first four bytes give the length 3, big-endian, of the bytes that follow: tag 7 yields 0 0 0
// 3 2 1 7.
Bytes sampleData(std::uint8_t tag) { return {0, 0, 0, 3, 0x02, 0x01, tag}; }

CompressedSample keySample(std::uint8_t tag, std::optional<std::int64_t> token) {
  CompressedSample sample;
  sample.notSync = false;
  // The tag is in the parameter set as well as the data, so a test can tell which sample either
  // came from.
  sample.parameterSets = {{0x40, 0x01, tag}};
  sample.data = sampleData(tag);
  sample.token = token;
  return sample;
}

CompressedSample deltaSample(std::uint8_t tag, std::optional<std::int64_t> token) {
  CompressedSample sample;
  sample.notSync = true;
  sample.data = sampleData(tag);
  sample.token = token;
  return sample;
}

}  // namespace halvorn::test
