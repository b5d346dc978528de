// Clipboard pieces from a peer, in any number and order: no crash, every delivered text comes
// with its ack and is valid UTF-8 within the clip limit.
#include <cstdint>
#include <cstdlib>

#include "HalvornStream/base/ByteReader.h"
#include "HalvornStream/base/Utf8.h"
#include "HalvornStream/transfer/ClipboardTransfer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvorn;
  ClipboardTransfer receiver(0);
  ByteReader reader(ByteView(data, size));
  // Each step: transfer (1 byte, few ids so they collide), index (u16), count (u16), length (u16).
  for (;;) {
    const auto transfer = reader.u8();
    const auto index = reader.u16();
    const auto count = reader.u16();
    const auto length = reader.u16();
    if (!transfer || !index || !count || !length) break;
    const auto bytes = reader.view(std::min<std::size_t>(*length % 1100, reader.remaining()));
    if (!bytes) break;
    const auto result = receiver.receive(*transfer % 40, *index, *count, *bytes);
    if (result.text) {
      if (!result.ack || !utf8::isValid(*result.text)) std::abort();
      if (result.text->size() > 3 * ClipboardTransfer::pieceBytes * ClipboardTransfer::maxPieces)
        std::abort();
    }
  }
  // What goes out comes back whole.
  const std::string text(reinterpret_cast<const char*>(data), std::min<std::size_t>(size, 5000));
  ClipboardTransfer sender(7);
  ClipboardTransfer other(0);
  std::optional<std::string> got;
  for (const auto& piece : sender.send(text, 0)) {
    auto r = other.receive(piece.transfer, piece.index, piece.count, piece.bytes);
    if (r.text) got = r.text;
  }
  if (got != utf8::decodeLossy(text)) std::abort();
  return 0;
}
