// File-transfer goodput between the host server and the stream client in one process over
// loopback UDP: directly, and through the lossy relay (5 % loss, 2 % duplication, 5 %
// reordering, 2 ms delay with 2 ms jitter each way). One file each way at the same time; it
// prints, for each direction, the time, the goodput, whether the SHA-256 of what arrived equals
// the source's, and the CPU that each end's threads spent per MiB moved (both directions).
// The machine's load is printed beside the figures. HALVORN_TRANSFER_MIB sets the size of
// each file (default 64).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>

#include "BenchFigures.h"
#include "support/TransferRig.h"

namespace halvorn {
namespace {

using namespace std::chrono_literals;
using bench::loadAverage;
using testing::TransferRig;
using testing::TransferRigOptions;

// CPU seconds of this process's threads whose name starts with `prefix`.
double threadSeconds(const std::string& prefix) {
  double total = 0;
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  DIR* tasks = ::opendir("/proc/self/task");
  if (!tasks) return 0;
  while (const dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    const std::string base = std::string("/proc/self/task/") + entry->d_name;
    std::string name;
    std::getline(std::ifstream(base + "/comm"), name);
    if (name.rfind(prefix, 0) != 0) continue;
    std::string stat;
    std::getline(std::ifstream(base + "/stat"), stat);
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i) fields >> skip;  // state … cmajflt
    double user = 0, system = 0;
    fields >> user >> system;
    total += (user + system) / ticks;
  }
  ::closedir(tasks);
  return total;
}

void run(const char* label, TransferRigOptions options, std::size_t mib) {
  TransferRig rig(options);
  const auto source = rig.scratch / "source.bin";
  testing::writeRandomFile(source, mib, 9);
  const std::string digest = testing::fileDigest(source);
  const double hostBefore = threadSeconds("halvorn.host"), clientBefore = threadSeconds("halvorn.stream");
  const auto start = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> up, down;
  rig.client().sendFile(source);
  rig.host().sendFile(source);
  const bool done = rig.waitFor(
      [&] {
        const auto now = std::chrono::steady_clock::now();
        if (!up && !rig.hostEvents().files.empty()) up = now;
        if (!down && !rig.clientEvents().files.empty()) down = now;
        return (up && down) || !rig.hostEvents().failures.empty() || !rig.clientEvents().failures.empty();
      },
      std::chrono::minutes(20));
  const double hostCpu = threadSeconds("halvorn.host") - hostBefore;
  const double clientCpu = threadSeconds("halvorn.stream") - clientBefore;
  if (!done || !up || !down) {
    std::printf("%s: the transfers did not finish\n", label);
    return;
  }
  auto report = [&](const char* way, std::chrono::steady_clock::time_point end,
                    const std::filesystem::path& file) {
    const double seconds = std::chrono::duration<double>(end - start).count();
    std::printf("%s %s: %zu MiB in %.2f s, goodput %.1f MiB/s (%.0f Mbit/s), sha256 %s\n", label, way, mib,
                seconds, static_cast<double>(mib) / seconds, static_cast<double>(mib) * 8.388608 / seconds,
                testing::fileDigest(file) == digest ? "equal" : "DIFFERENT");
  };
  report("device->host", *up, rig.hostEvents().files[0]);
  report("host->device", *down, rig.clientEvents().files[0]);
  std::printf("%s CPU per MiB moved: host %.2f ms, device %.2f ms\n", label, hostCpu * 1000 / (2.0 * mib),
              clientCpu * 1000 / (2.0 * mib));
}

}  // namespace
}  // namespace halvorn

int main() {
  using namespace halvorn;
  const char* size = std::getenv("HALVORN_TRANSFER_MIB");
  const std::size_t mib = size ? static_cast<std::size_t>(std::max(1L, std::atol(size))) : 64;
  std::printf("load average: %s\n", loadAverage().c_str());
  run("clean", {}, mib);
  run("5% loss", testing::lossyBothWays(), mib);
  std::printf("load average: %s\n", loadAverage().c_str());
  return 0;
}
