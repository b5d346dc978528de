#include "HalvornStream/net/MemoryRendezvousStore.h"

namespace halvorn {

void MemoryRendezvousStore::save(RendezvousKind kind, const std::string& name, ByteView sealed) {
  bool notify = false;
  {
    std::lock_guard lock(mutex_);
    if (saveFailure_) {
      auto error = std::move(*saveFailure_);
      saveFailure_.reset();
      throw error;
    }
    ++saves_;
    records_[name] = Record{kind, Bytes(sealed.begin(), sealed.end())};
    notify = kind == RendezvousKind::knock && subscribed_;
  }
  if (notify && onKnock) onKnock(name);
}

std::optional<Bytes> MemoryRendezvousStore::fetch(const std::string& name) {
  std::lock_guard lock(mutex_);
  auto found = records_.find(name);
  if (found == records_.end()) return std::nullopt;
  return found->second.sealed;
}

void MemoryRendezvousStore::deleteRecords(const std::vector<std::string>& names) {
  if (names.empty()) return;
  std::lock_guard lock(mutex_);
  deletions_.push_back(names);
  for (const auto& name : names) records_.erase(name);
}

void MemoryRendezvousStore::subscribeToKnocks() {
  std::lock_guard lock(mutex_);
  if (subscribeFailure_) {
    auto error = std::move(*subscribeFailure_);
    subscribeFailure_.reset();
    throw error;
  }
  subscribed_ = true;
}

void MemoryRendezvousStore::failNextSave(RendezvousStoreError error) {
  std::lock_guard lock(mutex_);
  saveFailure_ = std::move(error);
}

void MemoryRendezvousStore::failNextSubscription(RendezvousStoreError error) {
  std::lock_guard lock(mutex_);
  subscribeFailure_ = std::move(error);
}

std::map<std::string, MemoryRendezvousStore::Record> MemoryRendezvousStore::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

std::vector<std::vector<std::string>> MemoryRendezvousStore::deletions() const {
  std::lock_guard lock(mutex_);
  return deletions_;
}

int MemoryRendezvousStore::saves() const {
  std::lock_guard lock(mutex_);
  return saves_;
}

bool MemoryRendezvousStore::subscribed() const {
  std::lock_guard lock(mutex_);
  return subscribed_;
}

}  // namespace halvorn
