#pragma once
// The file handling under the transfers: descriptors, the private temporary folder and its
// files, whole writes at an offset.

#include <filesystem>
#include <utility>

#include "HalvornStream/base/Bytes.h"

namespace halvorn {

// One open descriptor, closed with its owner.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() { reset(); }
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset();

 private:
  int fd_ = -1;
};

// A new file that did not exist before, not through a symbolic link, mode 0600, open for
// reading and writing; an empty descriptor when it cannot be made.
FileDescriptor createPrivateFile(const std::filesystem::path& file);

// Writes all of `bytes` at `offset`; false on any failure.
bool writeAll(int fd, ByteView bytes, std::uint64_t offset);

}  // namespace halvorn
