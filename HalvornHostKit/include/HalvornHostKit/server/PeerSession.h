#pragma once
// The host's state for one connection that completed a handshake: the client's keys and name,
// the sealed channel, the pairing nonces and the connection's verdict and deadlines.

#include <cstdint>
#include <optional>
#include <string>

#include "HalvornHostKit/server/RefillBudget.h"
#include "HalvornStream/base/Crypto.h"
#include "HalvornStream/base/HostClock.h"
#include "HalvornStream/security/KeySchedule.h"
#include "HalvornStream/security/PairingCode.h"
#include "HalvornStream/security/SecureChannel.h"
#include "HalvornStream/wire/Envelope.h"

namespace halvorn {

class PeerSession final {
 public:
  // Repeated answers (the stored hostHello, the pairing reveal) per handshake: a short burst,
  // then one every quarter second, so that a spoofed source cannot use the host as a mirror.
  static constexpr int repeatedAnswerBurst = 3;
  static constexpr HostTime repeatedAnswerInterval = millisecondsToHostTime(250);

  PeerSession(const Envelope::Connect& connect, const KeySchedule::Keys& keys,
              const PairingCode::Nonce& hostNonce, Envelope hello, bool authorized, HostTime now,
              HostTime deadline);
  PeerSession(const PeerSession&) = delete;
  PeerSession& operator=(const PeerSession&) = delete;

  // Whether `nonce` may start or repeat this handshake's pairing: the first client nonce
  // fixes it for good, so once the host's nonce is out no other client nonce is taken (with
  // the host nonce known, free choice of the client nonce would let an attacker search for
  // a matching code offline). Records the first nonce.
  bool admitsClientNonce(const PairingCode::Nonce& nonce);

  bool isAuthorizedAndProven() const { return authorized && proven; }

  const Envelope::Key clientStatic;
  const Envelope::Key clientEphemeral;
  const std::string name;
  SecureChannel channel;
  const crypto::Digest transcript;
  const PairingCode::Nonce hostNonce;
  // The hostHello that answered the connect, sent again for a repeated connect.
  const Envelope hello;
  bool authorized;
  // The trust store knew the device at the handshake: no pairing request may touch this
  // session, whatever cleartext arrives from its address.
  const bool trustedAtHandshake;
  // The client nonce of a request that was taken to the prompt (or turned away).
  std::optional<PairingCode::Nonce> clientNonce;
  std::optional<bool> verdict;
  const HostTime created;
  bool proven = false;
  std::optional<HostTime> lastProven;  // none: the distant past
  HostTime deadline;
  // The approved device was stored (or found) in the trust store: sealed datagrams need not
  // look it up again.
  bool pairingStored = false;
  RefillBudget helloRepeats;
  RefillBudget revealRepeats;

 private:
  std::optional<PairingCode::Nonce> firstClientNonce_;
};

}  // namespace halvorn
