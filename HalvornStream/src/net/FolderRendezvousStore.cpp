#include "HalvornStream/net/FolderRendezvousStore.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "HalvornStream/base/AtomicFile.h"
#include "HalvornStream/net/Rendezvous.h"

namespace halvorn {
namespace {

namespace fs = std::filesystem;

constexpr mode_t recordMode = 0600;
// A scan leaves alone a file changed this recently: a sync tool may still be writing it in
// place. Its close is seen by inotify, or the scan looks again once it has settled.
constexpr std::chrono::milliseconds settle{1000};

// One version of a knock file: a rewrite by rename gives a new inode, one in place a new
// modification time or size.
struct FileVersion {
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modified = 0;
  bool operator==(const FileVersion&) const = default;
};

std::optional<FileVersion> versionOf(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return FileVersion{info.st_ino, info.st_size,
                     static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec};
}

bool ensureFolder(const fs::path& folder) {
  std::error_code error;
  fs::create_directories(folder, error);
  return fs::is_directory(folder, error);
}

}  // namespace

struct FolderRendezvousStore::Watcher {
  fs::path knocks;
  std::chrono::milliseconds rescan;
  std::function<void(const std::string&)> onKnock;
  int inotify = -1;
  int wake = -1;
  int watch = -1;
  std::map<std::string, FileVersion> seen;
  std::optional<std::chrono::steady_clock::time_point> settledAt;
  std::thread thread;

  ~Watcher() {
    if (thread.joinable()) {
      const std::uint64_t one = 1;
      [[maybe_unused]] auto written = ::write(wake, &one, sizeof one);
      thread.join();
    }
    if (inotify >= 0) ::close(inotify);
    if (wake >= 0) ::close(wake);
  }

  void rewatch() {
    if (watch >= 0) ::inotify_rm_watch(inotify, watch);
    watch = ::inotify_add_watch(inotify, knocks.c_str(),
                                IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF |
                                    IN_MOVE_SELF | IN_ONLYDIR);
  }

  // Reports the file when this version of it has not been reported.
  void look(const std::string& name, bool waitToSettle = false) {
    auto version = versionOf(knocks / name);
    if (!version) {
      seen.erase(name);
      return;
    }
    if (waitToSettle) {
      const auto age =
          std::chrono::system_clock::now().time_since_epoch() - std::chrono::nanoseconds(version->modified);
      if (age < settle) {
        const auto at = std::chrono::steady_clock::now() + (settle - age);
        if (!settledAt || at < *settledAt) settledAt = at;
        return;
      }
    }
    auto& known = seen[name];
    if (known == *version) return;
    known = *version;
    if (onKnock) onKnock(name);
  }

  void scan() {
    std::error_code error;
    std::map<std::string, bool> present;
    for (fs::directory_iterator entry(knocks, error), end; !error && entry != end; entry.increment(error)) {
      auto name = knockName(entry->path());
      if (name) present[*name] = true;
    }
    for (auto it = seen.begin(); it != seen.end();) {
      it = present.contains(it->first) ? std::next(it) : seen.erase(it);
    }
    for (const auto& [name, _] : present) look(name, true);
  }

  void run() {
    scan();
    auto nextScan = std::chrono::steady_clock::now() + rescan;
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
      const auto wakeAt = settledAt ? std::min(*settledAt, nextScan) : nextScan;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(wakeAt - std::chrono::steady_clock::now());
      pollfd fds[2] = {{wake, POLLIN, 0}, {inotify, POLLIN, 0}};
      const int ready = ::poll(fds, 2, static_cast<int>(std::max<long long>(0, left.count())));
      if (ready < 0 && errno != EINTR) return;
      if (fds[0].revents) return;
      bool rescanNow = std::chrono::steady_clock::now() >= nextScan;
      if (settledAt && std::chrono::steady_clock::now() >= *settledAt) {
        settledAt.reset();
        scan();
      }
      if (fds[1].revents & POLLIN) {
        for (;;) {
          const auto length = ::read(inotify, buffer, sizeof buffer);
          if (length <= 0) break;
          for (ssize_t offset = 0; offset + static_cast<ssize_t>(sizeof(inotify_event)) <= length;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
            offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            if (event->mask & (IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
              rescanNow = true;
              continue;
            }
            if (event->len == 0) continue;
            auto name = knockName(event->name);
            if (!name) continue;
            if (event->mask & (IN_DELETE | IN_MOVED_FROM)) {
              seen.erase(*name);
            } else {
              look(*name);
            }
          }
        }
      }
      if (rescanNow) {
        // The sync tool may have replaced the folder itself.
        ensureFolder(knocks);
        rewatch();
        scan();
        nextScan = std::chrono::steady_clock::now() + rescan;
      }
    }
  }
};

FolderRendezvousStore::FolderRendezvousStore(fs::path folder, std::chrono::milliseconds rescan)
    : folder_(std::move(folder)), rescan_(rescan) {}

FolderRendezvousStore::~FolderRendezvousStore() = default;

std::optional<std::string> FolderRendezvousStore::knockName(const fs::path& file) {
  auto name = file.filename().string();
  if (!Rendezvous::isKnockName(name)) return std::nullopt;
  return name;
}

fs::path FolderRendezvousStore::recordPath(const std::string& name) const {
  if (Rendezvous::isKnockName(name)) return folder_ / rendezvousKindName(RendezvousKind::knock) / name;
  if (Rendezvous::isEntryName(name)) return folder_ / rendezvousKindName(RendezvousKind::rendezvous) / name;
  return {};
}

void FolderRendezvousStore::save(RendezvousKind kind, const std::string& name, ByteView sealed) {
  // Names come from the network's peers too; only the two record forms make a path.
  const bool valid =
      kind == RendezvousKind::knock ? Rendezvous::isKnockName(name) : Rendezvous::isEntryName(name);
  if (!valid) throw RendezvousStoreError("not a record name: " + name);
  const auto folder = folder_ / rendezvousKindName(kind);
  if (!ensureFolder(folder)) throw RendezvousStoreError("can’t create " + folder.string());
  if (!files::writeFileAtomically(folder / name, sealed, recordMode)) {
    throw RendezvousStoreError("can’t write " + (folder / name).string() + ": " + std::strerror(errno));
  }
}

std::optional<Bytes> FolderRendezvousStore::fetch(const std::string& name) {
  const auto path = recordPath(name);
  if (path.empty()) return std::nullopt;
  auto version = versionOf(path);
  if (!version || version->size > static_cast<off_t>(maximumRecordSize)) return std::nullopt;
  auto contents = files::readFile(path);
  if (contents.status != files::ReadStatus::present || contents.bytes.size() > maximumRecordSize) {
    return std::nullopt;
  }
  return std::move(contents.bytes);
}

void FolderRendezvousStore::deleteRecords(const std::vector<std::string>& names) {
  for (const auto& name : names) {
    const auto path = recordPath(name);
    if (!path.empty()) ::unlink(path.c_str());
  }
}

void FolderRendezvousStore::subscribeToKnocks() {
  if (watcher_) return;
  auto watcher = std::make_unique<Watcher>();
  watcher->knocks = folder_ / rendezvousKindName(RendezvousKind::knock);
  watcher->rescan = rescan_;
  watcher->onKnock = onKnock;
  if (!ensureFolder(watcher->knocks)) throw RendezvousStoreError("can’t create " + watcher->knocks.string());
  watcher->inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  watcher->wake = ::eventfd(0, EFD_CLOEXEC);
  if (watcher->inotify < 0 || watcher->wake < 0) {
    throw RendezvousStoreError(std::string("can’t watch the synced folder: ") + std::strerror(errno));
  }
  watcher->rewatch();
  if (watcher->watch < 0) {
    throw RendezvousStoreError("can’t watch " + watcher->knocks.string() + ": " + std::strerror(errno));
  }
  watcher->thread = std::thread([raw = watcher.get()] { raw->run(); });
  watcher_ = std::move(watcher);
}

}  // namespace halvorn
