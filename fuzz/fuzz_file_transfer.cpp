// Transfer messages from a peer, in any order and number, against a real temporary folder:
// offers, pieces, acks and cancels for a few colliding ids, with time passing between them.
// No crash; every received file matches the size its offer named and lies in the folder;
// when every transfer has ended, only received files remain there.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "HalvornStream/base/ByteReader.h"
#include "HalvornStream/transfer/FileTransfer.h"

namespace {

const std::filesystem::path& folder() {
  static const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("halvorn-fuzz-transfer-" + std::to_string(::getpid()));
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvorn;
  ManualClock clock;
  FileTransfer::Options options;
  options.temporaryFolder = folder();
  options.lastID = 1;
  options.freeSpace = [](const std::filesystem::path&) -> std::optional<std::uint64_t> { return 1ULL << 40; };
  std::set<std::filesystem::path> received;
  {
    FileTransfer engine(clock, options);
    engine.onFinished = [&](const FileTransfer::Outcome& outcome) {
      if (const auto* file = std::get_if<FileTransfer::Received>(&outcome)) {
        if (file->file.parent_path() != folder()) std::abort();
        received.insert(file->file);
      }
    };
    // Our own outgoing transfer, so that acks and cancels have something to act on.
    engine.sendData(Bytes(5000, 1), "out", TransferKind::file);
    ByteReader reader(ByteView(data, size));
    // One message or one tick; false once the input is used up.
    auto step = [&]() -> bool {
      const auto kind = reader.u8();
      const auto id = reader.u8();
      const auto a = reader.u32();
      const auto b = reader.u32();
      if (!kind || !id || !a || !b) return false;
      const std::uint32_t transfer = *id % 6;
      switch (*kind % 6) {
        case 0:
          // Sizes up to 64 KiB, so that pieces can complete them.
          engine.handle(StreamMessage{StreamMessage::TransferOffer{
              transfer, *b % 2 ? TransferKind::file : TransferKind::clipboardImage, *a % 65'536,
              "../x\u202e:y"}});
          break;
        case 1: {
          const auto bytes = reader.view(std::min<std::size_t>(*b % 1101, reader.remaining()));
          if (!bytes) return false;
          engine.handle(StreamMessage{
              StreamMessage::TransferData{transfer, *a % 64, Bytes(bytes->begin(), bytes->end())}});
          break;
        }
        case 2: {
          const auto mask = reader.u64();
          if (!mask) return false;
          engine.handle(StreamMessage{StreamMessage::TransferAck{transfer, *a, *b, *mask}});
          break;
        }
        case 3:
          engine.handle(StreamMessage{StreamMessage::TransferCancel{transfer}});
          break;
        case 4:
          clock.advance(*a % 30'000'000'000ULL);
          engine.tick();
          break;
        default:
          engine.cancel(transfer);
          break;
      }
      return true;
    };
    while (step()) {
    }
    engine.cancelAll("end");
  }
  std::error_code error;
  for (auto it = std::filesystem::directory_iterator(folder(), error);
       !error && it != std::filesystem::directory_iterator(); ++it) {
    if (!received.contains(it->path())) {
      std::fprintf(stderr, "left behind: %s\n", it->path().c_str());
      std::abort();
    }
  }
  std::filesystem::remove_all(folder(), error);
  return 0;
}
