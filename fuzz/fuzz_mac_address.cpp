// Hardware-address text as sysfs (or anything standing in for it) gives it: an accepted
// address is six bytes, not all zero, and its own colon form parses back to it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "HalvornHostKit/desktop/HardwareAddresses.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto address = halvorn::parseMACAddress(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!address) return 0;
  if (address->size() != 6) std::abort();
  bool zero = true;
  std::string text;
  for (auto byte : *address) {
    zero = zero && byte == 0;
    char piece[4];
    std::snprintf(piece, sizeof piece, "%02x", byte);
    if (!text.empty()) text += ':';
    text += piece;
  }
  if (zero || halvorn::parseMACAddress(text) != address) std::abort();
  return 0;
}
