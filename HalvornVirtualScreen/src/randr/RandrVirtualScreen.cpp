#include "randr/RandrVirtualScreen.h"

#include <algorithm>

namespace halvorn {

namespace {

void forgetSavedCrtc(RandrSession& session, xcb_randr_crtc_t crtc) {
  auto saved = session.savedLayout();
  std::erase_if(saved.crtcs, [&](const SavedLayout::Crtc& c) { return c.crtc == crtc; });
  session.saveLayout(saved);
}

}  // namespace

bool restoreCrtc(RandrSession& session, const SavedLayout::Crtc& saved) {
  session.refresh();
  // A driver without transforms refuses even the identity; there is none to undo then.
  session.setScale(saved.crtc, 1, 1);
  if (!session.setCrtc(saved.crtc, saved.x, saved.y, saved.mode, saved.rotation, saved.outputs)) return false;
  if (saved.addedMode != 0) {
    for (auto output : saved.outputs) session.deleteOutputMode(output, saved.addedMode);
  }
  return true;
}

void shrinkScreen(RandrSession& session) {
  session.refresh();
  auto saved = session.savedLayout();
  if (!saved.screen || !saved.crtcs.empty()) return;
  const bool oursLeft =
      std::any_of(session.outputs().begin(), session.outputs().end(), [&](const auto& output) {
        if (!output.crtc) return false;
        const auto* crtc = session.crtc(output.crtc);
        const auto* mode = crtc ? session.mode(crtc->mode) : nullptr;
        return mode && isVirtualScreenName(mode->name);
      });
  const auto monitors = session.monitors();
  const bool monitorsLeft = std::any_of(monitors.begin(), monitors.end(), [](const RandrSession::Monitor& m) {
    return isVirtualScreenName(m.text);
  });
  if (oursLeft || monitorsLeft) return;
  if (session.setScreenSize(saved.screen->width, saved.screen->height, saved.screen->widthMM,
                            saved.screen->heightMM)) {
    saved.screen.reset();
    session.saveLayout(saved);
  }
}

bool RandrVirtualScreen::mirror(xcb_randr_crtc_t physical) {
  session_->refresh();
  const auto* crtc = session_->crtc(physical);
  if (!crtc || crtc->mode == XCB_NONE || crtc->width <= 0 || crtc->height <= 0) return false;
  const SavedLayout::Crtc before{crtc->id, crtc->mode, crtc->x, crtc->y, crtc->rotation, crtc->outputs, 0};
  // Saved before the change; an entry from an earlier display is kept, as it holds the state
  // from before any mirroring.
  auto saved = session_->savedLayout();
  auto earlier = std::find_if(saved.crtcs.begin(), saved.crtcs.end(),
                              [&](const SavedLayout::Crtc& c) { return c.crtc == physical; });
  SavedLayout::Crtc entry = earlier != saved.crtcs.end() ? *earlier : before;
  if (earlier == saved.crtcs.end()) saved.crtcs.push_back(entry);
  session_->saveLayout(saved);

  const auto* display = session_->crtc(parts_.crtc);
  const int x = display ? display->x : session_->shownRight();
  const int y = display ? display->y : 0;
  const double sx = double(parts_.width) / crtc->width;
  const double sy = double(parts_.height) / crtc->height;
  const auto mode = crtc->mode;
  const auto rotation = crtc->rotation;
  const auto outputs = crtc->outputs;
  if (session_->setScale(physical, sx, sy) && session_->setCrtc(physical, x, y, mode, rotation, outputs)) {
    mirroredDisplay_ = entry;
    return true;
  }
  // Without transforms the physical output takes the display's own mode, where it accepts it.
  if (parts_.mode != 0) {
    bool added = true;
    for (auto output : outputs) added = added && session_->addOutputMode(output, parts_.mode);
    if (added && session_->setCrtc(physical, x, y, parts_.mode, rotation, outputs)) {
      entry.addedMode = parts_.mode;
      saved = session_->savedLayout();
      for (auto& c : saved.crtcs) {
        if (c.crtc == physical) c.addedMode = parts_.mode;
      }
      session_->saveLayout(saved);
      mirroredDisplay_ = entry;
      return true;
    }
    if (added) {
      for (auto output : outputs) session_->deleteOutputMode(output, parts_.mode);
    }
  }
  if (restoreCrtc(*session_, entry)) forgetSavedCrtc(*session_, physical);
  return false;
}

bool RandrVirtualScreen::restoreMirroring() {
  if (!mirroredDisplay_) return true;
  if (!restoreCrtc(*session_, *mirroredDisplay_)) return false;
  forgetSavedCrtc(*session_, mirroredDisplay_->crtc);
  mirroredDisplay_.reset();
  return true;
}

RandrVirtualScreen::~RandrVirtualScreen() {
  // The holder restores before it lets go; once more here, so that a physical output never
  // shows an area that is about to vanish. What still fails stays saved for the next start.
  restoreMirroring();
  session_->refresh();
  session_->deleteMonitor(parts_.monitor);
  if (parts_.crtc) session_->disableCrtc(parts_.crtc);
  if (parts_.output && parts_.mode) session_->deleteOutputMode(parts_.output, parts_.mode);
  if (parts_.mode) session_->destroyMode(parts_.mode);
  shrinkScreen(*session_);
}

}  // namespace halvorn
