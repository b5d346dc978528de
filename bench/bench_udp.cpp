// Datagrams per second that a flow hands to the system over loopback: one call per
// datagram against batches through one call. The receiver drains on its own thread.
#include <benchmark/benchmark.h>

#include <atomic>

#include "HalvornStream/base/SerialQueue.h"
#include "HalvornStream/net/UdpClientSocket.h"
#include "HalvornStream/net/UdpListener.h"

namespace halvorn {
namespace {

// Both benchmarks send payloads of this one size, so their byte rates differ only through the
// number of sends.
constexpr std::size_t datagramBytes = 1200;

// Member order matters: the queue must exist before the two sockets that take it, and the listener
// must be constructed before the receiver, whose initializer reads its port.
struct Loopback {
  Loopback() : listener(0, queue), receiver(UdpEndpoint::loopbackV4(listener.port()), queue) {
    receiver.onReceive = [this](ByteView) { received.fetch_add(1, std::memory_order_relaxed); };
    receiver.start();
    listener.start();
    // The dereference needs the receiver to have a local address by now.
    flow = listener.connectionTo(*receiver.local());
  }
  SerialQueue queue{"halvorn.bench.udp"};
  UdpListener listener;
  UdpClientSocket receiver;
  std::shared_ptr<UdpConnection> flow;
  std::atomic<std::size_t> received{0};
};

// Each datagram counts as an item, not each iteration: with an argument of 32, one iteration adds
// 32 items and 38,400 bytes, which makes the rates comparable with batchedSends.
void singleSends(benchmark::State& state) {
  Loopback loopback;
  const Bytes datagram(datagramBytes, 0xa5);
  const auto perIteration = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    for (std::size_t i = 0; i < perIteration; ++i) benchmark::DoNotOptimize(loopback.flow->send(datagram));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * perIteration));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * perIteration * datagramBytes));
}

void batchedSends(benchmark::State& state) {
  Loopback loopback;
  // Built before the timed loop, so allocating and filling the datagrams costs the result nothing.
  const std::vector<Bytes> batch(static_cast<std::size_t>(state.range(0)), Bytes(datagramBytes, 0xa5));
  for (auto _ : state) benchmark::DoNotOptimize(loopback.flow->send(std::span<const Bytes>(batch)));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * batch.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * batch.size() * datagramBytes));
}

// Rates use wall-clock time, and 32 matches the middle batch size below.
BENCHMARK(singleSends)->Arg(32)->UseRealTime();
BENCHMARK(batchedSends)->Arg(8)->Arg(32)->Arg(128)->UseRealTime();

}  // namespace
}  // namespace halvorn

BENCHMARK_MAIN();
