#include "HalvornStream/wire/StreamProtocol.h"

namespace halvorn::StreamProtocol {

HostTime now() { return SystemClock::shared().now(); }

}  // namespace halvorn::StreamProtocol
