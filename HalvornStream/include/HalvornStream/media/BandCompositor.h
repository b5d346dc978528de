#pragma once
// Stacks band pictures, top band first, into one picture of the same format and width.
// Output buffers come from a pool keyed by format and size; rows are copied on the CPU,
// each bounded by both planes. Not thread-safe: its one user calls it under a lock.

#include <memory>
#include <vector>

#include "HalvornStream/base/PixelBuffer.h"

namespace halvorn {

class BandCompositor {
 public:
  // Nothing for no pictures, mixed formats or widths, or an unstackable height; a single
  // picture comes back as it is, uncopied.
  PixelBufferRef compose(const std::vector<PixelBufferRef>& pictures);

 private:
  std::shared_ptr<PixelBufferPool> pool_;
};

}  // namespace halvorn
