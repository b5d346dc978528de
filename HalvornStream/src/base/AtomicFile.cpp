#include "HalvornStream/base/AtomicFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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

FileContents unreadable(std::string problem) { return {ReadStatus::unreadable, {}, std::move(problem)}; }

std::string quoted(const std::filesystem::path& path) { return "\u201c" + path.string() + "\u201d"; }

// Reads an open file to its end and closes it.
FileContents readOpenFile(int fd) {
  FileContents contents{ReadStatus::present, {}, {}};
  for (;;) {
    const std::size_t used = contents.bytes.size();
    contents.bytes.resize(used + readChunk);
    const ssize_t n = ::read(fd, contents.bytes.data() + used, readChunk);
    if (n < 0) {
      contents.bytes.resize(used);
      if (errno == EINTR) continue;
      const int code = errno;
      ::close(fd);
      return unreadable(std::strerror(code));
    }
    contents.bytes.resize(used + static_cast<std::size_t>(n));
    if (n == 0) break;
  }
  ::close(fd);
  return contents;
}

FileContents openFailure(const std::filesystem::path& path, int code) {
  if (code == ENOENT) return {};
  if (code == ELOOP) return unreadable(quoted(path) + " is a symbolic link");
  return unreadable(quoted(path) + " cannot be opened: " + std::strerror(code));
}

}  // namespace

FileContents readFile(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return openFailure(path, errno);
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return unreadable(quoted(path) + " is not a regular file");
  }
  return readOpenFile(fd);
}

FileContents readPrivateFile(const std::filesystem::path& path) {
  // Non-blocking, so that a planted FIFO cannot hold the reader.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return openFailure(path, errno);
  struct stat info {};
  std::string problem;
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    problem = quoted(path) + " is not a regular file";
  } else if (info.st_uid != ::geteuid()) {
    problem = quoted(path) + " belongs to another user";
  } else if ((info.st_mode & 077) != 0) {
    problem = quoted(path) + " may be read or written by other users";
  }
  if (!problem.empty()) {
    ::close(fd);
    return unreadable(std::move(problem));
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return readOpenFile(fd);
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

std::optional<std::string> privateDirectoryProblem(const std::filesystem::path& directory) {
  struct stat info {};
  if (::lstat(directory.c_str(), &info) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return "The folder " + quoted(directory) + " cannot be read: " + std::strerror(errno);
  }
  if (S_ISLNK(info.st_mode)) return "The folder " + quoted(directory) + " is a symbolic link";
  if (!S_ISDIR(info.st_mode)) return quoted(directory) + " is not a folder";
  if (info.st_uid != ::geteuid()) return "The folder " + quoted(directory) + " belongs to another user";
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return "The folder " + quoted(directory) + " may be written by other users";
  }
  return std::nullopt;
}

std::optional<std::string> ensureDirectory(const std::filesystem::path& given) {
  const std::filesystem::path directory = given.has_filename() ? given : given.parent_path();
  if (::mkdir(directory.c_str(), privateDirectoryMode) != 0 && errno == ENOENT) {
    std::error_code error;
    std::filesystem::create_directories(directory.parent_path(), error);
    if (error) return "The folder " + quoted(directory.parent_path()) + " cannot be made: " + error.message();
    ::mkdir(directory.c_str(), privateDirectoryMode);
  }
  // Whatever mkdir said (it is there already, or another process made it), look at what is there.
  struct stat info {};
  if (::stat(directory.c_str(), &info) != 0) {
    return "The folder " + quoted(directory) + " cannot be made: " + std::strerror(errno);
  }
  if (!S_ISDIR(info.st_mode)) return quoted(directory) + " is not a folder";
  return std::nullopt;
}

std::optional<std::string> ensurePrivateDirectory(const std::filesystem::path& directory) {
  if (auto problem = ensureDirectory(directory)) return problem;
  return privateDirectoryProblem(directory);
}

PathLock::PathLock(const std::filesystem::path& path) : mutex_(mutexFor(path)), guard_(*mutex_) {
  const auto lockPath = path.string() + ".lock";
  fd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, lockFileMode);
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
