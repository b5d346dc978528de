// The update feed's envelope and payload parser, on arbitrary bodies.
#include <cstddef>
#include <cstdint>
#include <string>

#include "HalvornUpdater/Updater.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string reason;
  halvorn::Updater::verify(std::string_view(reinterpret_cast<const char*>(data), size),
                           halvorn::Updater::builtInPublicKey(), reason);
  return 0;
}
