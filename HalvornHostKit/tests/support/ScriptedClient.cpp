#include "support/ScriptedClient.h"

namespace halvorn::testing {

ScriptedClient::ScriptedClient(std::string name)
    : ScriptedClient(std::move(name), crypto::generateX25519()) {}

ScriptedClient::ScriptedClient(std::string name, crypto::KeyPair identity)
    : name_(std::move(name)), identity_(std::move(identity)) {
  newHandshake();
}

void ScriptedClient::newHandshake() {
  ephemeral_ = crypto::generateX25519();
  nonce_ = PairingCode::randomNonce();
  // Everything derived from the old ephemeral key goes, so a late reveal or sealed datagram is not
  // accepted until a new hello has been.
  hello_.reset();
  keys_.reset();
  channel_.reset();
  code_.reset();
  hostTrusted_ = false;
}

Bytes ScriptedClient::connect() const {
  return Envelope{Envelope::Connect{identity_.publicKey, ephemeral_.publicKey, name_}}.encoded();
}

bool ScriptedClient::acceptHello(ByteView datagram) {
  auto envelope = Envelope::parse(datagram);
  if (!envelope) return false;
  auto* hello = std::get_if<Envelope::HostHello>(&envelope->value);
  if (!hello) return false;
  auto keys = KeySchedule::derive(crypto::view(identity_.publicKey), crypto::view(ephemeral_.publicKey),
                                  crypto::view(hello->hostStatic), crypto::view(hello->hostEphemeral),
                                  identity_.privateKey, ephemeral_.privateKey, /*isClient=*/true);
  // Members are assigned only past this point, so a rejected hello leaves the earlier session
  // state as it was.
  if (!keys) return false;
  hello_ = *hello;
  keys_ = *keys;
  channel_ = std::make_unique<SecureChannel>(*keys, /*isClient=*/true);
  hostTrusted_ = hello->trusted;
  return true;
}

Bytes ScriptedClient::pairingNonce() const { return pairingNonce(nonce_); }

// The given nonce is only encoded, not stored: acceptReveal still computes the code from nonce_.
Bytes ScriptedClient::pairingNonce(const PairingCode::Nonce& nonce) const {
  return Envelope{Envelope::PairingNonce{nonce}}.encoded();
}

bool ScriptedClient::acceptReveal(ByteView datagram) {
  auto envelope = Envelope::parse(datagram);
  if (!envelope || !keys_ || !hello_) return false;
  auto* reveal = std::get_if<Envelope::PairingReveal>(&envelope->value);
  if (!reveal) return false;
  const ByteView transcript(keys_->transcript.data(), keys_->transcript.size());
  const ByteView hostNonce(reveal->nonce.data(), reveal->nonce.size());
  // The revealed nonce must match the commitment from the hello, computed over this handshake's
  // transcript; otherwise the host could pick its nonce after seeing the client's. On a mismatch
  // code_ is unchanged.
  if (PairingCode::commitment(hostNonce, transcript) != hello_->commitment) return false;
  code_ = PairingCode::code(transcript, ByteView(nonce_.data(), nonce_.size()), hostNonce);
  return true;
}

// Needs an accepted hello, since the channel is created there. If sealing fails, the envelope
// carries an empty payload.
Bytes ScriptedClient::seal(const StreamMessage& message) {
  auto sealed = channel_->seal(message.encoded(), ByteView(Envelope::sealedHeader));
  return Envelope{Envelope::Sealed{sealed.value_or(Bytes{})}}.encoded();
}

std::optional<StreamMessage> ScriptedClient::open(ByteView datagram) {
  if (!channel_) return std::nullopt;
  auto envelope = Envelope::parse(datagram);
  if (!envelope) return std::nullopt;
  auto* sealed = std::get_if<Envelope::Sealed>(&envelope->value);
  if (!sealed) return std::nullopt;
  auto plaintext = channel_->open(sealed->bytes, ByteView(Envelope::sealedHeader));
  if (!plaintext) return std::nullopt;
  return StreamMessage::parse(*plaintext);
}

std::optional<Envelope::Kind> envelopeKind(ByteView datagram) {
  auto envelope = Envelope::parse(datagram);
  if (!envelope) return std::nullopt;
  return envelope->kind();
}

}  // namespace halvorn::testing
