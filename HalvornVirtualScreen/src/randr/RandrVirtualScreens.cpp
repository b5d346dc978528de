#include "HalvornVirtualScreen/randr/RandrVirtualScreens.h"

#include <algorithm>

#include "HalvornHostKit/desktop/DisplayLookup.h"
#include "randr/RandrSession.h"
#include "randr/RandrVirtualScreen.h"

namespace halvorn {

namespace {

// Outputs that drive no screen and exist to be given one.
bool isSpareOutput(const RandrSession::Output& output) {
  return output.crtc == 0 && (output.name.starts_with("DUMMY") || output.name.starts_with("VIRTUAL"));
}

std::optional<xcb_randr_crtc_t> freeCrtc(const RandrSession& session, const RandrSession::Output& output) {
  for (auto id : output.crtcs) {
    const auto* crtc = session.crtc(id);
    if (crtc && crtc->mode == XCB_NONE && crtc->outputs.empty()) return id;
  }
  return std::nullopt;
}

// The mode's own name carries the size, so that two displays of one device never share one.
std::string modeName(const std::string& name, int width, int height) {
  const std::string size = " " + std::to_string(width) + "x" + std::to_string(height);
  if (!isVirtualScreenName(name)) return name + size + std::string(virtualScreenMarker);
  return name.substr(0, name.size() - virtualScreenMarker.size()) + size + std::string(virtualScreenMarker);
}

// The physical display's CRTC: the one driving the first output of its monitor.
std::optional<xcb_randr_crtc_t> crtcOfDisplay(RandrSession& session, std::uint32_t display) {
  for (const auto& monitor : session.monitors()) {
    if (monitor.name != display) continue;
    for (auto id : monitor.outputs) {
      const auto* output = session.output(id);
      if (output && output->crtc) return output->crtc;
    }
  }
  return std::nullopt;
}

}  // namespace

bool RandrVirtualScreens::isAvailable() const {
  auto session = RandrSession::open(xDisplay_);
  if (!session) return false;
  const auto range = session->sizeRange();
  return range && range->maxWidth - session->shownRight() >= minimumWidth &&
         range->maxHeight >= minimumHeight;
}

std::shared_ptr<VirtualScreenHandle> RandrVirtualScreens::make(const std::string& name, int pixelWidth,
                                                               int pixelHeight, bool mirrored,
                                                               double refreshRate) {
  int width = pixelWidth / 2 * 2;
  int height = pixelHeight / 2 * 2;
  if (width < minimumWidth || height < minimumHeight) return nullptr;
  auto session = RandrSession::open(xDisplay_);
  if (!session) return nullptr;
  const auto range = session->sizeRange();
  if (!range) return nullptr;
  const int left = session->shownRight();
  width = std::min(width, range->maxWidth - left) / 2 * 2;
  height = std::min(height, range->maxHeight) / 2 * 2;
  if (width < minimumWidth || height < minimumHeight) return nullptr;

  // The size before the first change is kept, for the release and for a crash.
  auto saved = session->savedLayout();
  if (!saved.screen) {
    saved.screen = SavedLayout::Screen{session->screenWidth(), session->screenHeight(),
                                       session->screenWidthMM(), session->screenHeightMM()};
    session->saveLayout(saved);
  }
  const int screenWidth = std::max(session->screenWidth(), left + width);
  const int screenHeight = std::max(session->screenHeight(), height);
  const int widthMM = session->screenWidthMM() * screenWidth / std::max(session->screenWidth(), 1);
  const int heightMM = session->screenHeightMM() * screenHeight / std::max(session->screenHeight(), 1);

  RandrVirtualScreen::Parts parts;
  parts.mirrored = mirrored;
  parts.width = width;
  parts.height = height;
  parts.monitor = session->atom(name);
  if (parts.monitor == XCB_ATOM_NONE) return nullptr;

  auto spare =
      std::find_if(session->outputs().begin(), session->outputs().end(),
                   [&](const RandrSession::Output& o) { return isSpareOutput(o) && freeCrtc(*session, o); });
  bool shown = false;
  if (spare != session->outputs().end()) {
    const auto output = spare->id;
    const auto crtc = *freeCrtc(*session, *spare);
    if (auto mode = session->createMode(modeName(name, width, height), width, height, refreshRate)) {
      parts.mode = *mode;
      if (session->addOutputMode(output, *mode)) {
        parts.output = output;
        shown = session->setScreenSize(screenWidth, screenHeight, widthMM, heightMM) &&
                session->setCrtc(crtc, left, 0, *mode, XCB_RANDR_ROTATION_ROTATE_0, {output}) &&
                session->setMonitor(parts.monitor, left, 0, width, height, {output});
        if (shown) parts.crtc = crtc;
      }
    }
  } else {
    shown = session->setScreenSize(screenWidth, screenHeight, widthMM, heightMM) &&
            session->setMonitor(parts.monitor, left, 0, width, height, {});
  }
  auto screen = std::make_shared<RandrVirtualScreen>(std::move(session), parts);
  // Dropping a display that was not shown takes back whatever part of it was made.
  if (!shown) return nullptr;
  if (mirrored) {
    const auto physical = choosePhysicalMain(readDisplays(xDisplay_), parts.monitor);
    auto probe = RandrSession::open(xDisplay_);
    if (probe) {
      if (auto crtc = crtcOfDisplay(*probe, physical)) screen->mirror(*crtc);
    }
  }
  return screen;
}

bool RandrVirtualScreens::retireLeftovers() {
  auto session = RandrSession::open(xDisplay_);
  if (!session) return false;
  auto saved = session->savedLayout();
  std::erase_if(saved.crtcs, [&](const SavedLayout::Crtc& crtc) { return restoreCrtc(*session, crtc); });
  session->saveLayout(saved);
  for (const auto& monitor : session->monitors()) {
    if (isVirtualScreenName(monitor.text)) session->deleteMonitor(monitor.name);
  }
  session->refresh();
  const auto modes = session->modes();
  for (const auto& mode : modes) {
    if (!isVirtualScreenName(mode.name)) continue;
    const auto outputs = session->outputs();
    for (const auto& output : outputs) {
      const auto* crtc = output.crtc ? session->crtc(output.crtc) : nullptr;
      if (crtc && crtc->mode == mode.id) session->disableCrtc(crtc->id);
      if (std::find(output.modes.begin(), output.modes.end(), mode.id) != output.modes.end())
        session->deleteOutputMode(output.id, mode.id);
    }
    session->destroyMode(mode.id);
  }
  shrinkScreen(*session);
  return session->savedLayout().empty();
}

}  // namespace halvorn
