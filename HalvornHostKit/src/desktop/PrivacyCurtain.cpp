#include "HalvornHostKit/desktop/PrivacyCurtain.h"

#include <xcb/randr.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string_view>
#include <tuple>

#include "HalvornStream/base/AtomicFile.h"

namespace halvorn {

namespace {

using Json = nlohmann::json;
// No CRTC has a longer ramp than this; a state file that says otherwise is not ours.
constexpr std::size_t largestRamp = 65536;

template <typename T>
struct Freed {
  T* reply;
  explicit Freed(T* r) : reply(r) {}
  ~Freed() { std::free(reply); }
  Freed(const Freed&) = delete;
  Freed& operator=(const Freed&) = delete;
  T* operator->() const { return reply; }
  explicit operator bool() const { return reply != nullptr; }
};

struct CrtcBox {
  std::int16_t x, y;
  std::uint16_t width, height;
  bool operator<(const CrtcBox& other) const {
    return std::tie(x, y, width, height) < std::tie(other.x, other.y, other.width, other.height);
  }
};

}  // namespace

std::string PrivacyCurtain::encode(const std::vector<Ramp>& ramps) {
  Json list = Json::array();
  for (const auto& ramp : ramps) {
    list.push_back({{"crtc", ramp.crtc}, {"red", ramp.red}, {"green", ramp.green}, {"blue", ramp.blue}});
  }
  return list.dump();
}

std::optional<std::vector<PrivacyCurtain::Ramp>> PrivacyCurtain::decode(std::string_view text) {
  const Json list = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!list.is_array()) return std::nullopt;
  std::vector<Ramp> ramps;
  auto channel = [](const Json& entry, const char* key, std::vector<std::uint16_t>& out) {
    const auto found = entry.find(key);
    if (found == entry.end() || !found->is_array() || found->size() > largestRamp) return false;
    for (const auto& value : *found) {
      if (!value.is_number_unsigned() || value.get<std::uint64_t>() > 0xFFFF) return false;
      out.push_back(static_cast<std::uint16_t>(value.get<std::uint64_t>()));
    }
    return true;
  };
  for (const auto& entry : list) {
    if (!entry.is_object()) return std::nullopt;
    const auto crtc = entry.find("crtc");
    if (crtc == entry.end() || !crtc->is_number_unsigned() || crtc->get<std::uint64_t>() > 0xFFFFFFFF)
      return std::nullopt;
    Ramp ramp;
    ramp.crtc = static_cast<std::uint32_t>(crtc->get<std::uint64_t>());
    if (!channel(entry, "red", ramp.red) || !channel(entry, "green", ramp.green) ||
        !channel(entry, "blue", ramp.blue))
      return std::nullopt;
    if (ramp.red.size() != ramp.green.size() || ramp.red.size() != ramp.blue.size()) return std::nullopt;
    ramps.push_back(std::move(ramp));
  }
  return ramps;
}

PrivacyCurtain::PrivacyCurtain(std::string displayName, std::filesystem::path stateFile)
    : displayName_(std::move(displayName)), stateFile_(std::move(stateFile)) {}

PrivacyCurtain::~PrivacyCurtain() {
  setActive(false);
  if (connection_) xcb_disconnect(connection_);
}

bool PrivacyCurtain::connect() {
  if (connection_ && !xcb_connection_has_error(connection_)) return true;
  if (connection_) xcb_disconnect(connection_);
  int screenNumber = 0;
  connection_ = xcb_connect(displayName_.empty() ? nullptr : displayName_.c_str(), &screenNumber);
  if (xcb_connection_has_error(connection_)) return false;
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection_));
  for (int i = 0; i < screenNumber && screens.rem; ++i) xcb_screen_next(&screens);
  if (!screens.rem) return false;
  root_ = screens.data->root;
  return true;
}

std::vector<std::uint32_t> PrivacyCurtain::coveredCrtcs() const {
  std::vector<std::uint32_t> covered;
  Freed resources(xcb_randr_get_screen_resources_current_reply(
      connection_, xcb_randr_get_screen_resources_current(connection_, root_), nullptr));
  if (!resources) return covered;
  const xcb_randr_output_t* outputs = xcb_randr_get_screen_resources_current_outputs(resources.reply);
  const int outputCount = xcb_randr_get_screen_resources_current_outputs_length(resources.reply);
  const xcb_timestamp_t stamp = resources->config_timestamp;

  struct Driven {
    std::uint32_t crtc;
    bool ours;
    CrtcBox box;
  };
  std::vector<Driven> driven;
  std::map<std::uint32_t, int> outputsPerCrtc;
  std::map<CrtcBox, int> crtcsPerBox;
  for (int i = 0; i < outputCount; ++i) {
    Freed output(xcb_randr_get_output_info_reply(
        connection_, xcb_randr_get_output_info(connection_, outputs[i], stamp), nullptr));
    // Any output a CRTC drives shows a picture, whatever it says of its connection.
    if (!output || output->crtc == XCB_NONE) continue;
    const std::string_view name(
        reinterpret_cast<const char*>(xcb_randr_get_output_info_name(output.reply)),
        static_cast<std::size_t>(xcb_randr_get_output_info_name_length(output.reply)));
    Freed crtc(xcb_randr_get_crtc_info_reply(
        connection_, xcb_randr_get_crtc_info(connection_, output->crtc, stamp), nullptr));
    if (!crtc || crtc->mode == XCB_NONE) continue;
    const CrtcBox box{crtc->x, crtc->y, crtc->width, crtc->height};
    if (++outputsPerCrtc[output->crtc] == 1) ++crtcsPerBox[box];
    driven.push_back({output->crtc, name.substr(0, virtualOutputPrefix.size()) == virtualOutputPrefix, box});
  }
  std::set<std::uint32_t> seen;
  for (const auto& entry : driven) {
    // An own virtual output is covered only while it shows the same picture as another one.
    const bool mirrors = outputsPerCrtc[entry.crtc] > 1 || crtcsPerBox[entry.box] > 1;
    if (entry.ours && !mirrors) continue;
    if (seen.insert(entry.crtc).second) covered.push_back(entry.crtc);
  }
  return covered;
}

std::vector<PrivacyCurtain::Ramp> PrivacyCurtain::currentRamps() const {
  std::vector<Ramp> ramps;
  auto* self = const_cast<PrivacyCurtain*>(this);
  if (!self->connect()) return ramps;
  for (const std::uint32_t crtc : coveredCrtcs()) {
    Freed gamma(
        xcb_randr_get_crtc_gamma_reply(connection_, xcb_randr_get_crtc_gamma(connection_, crtc), nullptr));
    if (!gamma || gamma->size == 0) continue;
    Ramp ramp;
    ramp.crtc = crtc;
    const auto* red = xcb_randr_get_crtc_gamma_red(gamma.reply);
    const auto* green = xcb_randr_get_crtc_gamma_green(gamma.reply);
    const auto* blue = xcb_randr_get_crtc_gamma_blue(gamma.reply);
    ramp.red.assign(red, red + gamma->size);
    ramp.green.assign(green, green + gamma->size);
    ramp.blue.assign(blue, blue + gamma->size);
    ramps.push_back(std::move(ramp));
  }
  return ramps;
}

void PrivacyCurtain::apply(const std::vector<Ramp>& ramps) const {
  for (const auto& ramp : ramps) {
    if (ramp.red.empty() || ramp.red.size() > largestRamp) continue;
    // A CRTC whose ramp changed length since (another server, another mode) is left alone.
    Freed size(xcb_randr_get_crtc_gamma_size_reply(
        connection_, xcb_randr_get_crtc_gamma_size(connection_, ramp.crtc), nullptr));
    if (!size || size->size != ramp.red.size()) continue;
    xcb_randr_set_crtc_gamma(connection_, ramp.crtc, static_cast<std::uint16_t>(ramp.red.size()),
                             ramp.red.data(), ramp.green.data(), ramp.blue.data());
  }
  xcb_flush(connection_);
  // A round trip, so that the ramps are in force when this returns.
  std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
}

bool PrivacyCurtain::saveState() const {
  const std::string text = encode(saved_);
  std::error_code error;
  std::filesystem::create_directories(stateFile_.parent_path(), error);
  return files::writeFileAtomically(
      stateFile_, ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), 0600);
}

void PrivacyCurtain::setActive(bool on) {
  if (!on) {
    if (!active_) return;
    active_ = false;
    if (connect()) apply(saved_);
    saved_.clear();
    std::error_code error;
    std::filesystem::remove(stateFile_, error);
    return;
  }
  if (!connect()) return;
  active_ = true;
  coverScreens();
}

void PrivacyCurtain::coverScreens() {
  if (!active_ || !connect()) return;
  bool added = false;
  for (auto& ramp : currentRamps()) {
    const bool known =
        std::any_of(saved_.begin(), saved_.end(), [&](const Ramp& r) { return r.crtc == ramp.crtc; });
    if (known) continue;
    saved_.push_back(std::move(ramp));
    added = true;
  }
  // The originals reach the disk before any output goes dark; privacy still wins when the
  // disk refuses, since the ramps are held here as well.
  if (added) saveState();
  std::vector<Ramp> dark;
  for (const std::uint32_t crtc : coveredCrtcs()) {
    const auto original =
        std::find_if(saved_.begin(), saved_.end(), [&](const Ramp& r) { return r.crtc == crtc; });
    if (original == saved_.end()) continue;
    const std::size_t length = original->red.size();
    dark.push_back({crtc, std::vector<std::uint16_t>(length, 0), std::vector<std::uint16_t>(length, 0),
                    std::vector<std::uint16_t>(length, 0)});
  }
  apply(dark);
}

void PrivacyCurtain::restoreAfterCrash() {
  const files::FileContents contents = files::readFile(stateFile_);
  if (contents.status != files::ReadStatus::present) return;
  const auto ramps = decode(toString(contents.bytes));
  if (ramps && connect()) apply(*ramps);
  std::error_code error;
  std::filesystem::remove(stateFile_, error);
}

}  // namespace halvorn
