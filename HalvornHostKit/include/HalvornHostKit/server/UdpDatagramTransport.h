#pragma once
// The host server's transport on the real UDP listener: one dual-stack socket on the port,
// one flow per remote address and port.

#include <cstdint>
#include <memory>

#include "HalvornHostKit/server/DatagramTransport.h"
#include "HalvornStream/base/Queue.h"

namespace halvorn {

// Throws UdpError ("Can’t open port …") when the port cannot be opened.
std::unique_ptr<DatagramTransport> makeUdpDatagramTransport(std::uint16_t port, Queue& queue);

}  // namespace halvorn
