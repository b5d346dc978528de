// Parameter sets and coded data arrive from the network inside frame payloads.
#include <cstddef>
#include <cstdint>

#include "HalvornStream/media/HevcFormat.h"
#include "HalvornStream/media/NalUnits.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  halvorn::ByteView input(data, size);
  (void)halvorn::nal::lengthPrefixedToAnnexB(input);
  if (auto units = halvorn::nal::splitLengthPrefixed(input)) {
    std::vector<halvorn::Bytes> sets;
    for (auto unit : *units) sets.emplace_back(unit.begin(), unit.end());
    (void)halvorn::makeHevcFormat(sets);
  }
  return 0;
}
