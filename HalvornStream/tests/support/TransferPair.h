#pragma once
// Two file-transfer engines joined by an in-memory link on a virtual clock: what one sends
// reaches the other after `delay`, unless the link drops, duplicates or delays it further.
// Each end keeps its outcomes and its temporary folder.

#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "HalvornStream/transfer/FileTransfer.h"
#include "support/TempDirectory.h"

namespace halvorn::testing {

struct TransferEnd {
  TempDirectory folder;
  std::unique_ptr<FileTransfer> engine;
  std::vector<FileTransfer::Outcome> outcomes;
  std::vector<FileTransfer::Progress> progress;
  std::vector<StreamMessage> sent;
  bool deaf = false;         // drops everything that reaches it
  bool mute = false;         // sends nothing
  std::size_t dataSent = 0;  // `transferData` messages

  std::filesystem::path temporaryFolder() const { return folder.path() / "transfers"; }
  // Files left in the temporary folder.
  std::size_t temporaryFiles() const {
    std::error_code error;
    std::size_t count = 0;
    for (auto it = std::filesystem::directory_iterator(temporaryFolder(), error);
         !error && it != std::filesystem::directory_iterator(); ++it)
      ++count;
    return count;
  }
  template <typename T>
  std::vector<T> outcomesOf() const {
    std::vector<T> found;
    for (const auto& outcome : outcomes)
      if (auto* value = std::get_if<T>(&outcome)) found.push_back(*value);
    return found;
  }
  template <typename T>
  std::vector<T> sentOf() const {
    std::vector<T> found;
    for (const auto& message : sent)
      if (auto* value = std::get_if<T>(&message.value)) found.push_back(*value);
    return found;
  }
};

struct LinkImpairment {
  double loss = 0;
  double duplication = 0;
  double reordering = 0;  // delivered up to `reorderDelay` late
  HostTime reorderDelay = millisecondsToHostTime(20);
};

// A free-space answer the file system never gives: the engine then takes the space to be
// enough, so tests do not depend on how full the machine's disk is.
inline std::optional<std::uint64_t> unknownFreeSpace(const std::filesystem::path&) { return std::nullopt; }

class TransferPair {
 public:
  static constexpr HostTime tickInterval = millisecondsToHostTime(10);

  explicit TransferPair(HostTime delay = millisecondsToHostTime(5), LinkImpairment impairment = {},
                        FileTransfer::FreeSpace freeSpace = {}, unsigned seed = 7)
      : delay_(delay), impairment_(impairment), random_(seed) {
    make(a, freeSpace, 1000, &b);
    make(b, freeSpace, 50'000, &a);
  }

  ManualClock clock;
  TransferEnd a;
  TransferEnd b;

  // Delivers what is due and ticks both ends every 10 ms, for `span` of virtual time.
  void run(HostTime span) {
    const HostTime end = clock.now() + span;
    while (clock.now() < end) step();
  }
  // Runs until `done` holds or `limit` passes; true when it held.
  bool runUntil(const std::function<bool()>& done, HostTime limit = secondsToHostTime(60)) {
    const HostTime end = clock.now() + limit;
    while (clock.now() < end) {
      if (done()) return true;
      step();
    }
    return done();
  }
  void deliverDue() {
    while (!inFlight_.empty() && inFlight_.begin()->first <= clock.now()) {
      auto node = inFlight_.extract(inFlight_.begin());
      auto& [to, message] = node.mapped();
      if (!to->deaf) to->engine->handle(message);
    }
  }

 private:
  void step() {
    deliverDue();
    a.engine->tick();
    b.engine->tick();
    deliverDue();
    clock.advance(tickInterval);
  }

  void make(TransferEnd& end, const FileTransfer::FreeSpace& freeSpace, std::uint32_t lastID,
            TransferEnd* peer) {
    FileTransfer::Options options;
    options.temporaryFolder = end.temporaryFolder();
    options.freeSpace = freeSpace ? freeSpace : unknownFreeSpace;
    options.lastID = lastID;
    end.engine = std::make_unique<FileTransfer>(clock, options);
    end.engine->onFinished = [&end](const FileTransfer::Outcome& outcome) {
      end.outcomes.push_back(outcome);
    };
    end.engine->onProgress = [&end](const FileTransfer::Progress& progress) {
      end.progress.push_back(progress);
    };
    end.engine->send = [this, &end, peer](const StreamMessage& message) {
      end.sent.push_back(message);
      if (std::holds_alternative<StreamMessage::TransferData>(message.value)) ++end.dataSent;
      if (end.mute) return;
      std::uniform_real_distribution<double> chance(0, 1);
      if (chance(random_) < impairment_.loss) return;
      const int copies = chance(random_) < impairment_.duplication ? 2 : 1;
      for (int copy = 0; copy < copies; ++copy) {
        HostTime at = clock.now() + delay_ + static_cast<HostTime>(order_++ % 1000);
        if (chance(random_) < impairment_.reordering) at += impairment_.reorderDelay;
        inFlight_.emplace(at, std::make_pair(peer, message));
      }
    };
  }

  HostTime delay_;
  LinkImpairment impairment_;
  std::mt19937 random_;
  std::uint64_t order_ = 0;
  std::multimap<HostTime, std::pair<TransferEnd*, StreamMessage>> inFlight_;
};

}  // namespace halvorn::testing
