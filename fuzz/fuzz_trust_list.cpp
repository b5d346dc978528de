// Trust-list and identity items as they may lie on disk: whatever decodes must re-encode to the
// same members, and an item that does not decode must survive every change untouched.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "HalvornStream/base/AtomicFile.h"
#include "HalvornStream/security/DeviceIdentity.h"
#include "HalvornStream/security/SecureStore.h"
#include "HalvornStream/security/SecureTrustStore.h"
#include "HalvornStream/security/TrustList.h"

namespace {

// Never destroyed, so the exit handler that removes the folder can still read it.
const std::filesystem::path& folder() {
  static const std::filesystem::path& path = *new std::filesystem::path([] {
    // On tmpfs the syncs of every write cost next to nothing.
    const std::filesystem::path base =
        std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
    std::string pattern = (base / "halvorn-fuzz-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(folder(), ignored);
    });
    return std::filesystem::path(pattern);
  }());
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvorn;
  const ByteView item(data, size);

  const auto members = trust_list::decode(item);
  if (members) {
    if (trust_list::decode(trust_list::encode(*members)) != members) std::abort();
    const auto peers = trust_list::peers(*members);
    for (std::size_t i = 1; i < peers.size(); ++i) {
      if (peers[i].name < peers[i - 1].name) std::abort();
    }
  }

  const auto identity = DeviceIdentity::fromRaw(item);
  if (identity.has_value() != (size == DeviceIdentity::rawKeySize)) std::abort();
  if (DeviceIdentity::fingerprint(item).size() != 8) std::abort();

  // The same bytes as a stored item, read and changed through the stores.
  SecureStore store(folder());
  if (!files::writeFileAtomically(folder() / "trusted-clients", item, 0600)) std::abort();
  SecureTrustStore trust("trusted-clients", store);
  const Bytes key(32, 0x5A);
  const bool changed = trust.trust(key, "fuzz");
  if (changed != members.has_value()) std::abort();
  if (changed && !trust.isTrusted(key)) std::abort();
  if (!changed && files::readFile(folder() / "trusted-clients").bytes != Bytes(item.begin(), item.end()))
    std::abort();

  if (!files::writeFileAtomically(folder() / "host-identity", item, 0600)) std::abort();
  const auto loaded = store.identity("host-identity");
  if (loaded != identity) std::abort();
  if (!loaded && files::readFile(folder() / "host-identity").bytes != Bytes(item.begin(), item.end()))
    std::abort();
  return 0;
}
