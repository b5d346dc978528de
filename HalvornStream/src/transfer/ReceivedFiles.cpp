// Where a received file ends up: a safe name, a free name in the folder, a move that never
// replaces anything and never shows a partial file.

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "HalvornStream/base/AtomicFile.h"
#include "HalvornStream/base/Utf8.h"
#include "HalvornStream/transfer/FileTransfer.h"
#include "transfer/TransferFiles.h"

namespace halvorn {
namespace {

constexpr std::size_t maxNameCharacters = 200;
constexpr std::size_t maxNameBytes = 255;
constexpr unsigned maxCandidates = 100'000;

// The code point that starts at `text[at]` (valid UTF-8 from the wire decoder) and its length.
std::pair<char32_t, std::size_t> codePointAt(const std::string& text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  length = std::min(length, text.size() - at);
  char32_t value = length == 1 ? lead : lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i)
    value = (value << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
  return {value, length};
}

bool isUnwanted(char32_t c) {
  const bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F);
  // Embeddings, overrides and isolates turn a name around on screen: "gpj.exe" shows as "exe.jpg".
  const bool bidi =
      (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0x200E || c == 0x200F;
  return control || bidi;
}

bool isSpace(char32_t c) { return c == ' ' || c == 0xA0 || c == 0x3000 || (c >= 0x2000 && c <= 0x200B); }

void syncFolder(int folder) { ::fsync(folder); }

int renameNoReplace(const std::filesystem::path& from, int folder, const std::string& name) {
  return static_cast<int>(
      ::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), folder, name.c_str(), RENAME_NOREPLACE));
}

bool copyAll(int from, int to) {
  std::vector<std::uint8_t> buffer(1 << 20);
  std::uint64_t offset = 0;
  while (true) {
    const ssize_t got = ::read(from, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    if (!writeAll(to, ByteView(buffer.data(), static_cast<std::size_t>(got)), offset)) return false;
    offset += static_cast<std::uint64_t>(got);
  }
}

[[noreturn]] void fail(int error) { throw TransferError(std::strerror(error)); }

// Across file systems: the copy stays nameless until it is whole and synced, then takes the
// first free name; the source goes last.
std::filesystem::path copyIntoFolder(const std::filesystem::path& file, int folder,
                                     const std::filesystem::path& folderPath, const std::string& name) {
  FileDescriptor source(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!source) fail(errno);
  FileDescriptor copy(::openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  if (!copy) fail(errno);
  if (!copyAll(source.get(), copy.get()) || ::fsync(copy.get()) != 0) fail(errno ? errno : EIO);
  const std::string self = "/proc/self/fd/" + std::to_string(copy.get());
  for (unsigned number = 1; number <= maxCandidates; ++number) {
    const std::string candidate = numberedName(name, number);
    if (::linkat(AT_FDCWD, self.c_str(), folder, candidate.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      syncFolder(folder);
      ::unlink(file.c_str());
      return folderPath / candidate;
    }
    if (errno != EEXIST) fail(errno);
  }
  fail(EEXIST);
}

}  // namespace

std::string FileTransfer::safeName(const std::string& offered) {
  std::string name = offered;
  if (auto slash = name.find_last_of('/'); slash != std::string::npos) name = name.substr(slash + 1);
  std::string out;
  std::vector<std::pair<std::size_t, bool>> characters;  // (byte length, is space)
  for (std::size_t at = 0; at < name.size();) {
    auto [c, length] = codePointAt(name, at);
    if (!isUnwanted(c)) {
      if (c == ':') {
        out += '-';
        characters.emplace_back(1, false);
      } else {
        out.append(name, at, length);
        characters.emplace_back(length, isSpace(c));
      }
    }
    at += length;
  }
  // Trim spaces at both ends, then the leading dots that would hide the file.
  std::size_t begin = 0, first = 0;
  while (first < characters.size() && characters[first].second) begin += characters[first++].first;
  std::size_t last = characters.size();
  while (last > first && characters[last - 1].second) --last;
  while (first < last && out[begin] == '.') {
    begin += 1;
    ++first;
  }
  std::string trimmed;
  std::size_t taken = 0;
  for (std::size_t i = first; i < last && taken < maxNameCharacters; ++i, ++taken) {
    const std::size_t length = characters[i].first;
    if (trimmed.size() + length > maxNameBytes) break;
    trimmed.append(out, begin, length);
    begin += length;
  }
  // Trailing spaces of a name cut short would look like no suffix at all.
  while (!trimmed.empty() && trimmed.back() == ' ') trimmed.pop_back();
  if (trimmed.empty()) return "file";
  return trimmed;
}

std::optional<Bytes> takeReceivedBytes(const std::filesystem::path& file) {
  auto contents = files::readFile(file);
  std::error_code ignored;
  std::filesystem::remove(file, ignored);
  if (contents.status != files::ReadStatus::present) return std::nullopt;
  return std::move(contents.bytes);
}

std::string numberedName(const std::string& name, unsigned number) {
  if (number <= 1) return name;
  std::string stem = name, extension;
  if (auto dot = name.find_last_of('.'); dot != std::string::npos && dot > 0 && dot + 1 < name.size()) {
    stem = name.substr(0, dot);
    extension = name.substr(dot);
  }
  const std::string suffix = " " + std::to_string(number) + extension;
  if (suffix.size() >= maxNameBytes)
    return utf8::cutAtCharacter(name, maxNameBytes - std::to_string(number).size() - 1) + " " +
           std::to_string(number);
  return utf8::cutAtCharacter(stem, maxNameBytes - suffix.size()) + suffix;
}

std::filesystem::path moveIntoFolder(const std::filesystem::path& file, const std::filesystem::path& folder,
                                     const std::string& name) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  FileDescriptor directory(::open(folder.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC));
  if (!directory) fail(errno);
  for (unsigned number = 1; number <= maxCandidates; ++number) {
    const std::string candidate = numberedName(name, number);
    if (renameNoReplace(file, directory.get(), candidate) == 0) {
      syncFolder(directory.get());
      return folder / candidate;
    }
    if (errno == EEXIST) continue;
    if (errno == EXDEV) return copyIntoFolder(file, directory.get(), folder, name);
    if (errno == EINVAL || errno == ENOSYS) {
      // A file system without the no-replace rename: a hard link fails on a clash just the same.
      if (::linkat(AT_FDCWD, file.c_str(), directory.get(), candidate.c_str(), 0) == 0) {
        ::unlink(file.c_str());
        syncFolder(directory.get());
        return folder / candidate;
      }
      if (errno == EEXIST) continue;
      if (errno == EXDEV) return copyIntoFolder(file, directory.get(), folder, name);
    }
    fail(errno);
  }
  fail(EEXIST);
}

}  // namespace halvorn
