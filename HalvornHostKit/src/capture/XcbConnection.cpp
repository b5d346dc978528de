#include "capture/XcbConnection.h"

#include <xcb/randr.h>

#include <cstdlib>

namespace halvorn {
namespace {
constexpr std::uint32_t monitorsMajor = 1;
constexpr std::uint32_t monitorsMinor = 5;
}  // namespace

std::unique_ptr<XcbConnection> XcbConnection::open(const std::string& displayName) {
  int screenNumber = 0;
  xcb_connection_t* connection =
      xcb_connect(displayName.empty() ? nullptr : displayName.c_str(), &screenNumber);
  if (xcb_connection_has_error(connection)) {
    xcb_disconnect(connection);
    return nullptr;
  }
  auto roots = xcb_setup_roots_iterator(xcb_get_setup(connection));
  for (int i = 0; i < screenNumber && roots.rem; ++i) xcb_screen_next(&roots);
  if (!roots.rem) {
    xcb_disconnect(connection);
    return nullptr;
  }
  return std::unique_ptr<XcbConnection>(new XcbConnection(connection, roots.data));
}

XcbConnection::~XcbConnection() { xcb_disconnect(connection_); }

std::string XcbConnection::atomName(xcb_atom_t atom) {
  XcbReply<xcb_get_atom_name_reply_t> reply(
      xcb_get_atom_name_reply(connection_, xcb_get_atom_name(connection_, atom), nullptr));
  if (!reply) return {};
  return std::string(xcb_get_atom_name_name(reply.get()),
                     static_cast<std::size_t>(xcb_get_atom_name_name_length(reply.get())));
}

std::vector<Monitor> XcbConnection::monitors() {
  std::vector<Monitor> out;
  for (auto& [monitor, outputs] : monitorsWithOutputs()) out.push_back(std::move(monitor));
  return out;
}

std::vector<std::pair<Monitor, std::vector<xcb_randr_output_t>>> XcbConnection::monitorsWithOutputs() {
  const auto* extension = xcb_get_extension_data(connection_, &xcb_randr_id);
  if (!extension || !extension->present) return {};
  XcbReply<xcb_randr_query_version_reply_t> version(xcb_randr_query_version_reply(
      connection_, xcb_randr_query_version(connection_, monitorsMajor, monitorsMinor), nullptr));
  if (!version || version->major_version < monitorsMajor ||
      (version->major_version == monitorsMajor && version->minor_version < monitorsMinor)) {
    return {};
  }
  XcbReply<xcb_randr_get_monitors_reply_t> reply(
      xcb_randr_get_monitors_reply(connection_, xcb_randr_get_monitors(connection_, root(), 1), nullptr));
  if (!reply) return {};
  std::vector<std::pair<Monitor, std::vector<xcb_randr_output_t>>> out;
  for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem;
       xcb_randr_monitor_info_next(&it)) {
    const auto* info = it.data;
    if (info->width == 0 || info->height == 0) continue;
    const auto* outputs = xcb_randr_monitor_info_outputs(info);
    out.emplace_back(
        Monitor{info->name, atomName(info->name), info->x, info->y, info->width, info->height,
                info->primary != 0},
        std::vector<xcb_randr_output_t>(outputs, outputs + xcb_randr_monitor_info_outputs_length(info)));
  }
  return out;
}

}  // namespace halvorn
