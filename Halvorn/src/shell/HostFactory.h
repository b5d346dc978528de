#pragma once
// The host server on this computer's real services: X11 capture and sound, the HEVC encoder,
// UDP, the local announcement; the identity and trusted devices from the user's secure store.

#include <memory>

#include "HalvornHostKit/server/HostServer.h"

namespace halvorn::app {

// Throws when the stored host key cannot be read; a missing one is created.
std::shared_ptr<HostServer> makeSystemHostServer(std::shared_ptr<MainThreadExecutor> mainThread,
                                                 bool announce);

}  // namespace halvorn::app
