#pragma once
// Where sealed rendezvous cards and knocks are kept so that the host and its devices meet
// without a server of ours. Every operation blocks the calling thread: the internet access
// service calls them from tasks of its own, never from its queue.

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "HalvornStream/base/Bytes.h"

namespace halvorn {

enum class RendezvousKind { rendezvous, knock };

// "Rendezvous" or "Knock": the folder (or record type) of the kind.
std::string_view rendezvousKindName(RendezvousKind kind);

// A store's failure: what() is the description shown to the user; `retryAfter` the seconds
// the store asks to be left alone (0 when it says nothing).
class RendezvousStoreError : public std::runtime_error {
 public:
  explicit RendezvousStoreError(const std::string& description, double retryAfterSeconds = 0)
      : std::runtime_error(description), retryAfter(retryAfterSeconds) {}
  double retryAfter;
};

class RendezvousStore {
 public:
  virtual ~RendezvousStore() = default;

  // Writes (or overwrites) one record; throws RendezvousStoreError.
  virtual void save(RendezvousKind kind, const std::string& name, ByteView sealed) = 0;
  // The sealed bytes of a record of either kind; nothing when missing or unreadable.
  virtual std::optional<Bytes> fetch(const std::string& name) = 0;
  // Removes the named records of either kind; an empty list does nothing; failures are ignored.
  virtual void deleteRecords(const std::vector<std::string>& names) = 0;
  // Starts telling the owner about knocks as they appear (how is the store's own); calling it
  // again is harmless. Throws RendezvousStoreError.
  virtual void subscribeToKnocks() = 0;
};

}  // namespace halvorn
