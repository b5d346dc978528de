// halvorn-relay: relays a stream between clients and a host through an impaired link, to see
// how the stream copes with loss, duplication, reordering and delay.
//
//   halvorn-relay --port 5961 --host 127.0.0.1:5960 --to-host loss=0.02 --to-client loss=0.02,delay=20ms

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "HalvornStream/base/SerialQueue.h"
#include "HalvornTestTools/LossyRelay.h"

namespace {

// A signal handler may do very little; setting a flag of this type is allowed. The loop in main
// polls it.
volatile std::sig_atomic_t stopRequested = 0;
void requestStop(int) { stopRequested = 1; }

int usage() {
  std::fprintf(stderr,
               "usage: halvorn-relay --host ADDRESS:PORT [--port PORT] [--to-host IMPAIRMENT] "
               "[--to-client IMPAIRMENT]\n"
               "  IMPAIRMENT: loss=0.02,dup=0.01,reorder=0.05,delay=20ms,jitter=5ms,seed=7\n");
  return 2;
}

// Splits at the last colon, so an IPv6 address keeps its own: "[::1]:5960" gives "[::1]", then
// "::1" without the brackets, and port 5960. Port 0 is refused because it can't be sent to;
// strtoul also gives 0 for text without a number.
std::optional<halvorn::UdpEndpoint> endpoint(const std::string& text) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string host = text.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const auto port = std::strtoul(text.c_str() + colon + 1, nullptr, 10);
  if (port == 0 || port > 65535) return std::nullopt;
  return halvorn::UdpEndpoint::parse(host, static_cast<std::uint16_t>(port));
}

}  // namespace

int main(int argc, char** argv) {
  std::uint16_t port = 5961;
  std::optional<halvorn::UdpEndpoint> host;
  halvorn::testing::Impairment toHost, toClient;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Each option takes a value, so a last word standing alone is an error.
    if (i + 1 >= argc) return usage();
    const std::string value = argv[++i];
    if (arg == "--port") {
      const auto parsed = std::strtoul(value.c_str(), nullptr, 10);
      // Checked before the cast, which would wrap 65536 to 0. Port 0 itself is allowed and lets
      // the system choose.
      if (parsed > 65535) return usage();
      port = static_cast<std::uint16_t>(parsed);
    } else if (arg == "--host") {
      host = endpoint(value);
      if (!host) return usage();
    } else if (arg == "--to-host" || arg == "--to-client") {
      // Parsing starts from the defaults, so a repeated option replaces the earlier impairment
      // whole.
      auto parsed = halvorn::testing::Impairment::parse(value);
      if (!parsed) return usage();
      (arg == "--to-host" ? toHost : toClient) = *parsed;
    } else {
      return usage();
    }
  }
  if (!host) return usage();
  std::signal(SIGINT, requestStop);
  std::signal(SIGTERM, requestStop);
  // Declared before the relay so that it outlives it: the relay's destructor still runs its
  // clean-up on this queue.
  halvorn::SerialQueue queue("halvorn.relay");
  try {
    halvorn::testing::LossyRelay relay(port, *host, toHost, toClient, queue);
    // Prints the relay's own port, as the requested one may be 0. The flush gets the line out
    // before the long wait, even into a pipe.
    std::printf("relaying port %u to %s\n", relay.port(), host->description().c_str());
    std::fflush(stdout);
    while (!stopRequested) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto c = relay.counters();
    std::printf("to host %llu (%llu dropped), to client %llu (%llu dropped)\n",
                static_cast<unsigned long long>(c.toHost), static_cast<unsigned long long>(c.toHostDropped),
                static_cast<unsigned long long>(c.toClient),
                static_cast<unsigned long long>(c.toClientDropped));
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
  return 0;
}
