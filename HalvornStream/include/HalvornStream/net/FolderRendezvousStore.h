#pragma once
// A rendezvous store in a folder that the user keeps in sync with the device by any file-sync
// tool: one file per record, "Rendezvous/<name>" and "Knock/<name>". Files are written to a
// hidden temporary name and renamed into place, so a reader never sees half a record; a sync
// tool that writes in place is waited for until it closes the file. Knocks are noticed through
// inotify, and a periodic rescan catches what inotify missed (an overflowing event queue, a
// folder replaced by the sync tool) and forgets files that were removed. Each knock file is
// reported once per version (inode, size and modification time), whichever path saw it first.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

#include "HalvornStream/net/RendezvousStore.h"

namespace halvorn {

class FolderRendezvousStore final : public RendezvousStore {
 public:
  static constexpr std::chrono::milliseconds defaultRescan{30'000};
  // Cards and knocks are a few hundred bytes; a larger file is not one and is not read.
  static constexpr std::size_t maximumRecordSize = 64 * 1024;

  explicit FolderRendezvousStore(std::filesystem::path folder,
                                 std::chrono::milliseconds rescan = defaultRescan);
  // Stops the watcher; no `onKnock` call runs after it returns.
  ~FolderRendezvousStore() override;
  FolderRendezvousStore(const FolderRendezvousStore&) = delete;
  FolderRendezvousStore& operator=(const FolderRendezvousStore&) = delete;

  // Each knock that appeared or changed, with its record name, on the watcher's thread. Set
  // before subscribing. Knocks present when the watch starts are reported too.
  std::function<void(const std::string& knockName)> onKnock;

  const std::filesystem::path& folder() const { return folder_; }

  void save(RendezvousKind kind, const std::string& name, ByteView sealed) override;
  std::optional<Bytes> fetch(const std::string& name) override;
  void deleteRecords(const std::vector<std::string>& names) override;
  // Starts the watcher thread (once); throws when the knock folder cannot be made or watched.
  void subscribeToKnocks() override;

  // The record name of a knock file, when the file's name is one.
  static std::optional<std::string> knockName(const std::filesystem::path& file);

 private:
  struct Watcher;
  std::filesystem::path recordPath(const std::string& name) const;

  std::filesystem::path folder_;
  std::chrono::milliseconds rescan_;
  std::unique_ptr<Watcher> watcher_;
};

}  // namespace halvorn
