#include "randr/RandrSession.h"

#include <sys/uio.h>
#include <xcb/render.h>
#include <xcb/xcbext.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace halvorn {

namespace {

constexpr std::uint32_t monitorsMajor = 1;
constexpr std::uint32_t monitorsMinor = 5;
constexpr const char* savedLayoutProperty = "_HALVORN_SAVED_LAYOUT";
constexpr std::uint32_t largestSavedLayout = 1 << 16;
// Blanking of a reduced-blanking mode: enough for any driver, small enough for the clock.
constexpr int horizontalBlank = 80;
constexpr int verticalBlank = 12;
constexpr char smoothFilter[] = "bilinear";

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter>;

xcb_render_fixed_t fixed(double value) {
  return static_cast<xcb_render_fixed_t>(std::lround(value * 65536.0));
}

}  // namespace

std::unique_ptr<RandrSession> RandrSession::open(const std::string& xDisplay) {
  int screenNumber = 0;
  xcb_connection_t* c = xcb_connect(xDisplay.empty() ? nullptr : xDisplay.c_str(), &screenNumber);
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return nullptr;
  }
  auto roots = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screenNumber && roots.rem; ++i) xcb_screen_next(&roots);
  const auto* extension = xcb_get_extension_data(c, &xcb_randr_id);
  Reply<xcb_randr_query_version_reply_t> version;
  if (roots.rem && extension && extension->present) {
    version.reset(
        xcb_randr_query_version_reply(c, xcb_randr_query_version(c, monitorsMajor, monitorsMinor), nullptr));
  }
  if (!version || version->major_version < monitorsMajor ||
      (version->major_version == monitorsMajor && version->minor_version < monitorsMinor)) {
    xcb_disconnect(c);
    return nullptr;
  }
  auto session = std::unique_ptr<RandrSession>(new RandrSession(c, roots.data->root));
  if (!session->refresh()) return nullptr;
  return session;
}

RandrSession::~RandrSession() { xcb_disconnect(c_); }

bool RandrSession::checked(xcb_void_cookie_t cookie) {
  xcb_generic_error_t* error = xcb_request_check(c_, cookie);
  // A connection the server closed answers no check with an error.
  if (!error) return xcb_connection_has_error(c_) == 0;
  std::free(error);
  return false;
}

bool RandrSession::refresh() {
  Reply<xcb_randr_get_screen_resources_current_reply_t> resources(
      xcb_randr_get_screen_resources_current_reply(c_, xcb_randr_get_screen_resources_current(c_, root_),
                                                   nullptr));
  Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c_, xcb_get_geometry(c_, root_), nullptr));
  if (!resources || !geometry) return false;
  timestamp_ = resources->timestamp;
  configTimestamp_ = resources->config_timestamp;
  width_ = geometry->width;
  height_ = geometry->height;
  const auto* setup = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
  // The setup's millimetres are those of the first size; keep its density.
  widthMM_ = setup->width_in_pixels ? width_ * setup->width_in_millimeters / setup->width_in_pixels : 0;
  heightMM_ = setup->height_in_pixels ? height_ * setup->height_in_millimeters / setup->height_in_pixels : 0;

  modes_.clear();
  const auto* modeInfos = xcb_randr_get_screen_resources_current_modes(resources.get());
  const auto* names =
      reinterpret_cast<const char*>(xcb_randr_get_screen_resources_current_names(resources.get()));
  const int namesLength = xcb_randr_get_screen_resources_current_names_length(resources.get());
  int offset = 0;
  for (int i = 0; i < xcb_randr_get_screen_resources_current_modes_length(resources.get()); ++i) {
    const auto& info = modeInfos[i];
    std::string name;
    if (offset + info.name_len <= namesLength) name.assign(names + offset, info.name_len);
    offset += info.name_len;
    modes_.push_back({info.id, std::move(name), info.width, info.height});
  }

  crtcs_.clear();
  const auto* crtcIds = xcb_randr_get_screen_resources_current_crtcs(resources.get());
  for (int i = 0; i < xcb_randr_get_screen_resources_current_crtcs_length(resources.get()); ++i) {
    Reply<xcb_randr_get_crtc_info_reply_t> info(xcb_randr_get_crtc_info_reply(
        c_, xcb_randr_get_crtc_info(c_, crtcIds[i], configTimestamp_), nullptr));
    if (!info) continue;
    const auto* outs = xcb_randr_get_crtc_info_outputs(info.get());
    crtcs_.push_back(
        {crtcIds[i], info->x, info->y, info->width, info->height, info->mode, info->rotation,
         std::vector<xcb_randr_output_t>(outs, outs + xcb_randr_get_crtc_info_outputs_length(info.get()))});
  }

  outputs_.clear();
  const auto* outputIds = xcb_randr_get_screen_resources_current_outputs(resources.get());
  for (int i = 0; i < xcb_randr_get_screen_resources_current_outputs_length(resources.get()); ++i) {
    Reply<xcb_randr_get_output_info_reply_t> info(xcb_randr_get_output_info_reply(
        c_, xcb_randr_get_output_info(c_, outputIds[i], configTimestamp_), nullptr));
    if (!info) continue;
    Output output;
    output.id = outputIds[i];
    output.name.assign(reinterpret_cast<const char*>(xcb_randr_get_output_info_name(info.get())),
                       static_cast<std::size_t>(xcb_randr_get_output_info_name_length(info.get())));
    output.crtc = info->crtc;
    output.connected = info->connection == XCB_RANDR_CONNECTION_CONNECTED;
    const auto* possible = xcb_randr_get_output_info_crtcs(info.get());
    output.crtcs.assign(possible, possible + xcb_randr_get_output_info_crtcs_length(info.get()));
    const auto* modes = xcb_randr_get_output_info_modes(info.get());
    output.modes.assign(modes, modes + xcb_randr_get_output_info_modes_length(info.get()));
    outputs_.push_back(std::move(output));
  }
  return true;
}

std::vector<RandrSession::Monitor> RandrSession::monitors() {
  std::vector<Monitor> out;
  Reply<xcb_randr_get_monitors_reply_t> reply(
      xcb_randr_get_monitors_reply(c_, xcb_randr_get_monitors(c_, root_, 0), nullptr));
  if (!reply) return out;
  for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem;
       xcb_randr_monitor_info_next(&it)) {
    Monitor monitor;
    monitor.name = it.data->name;
    Reply<xcb_get_atom_name_reply_t> name(
        xcb_get_atom_name_reply(c_, xcb_get_atom_name(c_, it.data->name), nullptr));
    if (name) {
      monitor.text.assign(xcb_get_atom_name_name(name.get()),
                          static_cast<std::size_t>(xcb_get_atom_name_name_length(name.get())));
    }
    const auto* outs = xcb_randr_monitor_info_outputs(it.data);
    monitor.outputs.assign(outs, outs + xcb_randr_monitor_info_outputs_length(it.data));
    out.push_back(std::move(monitor));
  }
  return out;
}

std::optional<RandrSession::SizeRange> RandrSession::sizeRange() {
  Reply<xcb_randr_get_screen_size_range_reply_t> reply(
      xcb_randr_get_screen_size_range_reply(c_, xcb_randr_get_screen_size_range(c_, root_), nullptr));
  if (!reply) return std::nullopt;
  return SizeRange{reply->min_width, reply->min_height, reply->max_width, reply->max_height};
}

int RandrSession::screenWidth() const { return width_; }
int RandrSession::screenHeight() const { return height_; }
int RandrSession::screenWidthMM() const { return widthMM_; }
int RandrSession::screenHeightMM() const { return heightMM_; }

const RandrSession::Output* RandrSession::output(xcb_randr_output_t id) const {
  auto found = std::find_if(outputs_.begin(), outputs_.end(), [&](const Output& o) { return o.id == id; });
  return found == outputs_.end() ? nullptr : &*found;
}
const RandrSession::Crtc* RandrSession::crtc(xcb_randr_crtc_t id) const {
  auto found = std::find_if(crtcs_.begin(), crtcs_.end(), [&](const Crtc& c) { return c.id == id; });
  return found == crtcs_.end() ? nullptr : &*found;
}
const RandrSession::Mode* RandrSession::mode(xcb_randr_mode_t id) const {
  auto found = std::find_if(modes_.begin(), modes_.end(), [&](const Mode& m) { return m.id == id; });
  return found == modes_.end() ? nullptr : &*found;
}

int RandrSession::shownRight() const {
  int right = 0;
  for (const auto& c : crtcs_) {
    if (c.mode != XCB_NONE) right = std::max(right, c.x + c.width);
  }
  return right;
}
int RandrSession::shownBottom() const {
  int bottom = 0;
  for (const auto& c : crtcs_) {
    if (c.mode != XCB_NONE) bottom = std::max(bottom, c.y + c.height);
  }
  return bottom;
}

xcb_atom_t RandrSession::atom(const std::string& name) {
  Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
      c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr));
  return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

std::optional<xcb_randr_mode_t> RandrSession::createMode(const std::string& name, int width, int height,
                                                         double refreshRate) {
  xcb_randr_mode_info_t info{};
  info.width = static_cast<std::uint16_t>(width);
  info.height = static_cast<std::uint16_t>(height);
  info.hsync_start = static_cast<std::uint16_t>(width + 8);
  info.hsync_end = static_cast<std::uint16_t>(width + 40);
  info.htotal = static_cast<std::uint16_t>(width + horizontalBlank);
  info.vsync_start = static_cast<std::uint16_t>(height + 3);
  info.vsync_end = static_cast<std::uint16_t>(height + 8);
  info.vtotal = static_cast<std::uint16_t>(height + verticalBlank);
  info.dot_clock = static_cast<std::uint32_t>(double(info.htotal) * info.vtotal * std::max(refreshRate, 1.0));
  info.name_len = static_cast<std::uint16_t>(name.size());
  info.mode_flags = XCB_RANDR_MODE_FLAG_HSYNC_POSITIVE | XCB_RANDR_MODE_FLAG_VSYNC_NEGATIVE;
  Reply<xcb_randr_create_mode_reply_t> reply(xcb_randr_create_mode_reply(
      c_, xcb_randr_create_mode(c_, root_, info, info.name_len, name.data()), nullptr));
  if (!reply) return std::nullopt;
  return reply->mode;
}

bool RandrSession::addOutputMode(xcb_randr_output_t output, xcb_randr_mode_t mode) {
  return checked(xcb_randr_add_output_mode_checked(c_, output, mode));
}
void RandrSession::deleteOutputMode(xcb_randr_output_t output, xcb_randr_mode_t mode) {
  checked(xcb_randr_delete_output_mode_checked(c_, output, mode));
}
void RandrSession::destroyMode(xcb_randr_mode_t mode) { checked(xcb_randr_destroy_mode_checked(c_, mode)); }

bool RandrSession::setScreenSize(int width, int height, int widthMM, int heightMM) {
  const bool done = checked(xcb_randr_set_screen_size_checked(
      c_, root_, static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height),
      static_cast<std::uint32_t>(std::max(widthMM, 1)), static_cast<std::uint32_t>(std::max(heightMM, 1))));
  refresh();
  return done;
}

bool RandrSession::setCrtc(xcb_randr_crtc_t crtc, int x, int y, xcb_randr_mode_t mode, std::uint16_t rotation,
                           const std::vector<xcb_randr_output_t>& outputs) {
  Reply<xcb_randr_set_crtc_config_reply_t> reply(xcb_randr_set_crtc_config_reply(
      c_,
      xcb_randr_set_crtc_config(c_, crtc, XCB_CURRENT_TIME, configTimestamp_, static_cast<std::int16_t>(x),
                                static_cast<std::int16_t>(y), mode, rotation,
                                static_cast<std::uint32_t>(outputs.size()), outputs.data()),
      nullptr));
  const bool done = reply && reply->status == XCB_RANDR_SET_CONFIG_SUCCESS;
  refresh();
  return done;
}

bool RandrSession::setScale(xcb_randr_crtc_t crtc, double sx, double sy) {
  xcb_render_transform_t transform{};
  transform.matrix11 = fixed(sx);
  transform.matrix22 = fixed(sy);
  transform.matrix33 = fixed(1);
  const bool identity = sx == 1 && sy == 1;
  const std::uint16_t filterLength = identity ? 0 : static_cast<std::uint16_t>(sizeof smoothFilter - 1);
  return checked(
      xcb_randr_set_crtc_transform_checked(c_, crtc, transform, filterLength, smoothFilter, 0, nullptr));
}

bool RandrSession::setMonitor(xcb_atom_t name, int x, int y, int width, int height,
                              const std::vector<xcb_randr_output_t>& outputs) {
  std::vector<std::uint8_t> buffer(sizeof(xcb_randr_monitor_info_t) +
                                   outputs.size() * sizeof(xcb_randr_output_t));
  xcb_randr_monitor_info_t info{};
  info.name = name;
  info.nOutput = static_cast<std::uint16_t>(outputs.size());
  info.x = static_cast<std::int16_t>(x);
  info.y = static_cast<std::int16_t>(y);
  info.width = static_cast<std::uint16_t>(width);
  info.height = static_cast<std::uint16_t>(height);
  // Millimetres at 96 pixels per inch.
  info.width_in_millimeters = static_cast<std::uint32_t>(width * 254 / 960);
  info.height_in_millimeters = static_cast<std::uint32_t>(height * 254 / 960);
  std::memcpy(buffer.data(), &info, sizeof info);
  if (!outputs.empty())
    std::memcpy(buffer.data() + sizeof info, outputs.data(), outputs.size() * sizeof(xcb_randr_output_t));
  // libxcb's own SetMonitor miscounts the request's length, and the server closes the
  // connection; the request goes out by hand, header and monitor, with the length filled in.
  xcb_randr_set_monitor_request_t header{};
  header.window = root_;
  iovec parts[4];
  parts[2].iov_base = &header;
  parts[2].iov_len = sizeof header;
  parts[3].iov_base = buffer.data();
  parts[3].iov_len = buffer.size();
  xcb_protocol_request_t request{2, &xcb_randr_id, XCB_RANDR_SET_MONITOR, 1};
  xcb_void_cookie_t cookie{xcb_send_request(c_, XCB_REQUEST_CHECKED, parts + 2, &request)};
  return checked(cookie);
}

void RandrSession::deleteMonitor(xcb_atom_t name) {
  checked(xcb_randr_delete_monitor_checked(c_, root_, name));
}

SavedLayout RandrSession::savedLayout() {
  const xcb_atom_t property = atom(savedLayoutProperty);
  Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
      c_, xcb_get_property(c_, 0, root_, property, XCB_ATOM_STRING, 0, largestSavedLayout / 4), nullptr));
  if (!reply || reply->format != 8) return {};
  const auto length = static_cast<std::size_t>(xcb_get_property_value_length(reply.get()));
  return parseSavedLayout(std::string_view(static_cast<const char*>(xcb_get_property_value(reply.get())),
                                           std::min<std::size_t>(length, largestSavedLayout)));
}

void RandrSession::saveLayout(const SavedLayout& layout) {
  const xcb_atom_t property = atom(savedLayoutProperty);
  if (layout.empty()) {
    checked(xcb_delete_property_checked(c_, root_, property));
    return;
  }
  const std::string text = formatSavedLayout(layout);
  checked(xcb_change_property_checked(c_, XCB_PROP_MODE_REPLACE, root_, property, XCB_ATOM_STRING, 8,
                                      static_cast<std::uint32_t>(text.size()), text.data()));
}

}  // namespace halvorn
