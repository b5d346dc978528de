#pragma once
// The file layer under the secure store and the settings store: whole-file reads that tell a
// missing file from one that cannot be read, replacement that never leaves a torn file, and a
// per-path lock that holds across threads and processes.

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "HalvornStream/base/Bytes.h"

namespace halvorn::files {

enum class ReadStatus {
  present,
  absent,      // no such file
  unreadable,  // the file (or its folder) is there but could not be read
};

struct FileContents {
  ReadStatus status = ReadStatus::absent;
  Bytes bytes;          // empty unless present
  std::string problem;  // why it is unreadable, when known
};

FileContents readFile(const std::filesystem::path& path);
// A file that only this user may have written: opened without following a symbolic link,
// and unreadable (with the problem) when it is not a regular file, belongs to another user or
// has any permission for group or others.
FileContents readPrivateFile(const std::filesystem::path& path);

// Writes a temporary file beside `path`, syncs it, renames it over `path` and syncs the folder:
// a crash at any point leaves either the old or the new contents. False when any step failed.
bool writeFileAtomically(const std::filesystem::path& path, ByteView bytes, mode_t mode);

// Why `directory` may not hold private files: a symbolic link, not a folder, owned by another
// user than the effective one, or writable by group or others. None when it may, or is missing.
std::optional<std::string> privateDirectoryProblem(const std::filesystem::path& directory);

// Creates the folder with mode 0700 when missing (its missing parents as any new folder). An
// existing folder is never changed: a chmod there could close a folder that others share, such
// as /tmp. The problem (not a folder, cannot be made), or none.
std::optional<std::string> ensureDirectory(const std::filesystem::path& directory);
// ensureDirectory, then the checks of privateDirectoryProblem.
std::optional<std::string> ensurePrivateDirectory(const std::filesystem::path& directory);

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
