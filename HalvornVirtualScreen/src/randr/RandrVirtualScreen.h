#pragma once
// One virtual display on RandR; dropping it removes the display and shrinks the screen back.

#include <memory>
#include <optional>
#include <string>

#include "HalvornHostKit/desktop/VirtualScreenFactory.h"
#include "randr/RandrSession.h"

namespace halvorn {

class RandrVirtualScreen final : public VirtualScreenHandle {
 public:
  struct Parts {
    bool mirrored = false;
    int width = 0;
    int height = 0;
    xcb_atom_t monitor = 0;
    xcb_randr_output_t output = 0;  // 0 for a monitor without an output
    xcb_randr_crtc_t crtc = 0;
    xcb_randr_mode_t mode = 0;
  };
  RandrVirtualScreen(std::unique_ptr<RandrSession> session, Parts parts)
      : session_(std::move(session)), parts_(parts) {}
  ~RandrVirtualScreen() override;
  RandrVirtualScreen(const RandrVirtualScreen&) = delete;
  RandrVirtualScreen& operator=(const RandrVirtualScreen&) = delete;

  bool mirrored() const override { return parts_.mirrored; }
  int pixelWidth() const override { return parts_.width; }
  int pixelHeight() const override { return parts_.height; }
  std::uint32_t displayID() const override { return parts_.monitor; }
  bool restoreMirroring() override;

  // Has the physical display's CRTC show this display; false leaves it as it was.
  bool mirror(xcb_randr_crtc_t physical);

 private:
  std::unique_ptr<RandrSession> session_;
  Parts parts_;
  std::optional<SavedLayout::Crtc> mirroredDisplay_;
};

// Puts a saved CRTC back: its mode, place and outputs, without a transform, and takes away a
// mode the mirroring added. False when the server refused.
bool restoreCrtc(RandrSession& session, const SavedLayout::Crtc& saved);
// The screen back at its saved size once nothing of ours is left on it.
void shrinkScreen(RandrSession& session);

}  // namespace halvorn
