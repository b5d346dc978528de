#pragma once
// The host server's announcement through the Avahi daemon.

#include "HalvornHostKit/server/ServiceAdvertiser.h"

namespace halvorn {

// Announces through Avahi; waits for a daemon that is not up yet.
ServiceAdvertiserFactory bonjourServiceAdvertisers();

}  // namespace halvorn
