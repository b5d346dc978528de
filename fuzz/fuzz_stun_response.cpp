// STUN replies as any server (or anyone who guesses the port) may send them.
#include <cstdint>
#include <cstdlib>

#include "HalvornStream/net/Rendezvous.h"
#include "HalvornStream/net/Stun.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvorn;
  Stun::TransactionId id{};
  if (size >= 20) std::copy(data + 8, data + 20, id.begin());
  if (auto answer = Stun::parseResponse(ByteView(data, size), id)) {
    // Always "a.b.c.d:port", which the card's endpoint parser reads back.
    if (size < Stun::headerSize || !Rendezvous::hostPort(*answer)) std::abort();
    Stun::TransactionId other = id;
    other[11] ^= 1;
    if (Stun::parseResponse(ByteView(data, size), other)) std::abort();
  }
  return 0;
}
