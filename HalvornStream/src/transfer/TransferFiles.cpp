#include "transfer/TransferFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace halvorn {

void FileDescriptor::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

namespace {

constexpr mode_t privateFolderMode = 0700;

bool makePrivate(const std::filesystem::path& folder) {
  if (::mkdir(folder.c_str(), privateFolderMode) != 0 && errno != EEXIST) return false;
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) return false;
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) return false;
  if ((info.st_mode & 07777) != privateFolderMode && ::chmod(folder.c_str(), privateFolderMode) != 0)
    return false;
  return true;
}

}  // namespace

bool ensurePrivateFolder(const std::filesystem::path& folder) {
  std::error_code error;
  const auto parent = folder.parent_path();
  if (!parent.empty() && !std::filesystem::exists(parent, error)) {
    // Missing ancestors above our own folder get the usual mode; only ours is private.
    std::filesystem::create_directories(parent.parent_path(), error);
    if (!makePrivate(parent)) return false;
  }
  return makePrivate(folder);
}

FileDescriptor createPrivateFile(const std::filesystem::path& file) {
  return FileDescriptor(::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
}

bool writeAll(int fd, ByteView bytes, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t wrote =
        ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    done += static_cast<std::size_t>(wrote);
  }
  return true;
}

}  // namespace halvorn
