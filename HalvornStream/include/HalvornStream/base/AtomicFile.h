#pragma once
// The file layer under the secure store and the settings store: whole-file reads that tell a
// missing file from one that cannot be read, replacement that never leaves a torn file, and a
// per-path lock that holds across threads and processes.

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <mutex>

#include "HalvornStream/base/Bytes.h"

namespace halvorn::files {

enum class ReadStatus {
  present,
  absent,      // no such file
  unreadable,  // the file (or its folder) is there but could not be read
};

struct FileContents {
  ReadStatus status = ReadStatus::absent;
  Bytes bytes;  // empty unless present
};

FileContents readFile(const std::filesystem::path& path);

// Writes a temporary file beside `path`, syncs it, renames it over `path` and syncs the folder:
// a crash at any point leaves either the old or the new contents. False when any step failed.
bool writeFileAtomically(const std::filesystem::path& path, ByteView bytes, mode_t mode);

// Creates the folder (and its parents) when missing and gives it mode 0700.
bool ensurePrivateDirectory(const std::filesystem::path& directory);

// Exclusive hold on one path for a read-modify-write: a mutex shared by every holder of the
// same path in this process, then flock on "<path>.lock" against other processes.
class PathLock {
 public:
  explicit PathLock(const std::filesystem::path& path);
  ~PathLock();
  PathLock(const PathLock&) = delete;
  PathLock& operator=(const PathLock&) = delete;

  // False when the lock file could not be opened or locked; the caller must not write then.
  bool held() const { return fd_ >= 0; }

 private:
  std::shared_ptr<std::mutex> mutex_;
  std::unique_lock<std::mutex> guard_;
  int fd_ = -1;
};

}  // namespace halvorn::files
