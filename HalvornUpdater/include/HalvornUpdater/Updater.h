#pragma once
// Checks a feed for a newer version of the program. The feed is fetched over HTTPS only, with
// the server's certificate and name verified, at most a few redirects (each to HTTPS) and a
// capped body; its payload must carry an Ed25519 signature by the key built into the program.
// A newer version is reported with its page; nothing is ever downloaded or installed.
//
// The feed, as served (application/json):
//   {"payload": "<base64 of the payload JSON>", "signature": "<base64 of 64 bytes>"}
// The payload: {"version": "0.2", "page": "https://…"}.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "HalvornStream/base/Bytes.h"
#include "HalvornStream/base/Crypto.h"
#include "HalvornStream/base/Settings.h"

namespace halvorn {

struct UpdateFeed {
  std::string version;
  std::string page;
  bool operator==(const UpdateFeed&) const = default;
};

struct UpdateCheck {
  enum class Outcome { upToDate, available, refused };
  Outcome outcome = Outcome::refused;
  std::optional<UpdateFeed> feed;
  // Why a feed was refused, for the panel.
  std::string reason;
};

class Updater {
 public:
  static constexpr std::string_view feedUrlKey = "updateFeedURL";
  static constexpr std::string_view automaticKey = "automaticallyChecksForUpdates";
  static constexpr std::size_t largestBody = 64 * 1024;
  static constexpr long largestRedirects = 3;
  static constexpr long timeoutSeconds = 20;

  // The program's own feed-signing key (public; the private half signs releases).
  static const crypto::Key32& builtInPublicKey();

  struct Options {
    Settings settings;
    std::string currentVersion;
    crypto::Key32 publicKey = builtInPublicKey();
    // Certificates to trust instead of the system's (tests use a self-signed one).
    std::string caFile;
  };
  explicit Updater(Options options);

  // The payload of a feed body when its signature is good and its fields are well formed.
  static std::optional<UpdateFeed> verify(std::string_view body, const crypto::Key32& publicKey,
                                          std::string& reason);
  // -1, 0 or 1 as dotted version `a` is older than, the same as or newer than `b`; non-numeric
  // parts compare as 0.
  static int compareVersions(std::string_view a, std::string_view b);

  // The feed address from the settings (`feedUrlKey`); none when unset.
  std::optional<std::string> feedUrl() const;
  bool automaticallyChecksForUpdates() const;
  void setAutomaticallyChecksForUpdates(bool on);

  // Fetches and judges the feed at `url`; blocks for at most the time limit. Any thread.
  UpdateCheck check(const std::string& url) const;

 private:
  Options options_;
};

}  // namespace halvorn
