#include "HalvornStream/security/SecureStore.h"

#include "HalvornStream/base/UserDirectories.h"

namespace halvorn {
namespace {

constexpr mode_t itemMode = 0600;
constexpr std::string_view lockSuffix = ".lock";

// Names starting with "." are the temporary files, names ending in ".lock" the lock files.
bool isPlainAccount(std::string_view account) {
  return !account.empty() && account.find('/') == std::string_view::npos && account.front() != '.' &&
         account.find('\0') == std::string_view::npos && !account.ends_with(lockSuffix);
}

}  // namespace

SecureStore::SecureStore() : SecureStore(dataDirectory()) {}

SecureStore::SecureStore(std::filesystem::path directory) : directory_(std::move(directory)) {}

std::optional<std::filesystem::path> SecureStore::pathFor(std::string_view account) const {
  if (!isPlainAccount(account)) return std::nullopt;
  return directory_ / std::string(account);
}

std::optional<std::string> SecureStore::problem() const { return files::privateDirectoryProblem(directory_); }

files::FileContents SecureStore::load(std::string_view account) const {
  const auto path = pathFor(account);
  if (!path) return {files::ReadStatus::unreadable, {}, "no such item"};
  if (auto folder = problem()) return {files::ReadStatus::unreadable, {}, std::move(*folder)};
  return files::readPrivateFile(*path);
}

bool SecureStore::save(ByteView bytes, std::string_view account) {
  const Bytes copy(bytes.begin(), bytes.end());
  return update(account, [&](const files::FileContents&) { return copy; });
}

bool SecureStore::update(std::string_view account, const Change& change) {
  const auto path = pathFor(account);
  if (!path || files::ensurePrivateDirectory(directory_).has_value()) return false;
  files::PathLock lock(*path);
  if (!lock.held()) return false;
  const auto next = change(files::readPrivateFile(*path));
  if (!next) return true;
  return files::writeFileAtomically(*path, *next, itemMode);
}

std::optional<DeviceIdentity> SecureStore::identity(std::string_view account) {
  const auto stored = load(account);
  if (stored.status == files::ReadStatus::present) return DeviceIdentity::fromRaw(stored.bytes);
  if (stored.status == files::ReadStatus::unreadable) return std::nullopt;
  // Absent: create under the lock, where another process may have created it first.
  std::optional<DeviceIdentity> result;
  std::optional<DeviceIdentity> created;
  const bool saved = update(account, [&](const files::FileContents& current) -> std::optional<Bytes> {
    if (current.status == files::ReadStatus::present) {
      result = DeviceIdentity::fromRaw(current.bytes);
      return std::nullopt;
    }
    if (current.status == files::ReadStatus::unreadable) return std::nullopt;
    created = DeviceIdentity::generate();
    return Bytes(created->privateKey.begin(), created->privateKey.end());
  });
  if (!saved) return std::nullopt;
  return created ? created : result;
}

}  // namespace halvorn
