#pragma once
// A client end of the handshake and pairing written from the wire layer alone, for driving
// the host server in tests: it builds the datagrams a device sends and reads the host's.

#include <memory>
#include <optional>
#include <string>

#include "HalvornStream/base/Crypto.h"
#include "HalvornStream/security/KeySchedule.h"
#include "HalvornStream/security/PairingCode.h"
#include "HalvornStream/security/SecureChannel.h"
#include "HalvornStream/wire/Envelope.h"
#include "HalvornStream/wire/StreamMessage.h"

namespace halvorn::testing {

class ScriptedClient {
 public:
  explicit ScriptedClient(std::string name = "Test iPad");
  // The same device (its long-term key) on another connection.
  ScriptedClient(std::string name, crypto::KeyPair identity);
  const crypto::KeyPair& identity() const { return identity_; }

  const crypto::Key32& publicKey() const { return identity_.publicKey; }
  ByteView publicKeyView() const { return crypto::view(identity_.publicKey); }
  // The device's long-term key, for what it seals outside the protocol (knocks).
  const crypto::Key32& privateKey() const { return identity_.privateKey; }
  const std::string& name() const { return name_; }

  // A fresh ephemeral key: the next connect starts a new handshake.
  void newHandshake();
  // The connect of the current handshake (the same bytes until newHandshake).
  Bytes connect() const;
  // Reads a hostHello and derives the keys; false for anything else or a failed derivation.
  bool acceptHello(ByteView datagram);
  bool hostTrustsUs() const { return hostTrusted_; }
  bool hasKeys() const { return channel_ != nullptr; }

  // The pairing nonce of this handshake (random unless set).
  Bytes pairingNonce() const;
  Bytes pairingNonce(const PairingCode::Nonce& nonce) const;
  // Reads a pairingReveal, checks it against the commitment and computes the code.
  bool acceptReveal(ByteView datagram);
  const std::optional<std::string>& code() const { return code_; }

  // A sealed stream message under the current keys.
  Bytes seal(const StreamMessage& message);
  // Opens a sealed datagram of the host; none for anything that does not open or parse.
  std::optional<StreamMessage> open(ByteView datagram);

 private:
  std::string name_;
  crypto::KeyPair identity_;
  crypto::KeyPair ephemeral_;
  PairingCode::Nonce nonce_{};
  std::optional<Envelope::HostHello> hello_;
  std::optional<KeySchedule::Keys> keys_;
  std::unique_ptr<SecureChannel> channel_;
  bool hostTrusted_ = false;
  std::optional<std::string> code_;
};

// The envelope kind of a datagram, none when it is no envelope.
std::optional<Envelope::Kind> envelopeKind(ByteView datagram);

}  // namespace halvorn::testing
