#pragma once
// Private per-user items, one file per account in a folder only the user can enter (0700,
// files 0600). Replacing an item is atomic, and a missing item is told apart from one that is
// there but cannot be read, so that callers never replace what they could not read.
//
// Nothing is trusted that another user could have put there: a folder that is a symbolic
// link, belongs to another user or is writable by group or others is refused, and so is an
// item that is a symbolic link, belongs to another user or has any permission for group or
// others. A missing folder is made with mode 0700; an existing one is never changed.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "HalvornStream/base/AtomicFile.h"
#include "HalvornStream/base/Bytes.h"
#include "HalvornStream/security/DeviceIdentity.h"

namespace halvorn {

class SecureStore {
 public:
  static constexpr std::string_view hostIdentityAccount = "host-identity";
  static constexpr std::string_view trustedClientsAccount = "trusted-clients";
  static constexpr std::string_view clientIdentityAccount = "identity";
  static constexpr std::string_view trustedHostsAccount = "trusted-hosts";

  // Returns the bytes to store, or nothing to leave the item as it is.
  using Change = std::function<std::optional<Bytes>(const files::FileContents& current)>;

  // The user's store (dataDirectory()).
  SecureStore();
  explicit SecureStore(std::filesystem::path directory);

  const std::filesystem::path& directory() const { return directory_; }

  // Why the folder cannot be used (see above); none when it can or does not exist yet.
  std::optional<std::string> problem() const;

  // An account that is not a plain file name reads as unreadable and cannot be saved. An
  // unreadable item says why in its `problem`.
  files::FileContents load(std::string_view account) const;
  bool save(ByteView bytes, std::string_view account);

  // Runs `change` on the current item and stores its result, all under the account's lock, so
  // that no update from another store object or process is lost. False when the lock could not
  // be taken or the write failed; true when `change` chose to store nothing.
  bool update(std::string_view account, const Change& change);

  // The account's identity, created and stored on first use. Nothing when the item is there but
  // unreadable or not a 32-byte key: it is kept as it is, because a new key would silently
  // orphan every peer that trusts the old one.
  std::optional<DeviceIdentity> identity(std::string_view account);

 private:
  std::optional<std::filesystem::path> pathFor(std::string_view account) const;

  std::filesystem::path directory_;
};

}  // namespace halvorn
