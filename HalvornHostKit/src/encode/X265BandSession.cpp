#include "HalvornHostKit/encode/X265BandSession.h"

#include <x265.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "HalvornHostKit/encode/BandRateControl.h"
#include "HalvornStream/base/HostClock.h"

namespace halvorn {

namespace {
constexpr int keyframeIntervalSeconds = 3600;
constexpr int lengthPrefixSize = 4;
constexpr int bt709 = 1;  // colour primaries, transfer and matrix code points
constexpr std::uint32_t nalVps = 32;
constexpr std::uint32_t nalSps = 33;
constexpr std::uint32_t nalPps = 34;
constexpr int openFailedStatus = -1;
constexpr int badSettingsStatus = -2;

struct ParamDeleter {
  void operator()(x265_param* p) const { x265_param_free(p); }
};
using ParamPtr = std::unique_ptr<x265_param, ParamDeleter>;

bool isParameterSet(std::uint32_t type) { return type == nalVps || type == nalSps || type == nalPps; }

// Only slice data goes to the stream: SEI, delimiters and the like are left out.
bool isSlice(std::uint32_t type) { return type <= 31; }
}  // namespace

struct X265BandSession::Worker {
  struct Job {
    BandPicture picture;
    bool forceKeyframe = false;
    Output output;
    HostTime captureTime = 0;
  };

  ~Worker() {
    if (encoder != nullptr) x265_encoder_close(encoder);
  }

  void run() {
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mutex);
        wake.wait(lock, [this] { return stopping || !jobs.empty(); });
        if (stopping) return;
        job = std::move(jobs.front());
        jobs.pop_front();
        if (rateChanged) rateControl->setRate(rate, expectedFrameRate);
        rateChanged = false;
      }
      code(std::move(job));
    }
  }

  void code(Job job) {
    const std::int64_t pts = nextPts++;
    // The budget follows the pictures' pace in the stream, not how fast they are coded.
    std::optional<double> sincePrevious;
    if (lastCaptureTime && job.captureTime > *lastCaptureTime) {
      sincePrevious = static_cast<double>(job.captureTime - *lastCaptureTime) / nanosecondsPerSecond;
    }
    lastCaptureTime = job.captureTime;
    const int qp = rateControl->nextQp(job.forceKeyframe, sincePrevious);
    coding.emplace(pts, Coding{sincePrevious, qp});
    x265_picture picture;
    x265_picture_init(param.get(), &picture);
    picture.colorSpace = param->internalCsp;
    picture.bitDepth = 8;
    picture.pts = pts;
    picture.sliceType = job.forceKeyframe ? X265_TYPE_IDR : X265_TYPE_AUTO;
    // x265 reads the quantizer plus one; zero would leave it to x265.
    picture.forceqp = qp + 1;
    const BandPicture& view = job.picture;
    picture.planes[0] = const_cast<std::uint8_t*>(view.planes[0]);
    picture.stride[0] = view.strides[0];
    if (view.format == PixelFormat::nv12 || view.format == PixelFormat::nv24) {
      splitChroma(view);
      for (int p = 1; p <= 2; ++p) {
        picture.planes[p] = chroma[static_cast<std::size_t>(p - 1)].data();
        picture.stride[p] = chromaWidth;
      }
    } else {
      for (int p = 1; p <= 2; ++p) {
        picture.planes[p] = const_cast<std::uint8_t*>(view.planes[static_cast<std::size_t>(p)]);
        picture.stride[p] = view.strides[static_cast<std::size_t>(p)];
      }
    }
    pending.emplace(pts, std::move(job.output));

    x265_nal* nals = nullptr;
    std::uint32_t nalCount = 0;
    x265_picture coded;
    x265_picture_init(param.get(), &coded);
    const int result = x265_encoder_encode(encoder, &nals, &nalCount, &picture, &coded);
    // x265 has copied the picture: the band's buffer may go back to its pool now.
    job.picture.source.reset();
    if (result < 0) {
      deliver(pts, std::nullopt);
      return;
    }
    if (result == 0) return;  // frame threads still filling: the output comes later
    CompressedSample sample;
    sample.notSync = coded.sliceType != X265_TYPE_IDR;
    Bytes data;
    for (std::uint32_t i = 0; i < nalCount; ++i) {
      const x265_nal& nal = nals[i];
      if (nal.sizeBytes <= static_cast<std::uint32_t>(lengthPrefixSize)) continue;
      if (isParameterSet(nal.type)) {
        sample.parameterSets.emplace_back(nal.payload + lengthPrefixSize, nal.payload + nal.sizeBytes);
      } else if (isSlice(nal.type)) {
        data.insert(data.end(), nal.payload, nal.payload + nal.sizeBytes);
      }
    }
    Coding how;
    if (auto found = coding.find(coded.pts); found != coding.end()) {
      how = found->second;
      coding.erase(coding.begin(), std::next(found));
    }
    rateControl->frameCoded(data.size(), !sample.notSync, how.sincePrevious, how.qp);
    sample.data = std::move(data);
    deliver(coded.pts, std::move(sample));
  }

  void deliver(std::int64_t pts, std::optional<CompressedSample> sample) {
    auto found = pending.find(pts);
    if (found == pending.end()) return;
    Output output = std::move(found->second);
    pending.erase(found);
    if (output) output(std::move(sample));
  }

  // x265 reads planar chroma only: Cb and Cr are split out of the interleaved plane.
  void splitChroma(const BandPicture& view) {
    const bool subsampled = view.format == PixelFormat::nv12;
    chromaWidth = subsampled ? (view.width + 1) / 2 : view.width;
    const int rows = subsampled ? (view.height + 1) / 2 : view.height;
    const auto size = static_cast<std::size_t>(chromaWidth) * static_cast<std::size_t>(rows);
    for (auto& plane : chroma) plane.resize(size);
    for (int y = 0; y < rows; ++y) {
      const std::uint8_t* in = view.planes[1] + static_cast<std::ptrdiff_t>(view.strides[1]) * y;
      std::uint8_t* cb = chroma[0].data() + static_cast<std::ptrdiff_t>(chromaWidth) * y;
      std::uint8_t* cr = chroma[1].data() + static_cast<std::ptrdiff_t>(chromaWidth) * y;
      for (int x = 0; x < chromaWidth; ++x) {
        cb[x] = in[2 * x];
        cr[x] = in[2 * x + 1];
      }
    }
  }

  // Fixed after make; touched by the worker thread only.
  ParamPtr param;
  x265_encoder* encoder = nullptr;
  std::unique_ptr<BandRateControl> rateControl;
  int width = 0;
  int height = 0;
  int csp = X265_CSP_I420;
  std::int64_t nextPts = 0;
  std::map<std::int64_t, Output> pending;
  struct Coding {
    std::optional<double> sincePrevious;  // seconds since the picture before
    std::optional<int> qp;
  };
  std::map<std::int64_t, Coding> coding;  // by pts
  std::optional<HostTime> lastCaptureTime;
  std::array<std::vector<std::uint8_t>, 2> chroma;
  int chromaWidth = 0;

  // Shared with the owner's thread.
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Job> jobs;
  bool stopping = false;
  bool rateChanged = false;
  BandRate rate;
  int expectedFrameRate = 60;
};

std::unique_ptr<X265BandSession> X265BandSession::make(const BandSessionSettings& settings) {
  if (settings.width <= 0 || settings.height <= 0 || settings.expectedFrameRate <= 0) {
    throw VideoEncoderError(badSettingsStatus, "invalid band size or frame rate");
  }
  auto worker = std::make_shared<Worker>();
  ParamPtr param(x265_param_alloc());
  if (!param || x265_param_default_preset(param.get(), "ultrafast", "zerolatency") != 0) {
    throw VideoEncoderError(badSettingsStatus, "x265 has no low-latency preset");
  }
  x265_param& p = *param;
  const bool yuv444 = settings.chroma == Chroma::yuv444;
  p.logLevel = X265_LOG_NONE;
  p.sourceWidth = settings.width;
  p.sourceHeight = settings.height;
  p.internalCsp = yuv444 ? X265_CSP_I444 : X265_CSP_I420;
  p.fpsNum = static_cast<std::uint32_t>(settings.expectedFrameRate);
  p.fpsDenom = 1;
  p.bframes = 0;
  p.lookaheadDepth = 0;
  p.scenecutThreshold = 0;
  p.bOpenGOP = 0;
  p.keyframeMax = keyframeIntervalSeconds * settings.expectedFrameRate;
  p.keyframeMin = 1;
  p.frameNumThreads = std::max(settings.frameThreads, 0);  // 0: as many as x265 sees fit
  const std::string pools = settings.poolThreads > 0 ? std::to_string(settings.poolThreads) : std::string();
  p.numaPools = pools.c_str();  // read by x265_encoder_open only
  p.bRepeatHeaders = 1;
  p.bAnnexB = 0;
  p.bEnableAccessUnitDelimiters = 0;
  p.bEmitInfoSEI = 0;
  p.bEmitHRDSEI = 0;
  p.decodedPictureHashSEI = 0;
  // x265 does not apply rate changes to a running encoder, so each frame gets its quantizer
  // from our own rate control.
  p.rc.rateControlMode = X265_RC_CQP;
  p.rc.aqMode = X265_AQ_NONE;
  p.vui.bEnableVideoSignalTypePresentFlag = 1;
  p.vui.bEnableColorDescriptionPresentFlag = 1;
  p.vui.colorPrimaries = bt709;
  p.vui.transferCharacteristics = bt709;
  p.vui.matrixCoeffs = bt709;
  worker->expectedFrameRate = settings.expectedFrameRate;
  worker->rate = settings.rate;
  worker->rateControl = std::make_unique<BandRateControl>(settings.rate, settings.expectedFrameRate,
                                                          settings.width * settings.height);
  p.rc.qp = worker->rateControl->nextQp(true);
  if (x265_param_apply_profile(&p, yuv444 ? "main444-8" : "main") != 0) {
    throw VideoEncoderError(badSettingsStatus, "x265 refuses the profile");
  }
  worker->encoder = x265_encoder_open(&p);
  p.numaPools = nullptr;
  if (worker->encoder == nullptr) throw VideoEncoderError(openFailedStatus, "x265 refuses the band settings");
  worker->param = std::move(param);
  worker->width = settings.width;
  worker->height = settings.height;
  worker->csp = p.internalCsp;
  return std::unique_ptr<X265BandSession>(new X265BandSession(std::move(worker)));
}

X265BandSession::X265BandSession(std::shared_ptr<Worker> worker) : worker_(std::move(worker)) {
  thread_ = std::thread([worker = worker_] { worker->run(); });
}

X265BandSession::~X265BandSession() {
  {
    std::lock_guard lock(worker_->mutex);
    worker_->stopping = true;
    worker_->jobs.clear();
  }
  worker_->wake.notify_all();
  // Destroyed from one of its own outputs: the thread ends once that output returns, and
  // the worker (with the x265 encoder) goes with the thread's last reference.
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

void X265BandSession::setRate(BandRate rate) {
  std::lock_guard lock(worker_->mutex);
  if (rate == worker_->rate) return;
  worker_->rate = rate;
  worker_->rateChanged = true;
}

void X265BandSession::setExpectedFrameRate(int framesPerSecond) {
  if (framesPerSecond <= 0) return;
  std::lock_guard lock(worker_->mutex);
  if (framesPerSecond == worker_->expectedFrameRate) return;
  worker_->expectedFrameRate = framesPerSecond;
  worker_->rateChanged = true;
}

bool X265BandSession::submit(BandPicture picture, const BandFrameOptions& options, Output output) {
  if (picture.width != worker_->width || picture.height != worker_->height) return false;
  const bool semiPlanar = picture.format == PixelFormat::nv12 || picture.format == PixelFormat::nv24;
  const bool wants444 = worker_->csp == X265_CSP_I444;
  const bool is444 = picture.format == PixelFormat::nv24 || picture.format == PixelFormat::yuv444p;
  if (wants444 != is444 ||
      (!semiPlanar && picture.format != PixelFormat::yuv420p && picture.format != PixelFormat::yuv444p)) {
    return false;
  }
  {
    std::lock_guard lock(worker_->mutex);
    if (worker_->stopping) return false;
    worker_->jobs.push_back(
        {std::move(picture), options.forceKeyframe, std::move(output), options.captureTime});
  }
  worker_->wake.notify_one();
  return true;
}

}  // namespace halvorn
