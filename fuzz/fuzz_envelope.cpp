// Envelope parsing of arbitrary datagrams; whatever parses must survive a re-encode.
#include <cstdint>
#include <cstdlib>

#include "HalvornStream/base/Utf8.h"
#include "HalvornStream/wire/Envelope.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using halvorn::Envelope;
  auto parsed = Envelope::parse(halvorn::ByteView(data, size));
  if (!parsed) return 0;
  auto reparsed = Envelope::parse(parsed->encoded());
  if (!reparsed || reparsed->kind() != parsed->kind()) std::abort();
  if (auto* connect = std::get_if<Envelope::Connect>(&parsed->value)) {
    // A decoded name can grow (each bad byte becomes three) and be cut again on writing, so
    // only the keys round-trip exactly; the name must still come back as valid UTF-8.
    const auto& again = std::get<Envelope::Connect>(reparsed->value);
    if (again.clientStatic != connect->clientStatic || again.clientEphemeral != connect->clientEphemeral ||
        !halvorn::utf8::isValid(connect->name) || !halvorn::utf8::isValid(again.name) ||
        again.name.size() > Envelope::maxNameBytes * 3) {
      std::abort();
    }
    return 0;
  }
  if (!(*reparsed == *parsed)) std::abort();
  return 0;
}
