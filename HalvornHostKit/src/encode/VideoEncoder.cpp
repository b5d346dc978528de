#include "HalvornHostKit/encode/VideoEncoder.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "HalvornHostKit/encode/X265BandSession.h"
#include "encode/PictureTransfer.h"

namespace halvorn {

namespace {
constexpr int invalidSizeStatus = -2;
constexpr int noSessionStatus = 0;
constexpr HostTime latestCaptureTime = HostTime{1} << 63;

// a is after b in the wrapping order of 32-bit numbers.
bool isAfter(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) > 0; }
bool isNotBefore(std::uint32_t a, std::uint32_t b) { return a == b || isAfter(a, b); }

// The online processors this process may run on: pinned to fewer, it must not plan for more.
int onlineProcessors() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0) {
    return CPU_COUNT(&allowed);
  }
  const long count = sysconf(_SC_NPROCESSORS_ONLN);
  return count > 0 ? static_cast<int>(std::min<long>(count, std::numeric_limits<int>::max())) : 1;
}

using Samples = std::vector<std::optional<CompressedSample>>;

struct BandState {
  struct Reference {
    std::uint32_t wire = 0;
    std::int64_t token = 0;
    std::uint32_t position = 0;  // internal number of the frame that made it
  };
  std::vector<Reference> references;  // in the order they were made
  std::vector<std::int64_t> confirmedTokens;
  bool holdsReference = false;
  std::optional<std::uint32_t> lastKeyframeInternal;
  std::optional<std::uint32_t> lastKeyframeWire;
  std::optional<std::uint32_t> discardBefore;
};

struct PartlyBack {
  Samples samples;
  std::size_t arrived = 0;
  HostTime captureTime = 0;
};

struct AllBack {
  Samples samples;
  HostTime captureTime = 0;
};
}  // namespace

struct VideoEncoder::Core {
  Core(VideoEncoder* encoder, const Clock& clock_, std::size_t bandCount, std::uint32_t firstFrame,
       std::int64_t kbps_, bool usesReferences_)
      : clock(clock_),
        owner(encoder),
        nextFrame(firstFrame),
        kbps(kbps_),
        usesReferences(usesReferences_),
        bands(bandCount),
        nextToDeliver(firstFrame),
        nextWireNumber(firstFrame) {}

  bool canRefreshLocked() const {
    if (!usesReferences || repairKeyframe || !lastKeyframeWire) return false;
    return std::all_of(bands.begin(), bands.end(), [this](const BandState& band) {
      return band.holdsReference && band.lastKeyframeWire == lastKeyframeWire;
    });
  }

  // The frame type of internal frame n, and each band's options for it.
  std::vector<BandFrameOptions> chooseFrameType(std::uint32_t n, bool forceKeyframe, bool refresh) {
    const bool keyframe = forceKeyframe || repairKeyframe || (refresh && !canRefreshLocked());
    if (keyframe) {
      repairKeyframe = false;
    } else if (refresh) {
      refreshRequests.insert(n);
    }
    std::vector<BandFrameOptions> options(bands.size());
    for (std::size_t i = 0; i < bands.size(); ++i) {
      BandState& band = bands[i];
      if (keyframe) {
        options[i].forceKeyframe = true;
        band.lastKeyframeInternal = n;
        band.holdsReference = false;
        band.confirmedTokens.clear();
      } else if (refresh) {
        options[i].forceReferenceRefresh = true;
      }
      if (!band.confirmedTokens.empty()) {
        options[i].acknowledgedTokens = std::move(band.confirmedTokens);
        band.confirmedTokens.clear();
      }
    }
    return options;
  }

  void confirm(std::uint32_t wire) {
    for (BandState& band : bands) {
      auto found = std::find_if(band.references.begin(), band.references.end(),
                                [wire](const BandState::Reference& r) { return r.wire == wire; });
      if (found == band.references.end()) continue;
      const BandState::Reference reference = *found;
      band.references.erase(found);
      const bool recent = nextFrame - reference.position < referenceWindow;
      const bool sinceKeyframe =
          !band.lastKeyframeInternal || isNotBefore(reference.position, *band.lastKeyframeInternal);
      if (recent && sinceKeyframe) {
        band.confirmedTokens.push_back(reference.token);
        band.holdsReference = true;
      }
    }
  }

  void collect(std::uint32_t n, std::size_t bandIndex, std::optional<CompressedSample> sample,
               HostTime captureTime) {
    if (bandIndex >= bands.size()) return;
    auto [entry, inserted] = finished.try_emplace(n);
    if (inserted) {
      entry->second.samples.resize(bands.size());
      entry->second.captureTime = captureTime;
    }
    PartlyBack& frame = entry->second;
    frame.samples[bandIndex] = std::move(sample);
    if (frame.arrived + 1 < bands.size()) {
      ++frame.arrived;
      return;
    }
    AllBack done{std::move(frame.samples), frame.captureTime};
    finished.erase(entry);
    --inFlight;
    const auto submitted = submittedAt.find(n);
    if (submitted != submittedAt.end()) {
      const bool anySample =
          std::any_of(done.samples.begin(), done.samples.end(), [](const auto& s) { return s.has_value(); });
      if (anySample && encodeTimes.size() < maxEncodeTimes) {
        encodeTimes.push_back(hostTimeToSeconds(clock.now() - submitted->second));
      }
      submittedAt.erase(submitted);
    }
    ready.insert_or_assign(n, std::move(done));
    deliverReady();
  }

  // Frames whose bands are all back, in internal order, into the outbox.
  void deliverReady() {
    for (auto entry = ready.find(nextToDeliver); entry != ready.end(); entry = ready.find(nextToDeliver)) {
      AllBack frame = std::move(entry->second);
      ready.erase(entry);
      const std::uint32_t m = nextToDeliver++;
      const bool wasRefresh = refreshRequests.erase(m) > 0;
      const std::uint32_t w = nextWireNumber;

      std::vector<std::optional<BandOutput>> outputs(bands.size());
      bool lostInReading = false;
      for (std::size_t i = 0; i < bands.size(); ++i) {
        BandState& band = bands[i];
        if (band.discardBefore) {
          if (isAfter(*band.discardBefore, m)) continue;
          band.discardBefore.reset();
        }
        if (!frame.samples[i]) continue;
        outputs[i] = readBandOutput(*frame.samples[i]);
        if (!outputs[i]) lostInReading = true;
      }
      if (lostInReading) {
        ++nextWireNumber;  // the client sees the gap and recovers as from a lost frame
        continue;
      }
      const bool anyOutput =
          std::any_of(outputs.begin(), outputs.end(), [](const auto& o) { return o.has_value(); });
      if (!anyOutput) {
        outbox.emplace_back(std::nullopt);
        continue;
      }
      ++nextWireNumber;

      bool allPresent = true;
      bool allKeyframes = true;
      bool anyToken = false;
      for (std::size_t i = 0; i < bands.size(); ++i) {
        if (!outputs[i]) {
          allPresent = false;
          continue;
        }
        const BandOutput& output = *outputs[i];
        BandState& band = bands[i];
        allKeyframes = allKeyframes && output.isKeyframe;
        if (output.isKeyframe) {
          band.references.clear();
          band.lastKeyframeWire = w;
          if (!band.lastKeyframeInternal || isAfter(m, *band.lastKeyframeInternal)) {
            // A keyframe that the session made on its own.
            band.lastKeyframeInternal = m;
            band.holdsReference = false;
            band.confirmedTokens.clear();
          }
          if (wasRefresh) {
            // The band could not refresh: what it coded after m builds on nothing the client has.
            band.discardBefore = nextFrame;
            repairKeyframe = true;
            band.holdsReference = false;
          }
        }
        if (output.token) {
          anyToken = true;
          if (band.references.size() >= maxReferences) {
            auto oldest = band.references.begin();
            for (auto r = band.references.begin(); r != band.references.end(); ++r) {
              if (isAfter(oldest->position, r->position)) oldest = r;
            }
            band.references.erase(oldest);
          }
          band.references.push_back({w, *output.token, m});
        }
      }

      EncodedFrame encoded;
      encoded.number = w;
      encoded.captureTime = frame.captureTime;
      encoded.isKeyframe = allPresent && allKeyframes;
      if (encoded.isKeyframe) {
        lastKeyframeWire = w;
      } else if (wasRefresh && allPresent) {
        encoded.refreshBase = lastKeyframeWire;
      }
      encoded.isReference = anyToken;
      if (bands.size() == 1) {
        encoded.parameterSets = std::move(outputs[0]->parameterSets);
        encoded.data = std::move(outputs[0]->data);
      } else {
        std::vector<EncodedFrame::Part> parts;
        for (auto& output : outputs) {
          if (!output) {
            parts.push_back(EncodedFrame::Part::unchanged());
          } else {
            parts.push_back({output->isKeyframe, std::move(output->parameterSets), std::move(output->data)});
          }
        }
        encoded.parts = std::move(parts);
      }
      outbox.emplace_back(std::move(encoded));
    }
  }

  mutable std::mutex lock;
  const Clock& clock;
  bool closed = false;
  VideoEncoder* owner;

  std::uint32_t nextFrame;
  std::int64_t inFlight = 0;
  std::int64_t kbps;
  bool usesReferences;
  std::vector<double> encodeTimes;
  std::map<std::uint32_t, HostTime> submittedAt;
  std::optional<std::uint32_t> lastKeyframeWire;
  std::set<std::uint32_t> refreshRequests;
  bool repairKeyframe = false;
  std::map<std::uint32_t, PartlyBack> finished;
  std::map<std::uint32_t, AllBack> ready;
  std::vector<BandState> bands;
  std::uint32_t nextToDeliver;
  std::uint32_t nextWireNumber;

  // Hook calls waiting to run, in wire order; none stands for a dropped frame. One thread at
  // a time runs them, outside the lock.
  std::deque<std::optional<EncodedFrame>> outbox;
  bool draining = false;
};

namespace {

// Runs the waiting hooks unless another thread already does. `core` is held strongly, so a
// hook that drops the encoder leaves nothing dangling here.
void drain(const std::shared_ptr<VideoEncoder::Core>& core) {
  for (;;) {
    std::optional<EncodedFrame> item;
    VideoEncoder* owner = nullptr;
    {
      std::lock_guard lock(core->lock);
      if (core->closed || core->outbox.empty()) {
        core->draining = false;
        return;
      }
      item = std::move(core->outbox.front());
      core->outbox.pop_front();
      owner = core->owner;
    }
    if (item) {
      if (owner->onFrame) owner->onFrame(std::move(*item));
    } else if (owner->onDropped) {
      owner->onDropped();
    }
  }
}

void report(const std::shared_ptr<VideoEncoder::Core>& core, std::uint32_t n, std::size_t band,
            std::optional<CompressedSample> sample, HostTime captureTime) {
  {
    std::lock_guard lock(core->lock);
    if (core->closed) return;
    core->collect(n, band, std::move(sample), captureTime);
    if (core->draining || core->outbox.empty()) return;
    core->draining = true;
  }
  drain(core);
}

}  // namespace

VideoEncoder::VideoEncoder(std::int64_t width, std::int64_t height, Chroma chroma, std::int64_t kbps,
                           std::uint32_t firstFrame, std::int64_t bands)
    : VideoEncoder(width, height, chroma, kbps, firstFrame, bands,
                   [](const BandSessionSettings& settings) { return X265BandSession::make(settings); }) {}

VideoEncoder::VideoEncoder(std::int64_t width, std::int64_t height, Chroma chroma, std::int64_t kbps,
                           std::uint32_t firstFrame, std::int64_t bands, const BandSessionFactory& factory,
                           const Clock& clock)
    : width_(width), height_(height), chroma_(chroma), bandList_(bandLayout(height, bands)) {
  if (width <= 0 || width > std::numeric_limits<std::int32_t>::max() || bandList_.empty()) {
    throw VideoEncoderError(invalidSizeStatus, "invalid frame size");
  }
  // The band sessions share the processors; each codes its rows with its share.
  const int poolThreads = std::max(1, onlineProcessors() / static_cast<int>(bandList_.size()));
  usesReferences_ = true;
  for (std::size_t i = 0; i < bandList_.size(); ++i) {
    BandSessionSettings settings;
    settings.index = static_cast<int>(i);
    settings.width = static_cast<int>(width);
    settings.height = bandList_[i].height;
    settings.chroma = chroma;
    settings.rate = bandRate(kbps, static_cast<std::int64_t>(bandList_.size()));
    settings.expectedFrameRate = initialFrameRate;
    settings.poolThreads = poolThreads;
    auto session = factory(settings);
    if (!session) throw VideoEncoderError(noSessionStatus, "no session for band " + std::to_string(i));
    usesReferences_ = usesReferences_ && session->acceptsReferences();
    sessions_.push_back(std::move(session));
  }
  core_ = std::make_shared<Core>(this, clock, bandList_.size(), firstFrame, kbps, usesReferences_);
  transfer_ = std::make_unique<PictureTransfer>(static_cast<int>(width), static_cast<int>(height), chroma);
  setBitrate(kbps);
}

VideoEncoder::~VideoEncoder() {
  {
    std::lock_guard lock(core_->lock);
    core_->closed = true;
    core_->owner = nullptr;
    core_->outbox.clear();
  }
  // Sessions wait for outputs running on their threads; later outputs find the encoder closed.
  sessions_.clear();
}

std::int64_t VideoEncoder::recommendedBands(std::int64_t width, std::int64_t height) {
  return recommendedBandCount(width, height, std::getenv("HALVORN_BANDS"), onlineProcessors());
}

void VideoEncoder::setBitrate(std::int64_t kbps) {
  {
    std::lock_guard lock(core_->lock);
    core_->kbps = kbps;
  }
  const BandRate rate = bandRate(kbps, bands());
  for (auto& session : sessions_) session->setRate(rate);
}

void VideoEncoder::setFrameRate(std::int64_t framesPerSecond) {
  if (framesPerSecond <= 0) return;
  const int fps = static_cast<int>(std::min<std::int64_t>(framesPerSecond, std::numeric_limits<int>::max()));
  for (auto& session : sessions_) session->setExpectedFrameRate(fps);
}

std::int64_t VideoEncoder::kbps() const {
  std::lock_guard lock(core_->lock);
  return core_->kbps;
}

bool VideoEncoder::canRefresh() const {
  std::lock_guard lock(core_->lock);
  return core_->canRefreshLocked();
}

std::uint32_t VideoEncoder::nextFrameNumber() const {
  std::lock_guard lock(core_->lock);
  return core_->nextFrame + core_->nextWireNumber - core_->nextToDeliver;
}

std::vector<double> VideoEncoder::takeEncodeTimes() {
  std::lock_guard lock(core_->lock);
  return std::exchange(core_->encodeTimes, {});
}

void VideoEncoder::confirmReference(std::uint32_t wire) {
  std::lock_guard lock(core_->lock);
  core_->confirm(wire);
}

bool VideoEncoder::encode(const PixelBufferRef& buffer, HostTime captureTime, bool forceKeyframe,
                          bool refresh) {
  if (captureTime >= latestCaptureTime) return false;
  std::uint32_t n = 0;
  std::vector<BandFrameOptions> options;
  {
    std::lock_guard lock(core_->lock);
    if (!forceKeyframe && !refresh && core_->inFlight >= maxInFlight) return false;
    ++core_->inFlight;
    n = core_->nextFrame++;
    options = core_->chooseFrameType(n, forceKeyframe, refresh);
    for (auto& option : options) option.captureTime = captureTime;
    core_->submittedAt[n] = core_->clock.now();
  }
  const PixelBufferRef source = transfer_->prepare(buffer);
  std::vector<std::size_t> withoutOutput;
  for (std::size_t i = 0; i < bandList_.size(); ++i) {
    auto view =
        makeBandView(source, static_cast<int>(width_), static_cast<int>(height_), chroma_, bandList_[i]);
    if (!view) {
      withoutOutput.push_back(i);
      continue;
    }
    auto output = [weak = std::weak_ptr<Core>(core_), n, i,
                   captureTime](std::optional<CompressedSample> sample) {
      if (auto core = weak.lock()) report(core, n, i, std::move(sample), captureTime);
    };
    if (!sessions_[i]->submit(std::move(*view), options[i], std::move(output))) withoutOutput.push_back(i);
  }
  // Reported last and through a local reference: a hook run from here may drop the encoder.
  const std::shared_ptr<Core> core = core_;
  for (std::size_t i : withoutOutput) report(core, n, i, std::nullopt, captureTime);
  return true;
}

}  // namespace halvorn
