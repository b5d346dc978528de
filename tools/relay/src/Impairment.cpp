/*
 * Turns a comma-separated text into an impairment and draws each datagram's fate from it. Parsing
 * starts from the defaults and fails as a whole on the first bad item. The model makes its draws
 * from one seeded generator in a fixed order, so the same settings and the same number of calls
 * give the same fates.
 */
#include "HalvornTestTools/Impairment.h"

#include <charconv>
#include <sstream>

namespace halvorn::testing {

namespace {

std::optional<double> number(const std::string& text) {
  double value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be used up: "0.1x" stops at the x and is refused.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "20ms", "1.5s", "300us" or plain milliseconds.
std::optional<HostTime> duration(std::string text) {
  double scale = 1e6;
  auto strip = [&](const std::string& suffix, double factor) {
    // A bare "ms" keeps its suffix and then fails as a number.
    if (text.size() > suffix.size() && text.ends_with(suffix)) {
      text.resize(text.size() - suffix.size());
      scale = factor;
      return true;
    }
    return false;
  };
  // "s" must come last, since the other two end in it too: "20ms" would become "20m". With the
  // right suffix it is 20 times 1e6, or 20,000,000 ns.
  strip("us", 1e3) || strip("ms", 1e6) || strip("s", 1e9);
  auto value = number(text);
  if (!value || *value < 0) return std::nullopt;
  return static_cast<HostTime>(*value * scale);
}

}  // namespace

std::optional<Impairment> Impairment::parse(const std::string& text) {
  Impairment out;
  std::stringstream items(text);
  std::string item;
  while (std::getline(items, item, ',')) {
    if (item.empty()) continue;
    const auto equals = item.find('=');
    if (equals == std::string::npos) return std::nullopt;
    const std::string key = item.substr(0, equals), value = item.substr(equals + 1);
    auto share = [&](double& field) {
      auto v = number(value);
      if (!v || *v < 0 || *v > 1) return false;
      field = *v;
      return true;
    };
    auto time = [&](HostTime& field) {
      auto v = duration(value);
      if (!v) return false;
      field = *v;
      return true;
    };
    // Stays false for an unknown key, so a misspelt one is refused rather than ignored.
    bool ok = false;
    if (key == "loss") {
      ok = share(out.loss);
    } else if (key == "dup") {
      ok = share(out.duplicate);
    } else if (key == "reorder") {
      ok = share(out.reorder);
    } else if (key == "delay") {
      ok = time(out.delay);
    } else if (key == "jitter") {
      ok = time(out.jitter);
    } else if (key == "reorder-delay") {
      ok = time(out.reorderDelay);
    } else if (key == "seed") {
      auto v = number(value);
      ok = v && *v >= 0 && *v <= 4294967295.0;
      if (ok) out.seed = static_cast<std::uint32_t>(*v);
    }
    if (!ok) return std::nullopt;
  }
  return out;
}

bool ImpairmentModel::chance(double share) {
  // A share of 0 makes no draw, so switching one impairment on shifts the draws of the others. The
  // draw stays below 1, so a share of 1 hits each time.
  return share > 0 && std::uniform_real_distribution<double>(0, 1)(random_) < share;
}

HostTime ImpairmentModel::delay() {
  HostTime d = impairment_.delay;
  if (impairment_.jitter > 0) d += std::uniform_int_distribution<HostTime>(0, impairment_.jitter)(random_);
  if (chance(impairment_.reorder)) d += impairment_.reorderDelay;
  return d;
}

std::vector<HostTime> ImpairmentModel::fate() {
  if (chance(impairment_.loss)) return {};
  std::vector<HostTime> deliveries{delay()};
  // The second copy draws its own delay and may arrive before the first.
  if (chance(impairment_.duplicate)) deliveries.push_back(delay());
  return deliveries;
}

}  // namespace halvorn::testing
