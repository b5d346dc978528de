#pragma once
// Band sessions that a test drives by hand: every submission is recorded with its options and
// waits until the test completes it, in any order and from any thread.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "HalvornHostKit/encode/BandSession.h"

namespace halvorn::test {

class SessionScript : public std::enable_shared_from_this<SessionScript> {
 public:
  struct Submission {
    BandFrameOptions options;
    BandSession::Output output;
  };

  // Sessions accept long-term references unless told otherwise.
  bool acceptsReferences = true;
  // Bands whose sessions cannot be made (the factory throws), or return none.
  std::set<int> failingBands;
  std::set<int> missingBands;

  BandSessionFactory factory();

  // Submissions refused by band index from now on.
  void refuse(int band);
  // Runs the output of the `k`-th submission (counted from 0) to `band` with `sample`, on the
  // calling thread. False when there is no such submission waiting.
  bool complete(int band, std::size_t k, std::optional<CompressedSample> sample);

  std::size_t submissions(int band) const;
  BandFrameOptions options(int band, std::size_t k) const;
  std::vector<BandRate> rates(int band) const;
  std::vector<int> frameRates(int band) const;
  int sessionsMade() const;
  int sessionsAlive() const;

  // Called by the sessions.
  void recordSubmission(int band, Submission submission);
  void recordRate(int band, BandRate rate);
  void recordFrameRate(int band, int fps);
  bool isRefused(int band) const;
  void sessionEnded();

 private:
  mutable std::mutex mutex_;
  std::map<int, std::vector<std::optional<Submission>>> submissions_;
  std::map<int, std::vector<BandRate>> rates_;
  std::map<int, std::vector<int>> frameRates_;
  std::set<int> refused_;
  int made_ = 0;
  int alive_ = 0;
};

// A keyframe sample with one parameter set and `tag` as its data.
CompressedSample keySample(std::uint8_t tag, std::optional<std::int64_t> token = std::nullopt);
// A non-keyframe sample with `tag` as its data.
CompressedSample deltaSample(std::uint8_t tag, std::optional<std::int64_t> token = std::nullopt);
// The 4-byte length-prefixed single NAL unit that a sample with `tag` carries.
Bytes sampleData(std::uint8_t tag);

}  // namespace halvorn::test
