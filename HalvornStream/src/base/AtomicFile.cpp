#include "HalvornStream/base/AtomicFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>

namespace halvorn::files {
namespace {

constexpr mode_t privateDirectoryMode = 0700;
constexpr mode_t lockFileMode = 0600;
constexpr std::size_t readChunk = 64 * 1024;

bool writeAll(int fd, ByteView bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool syncDirectory(const std::filesystem::path& directory) {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  return synced;
}

std::shared_ptr<std::mutex> mutexFor(const std::filesystem::path& path) {
  static std::mutex registryMutex;
  static std::map<std::string, std::weak_ptr<std::mutex>> registry;
  std::error_code error;
  auto absolute = std::filesystem::absolute(path, error);
  const std::string key = (error ? path : absolute).lexically_normal().string();
  std::lock_guard lock(registryMutex);
  for (auto it = registry.begin(); it != registry.end();) {
    it = it->second.expired() ? registry.erase(it) : std::next(it);
  }
  auto& slot = registry[key];
  auto existing = slot.lock();
  if (existing) return existing;
  auto created = std::make_shared<std::mutex>();
  slot = created;
  return created;
}

}  // namespace

FileContents readFile(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return {errno == ENOENT ? ReadStatus::absent : ReadStatus::unreadable, {}};
  }
  FileContents contents{ReadStatus::present, {}};
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return {ReadStatus::unreadable, {}};
  }
  for (;;) {
    const std::size_t used = contents.bytes.size();
    contents.bytes.resize(used + readChunk);
    const ssize_t n = ::read(fd, contents.bytes.data() + used, readChunk);
    if (n < 0) {
      contents.bytes.resize(used);
      if (errno == EINTR) continue;
      ::close(fd);
      return {ReadStatus::unreadable, {}};
    }
    contents.bytes.resize(used + static_cast<std::size_t>(n));
    if (n == 0) break;
  }
  ::close(fd);
  return contents;
}

bool writeFileAtomically(const std::filesystem::path& path, ByteView bytes, mode_t mode) {
  const auto directory = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
  std::string temporary = (directory / ("." + path.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) return false;
  const bool written = ::fchmod(fd, mode) == 0 && writeAll(fd, bytes) && ::fsync(fd) == 0;
  const bool closed = ::close(fd) == 0;
  if (!written || !closed || ::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return false;
  }
  return syncDirectory(directory);
}

bool ensurePrivateDirectory(const std::filesystem::path& directory) {
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  if (error) return false;
  return ::chmod(directory.c_str(), privateDirectoryMode) == 0;
}

PathLock::PathLock(const std::filesystem::path& path) : mutex_(mutexFor(path)), guard_(*mutex_) {
  const auto lockPath = path.string() + ".lock";
  fd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, lockFileMode);
  if (fd_ < 0) return;
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    ::close(fd_);
    fd_ = -1;
    return;
  }
}

PathLock::~PathLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the flock
}

}  // namespace halvorn::files
