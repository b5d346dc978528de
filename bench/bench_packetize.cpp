// Packetizing a 1 MB frame with parity at the ratios the host adapts between, and rebuilding
// one lost packet per group as the client does; throughput in MB/s of frame payload.
#include <benchmark/benchmark.h>

#include <random>

#include "HalvornStream/wire/EncodedFrame.h"

namespace {

// Both benchmarks start from the same generated keyframe. One times splitting it into packets; the
// other splits it once outside the timed loop, then times rebuilding a packet in each parity
// group. Both report through one shared rate counter.
constexpr std::size_t frameBytes = 1'000'000;

halvorn::EncodedFrame megabyteFrame() {
  halvorn::EncodedFrame frame;
  frame.isKeyframe = true;
  frame.data.resize(frameBytes - 1);
  // The fixed seed gives the same bytes in every run, so results stay comparable.
  std::mt19937 random(1);
  for (auto& byte : frame.data) byte = static_cast<std::uint8_t>(random());
  return frame;
}

void setThroughput(benchmark::State& state) {
  // Needs the final iteration count, so call it after the timed loop; 500 iterations in one second
  // give 500 MB/s.
  state.counters["MB/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * frameBytes / 1e6,
                                              benchmark::Counter::kIsRate);
}

void packetizeWithParity(benchmark::State& state) {
  const auto frame = megabyteFrame();
  const int dataPerParity = static_cast<int>(state.range(0));
  for (auto _ : state) {
    auto packets = frame.packets(dataPerParity);
    benchmark::DoNotOptimize(packets.data());
  }
  setThroughput(state);
}
BENCHMARK(packetizeWithParity)->Arg(0)->Arg(3)->Arg(8)->Arg(20)->Unit(benchmark::kMicrosecond);

void recoverOnePerGroup(benchmark::State& state) {
  const auto packets = megabyteFrame().packets(static_cast<int>(state.range(0)));
  const std::size_t count = packets.front().count;
  const std::size_t groups = packets.front().fecGroups;
  std::vector<halvorn::ByteView> others;
  for (auto _ : state) {
    for (std::size_t j = 0; j < groups; ++j) {
      others.clear();
      // Starting at j + groups leaves out packet j, the one treated as lost. With 10 data packets
      // and 3 groups, group 1 passes packets 4 and 7 plus parity packet 11 to rebuild packet 1.
      for (std::size_t i = j + groups; i < count; i += groups) others.emplace_back(packets[i].payload);
      auto rebuilt = halvorn::recoverPacket(packets[count + j].payload, others);
      benchmark::DoNotOptimize(rebuilt);
    }
  }
  setThroughput(state);
}
BENCHMARK(recoverOnePerGroup)->Arg(3)->Arg(8)->Arg(20)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
