#include "HalvornStream/wire/Envelope.h"

#include <algorithm>

#include "HalvornStream/base/ByteReader.h"
#include "HalvornStream/base/ByteWriter.h"
#include "HalvornStream/base/Utf8.h"

namespace halvorn {

namespace {

template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> readArray(ByteReader& reader) {
  auto view = reader.view(N);
  if (!view) return std::nullopt;
  std::array<std::uint8_t, N> out{};
  std::copy(view->begin(), view->end(), out.begin());
  return out;
}

template <std::size_t N>
ByteView asView(const std::array<std::uint8_t, N>& bytes) {
  return ByteView(bytes.data(), bytes.size());
}

void write(ByteWriter& w, const Envelope::Connect& c) {
  const std::string name = utf8::prefixBytes(c.name, Envelope::maxNameBytes);
  w.bytes(asView(c.clientStatic)).bytes(asView(c.clientEphemeral));
  w.u8(static_cast<std::uint8_t>(name.size())).text(name);
}
void write(ByteWriter& w, const Envelope::HostHello& h) {
  w.bytes(asView(h.hostStatic)).bytes(asView(h.hostEphemeral)).boolean(h.trusted);
  w.bytes(asView(h.commitment));
}
void write(ByteWriter& w, const Envelope::PairingNonce& n) { w.bytes(asView(n.nonce)); }
void write(ByteWriter& w, const Envelope::PairingReveal& n) { w.bytes(asView(n.nonce)); }
void write(ByteWriter& w, const Envelope::Refused& r) { w.u8(r.reason); }
void write(ByteWriter& w, const Envelope::Sealed& s) { w.bytes(s.bytes); }

std::optional<Envelope::Connect> readConnect(ByteReader& r) {
  auto clientStatic = readArray<32>(r);
  auto clientEphemeral = readArray<32>(r);
  if (!clientStatic || !clientEphemeral) return std::nullopt;
  auto length = r.u8();
  if (!length) return std::nullopt;
  auto name = r.view(*length);
  if (!name) return std::nullopt;
  return Envelope::Connect{*clientStatic, *clientEphemeral, utf8::decodeLossy(*name)};
}

std::optional<Envelope::HostHello> readHostHello(ByteReader& r) {
  auto hostStatic = readArray<32>(r);
  auto hostEphemeral = readArray<32>(r);
  auto trusted = r.boolean();
  auto commitment = readArray<32>(r);
  if (!hostStatic || !hostEphemeral || !trusted || !commitment) return std::nullopt;
  return Envelope::HostHello{*hostStatic, *hostEphemeral, *trusted, *commitment};
}

template <typename Body>
std::optional<Envelope> wrap(std::optional<Body> body) {
  if (!body) return std::nullopt;
  return Envelope{std::move(*body)};
}

}  // namespace

Envelope::Kind Envelope::kind() const {
  static constexpr Kind kinds[] = {Kind::connect,       Kind::hostHello, Kind::pairingNonce,
                                   Kind::pairingReveal, Kind::refused,   Kind::sealed};
  static_assert(std::size(kinds) == std::variant_size_v<Value>);
  return kinds[value.index()];
}

Bytes Envelope::encoded() const {
  ByteWriter w(128);
  w.bytes(asView(header(kind())));
  std::visit([&w](const auto& body) { write(w, body); }, value);
  return w.take();
}

std::optional<Envelope> Envelope::parse(ByteView datagram) {
  ByteReader r(datagram);
  auto start = r.view(3);
  auto type = r.u8();
  if (!start || !type) return std::nullopt;
  if ((*start)[0] != StreamProtocol::magic[0] || (*start)[1] != StreamProtocol::magic[1] ||
      (*start)[2] != StreamProtocol::version) {
    return std::nullopt;
  }
  switch (static_cast<Kind>(*type)) {
    case Kind::connect:
      return wrap(readConnect(r));
    case Kind::hostHello:
      return wrap(readHostHello(r));
    case Kind::pairingNonce: {
      auto nonce = readArray<16>(r);
      return nonce ? std::optional<Envelope>(Envelope{PairingNonce{*nonce}}) : std::nullopt;
    }
    case Kind::pairingReveal: {
      auto nonce = readArray<16>(r);
      return nonce ? std::optional<Envelope>(Envelope{PairingReveal{*nonce}}) : std::nullopt;
    }
    case Kind::refused: {
      auto reason = r.u8();
      return reason ? std::optional<Envelope>(Envelope{Refused{*reason}}) : std::nullopt;
    }
    case Kind::sealed: {
      const ByteView rest = r.rest();
      return Envelope{Sealed{Bytes(rest.begin(), rest.end())}};
    }
  }
  return std::nullopt;
}

}  // namespace halvorn
