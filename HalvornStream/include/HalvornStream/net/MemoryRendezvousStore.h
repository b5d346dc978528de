#pragma once
// A rendezvous store in memory, for tests: records by name, failures on request, and knocks
// reported to `onKnock` as they are saved once subscribed. Thread-safe.

#include <functional>
#include <map>
#include <mutex>

#include "HalvornStream/net/RendezvousStore.h"

namespace halvorn {

class MemoryRendezvousStore final : public RendezvousStore {
 public:
  struct Record {
    RendezvousKind kind;
    Bytes sealed;
    bool operator==(const Record&) const = default;
  };

  // Called on the saving thread with the knock's name, after the save, once subscribed.
  std::function<void(const std::string& name)> onKnock;

  void save(RendezvousKind kind, const std::string& name, ByteView sealed) override;
  std::optional<Bytes> fetch(const std::string& name) override;
  void deleteRecords(const std::vector<std::string>& names) override;
  void subscribeToKnocks() override;

  // The next save or subscription throws this (once each).
  void failNextSave(RendezvousStoreError error);
  void failNextSubscription(RendezvousStoreError error);

  std::map<std::string, Record> records() const;
  // Every name handed to deleteRecords, call by call.
  std::vector<std::vector<std::string>> deletions() const;
  int saves() const;
  bool subscribed() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Record> records_;
  std::vector<std::vector<std::string>> deletions_;
  std::optional<RendezvousStoreError> saveFailure_;
  std::optional<RendezvousStoreError> subscribeFailure_;
  int saves_ = 0;
  bool subscribed_ = false;
};

}  // namespace halvorn
