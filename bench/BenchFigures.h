#pragma once
// What the benchmarks share: order statistics of measured samples, the PSNR of 8-bit pictures,
// the machine's load to print beside them, and a start that needs an X server.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace halvorn::bench {

// The sample at `fraction` (0 to 1) of the sorted values, nearest rank; 0 when empty.
inline double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

inline double median(std::vector<double> values) { return percentile(std::move(values), 0.5); }

// What identical pictures score, where the formula would give infinity.
inline constexpr double identicalPsnr = 99;

// PSNR in dB of 8-bit samples that differ by `squaredError` in all over `samples` of them.
inline double psnr(double squaredError, double samples) {
  if (squaredError == 0) return identicalPsnr;
  return 10 * std::log10(255.0 * 255.0 * samples / squaredError);
}

// /proc/loadavg as it reads: other work on the machine moves the figures.
inline std::string loadAverage() {
  std::string line;
  std::getline(std::ifstream("/proc/loadavg"), line);
  return line;
}

// Runs the registered benchmarks, or says why not when $DISPLAY names no X server.
inline int runWithDisplay(const char* name, int argc, char** argv) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') {
    std::printf("%s: $DISPLAY is not set; it needs an X server with a 1920x1080 screen.\n", name);
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace halvorn::bench
