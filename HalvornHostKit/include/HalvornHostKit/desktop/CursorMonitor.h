#pragma once
// The X pointer for a client that draws the cursor itself, through XFixes: 30 times a second
// the position in captured pixels of the watched monitor with the id of the current shape,
// and, on every fourth tick after XFixes said the cursor changed, the cursor image, identified
// by a hash of its pixels and hot spot and handed on once as PNG.
//
// Runs on its own queue (given, or "halvorn.cursor"): `start` and `stop` hop there and both
// hooks run there. It opens its own X connection at the first start.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "HalvornHostKit/desktop/CursorMonitoring.h"
#include "HalvornStream/base/Queue.h"

namespace halvorn {

class XcbConnection;

class CursorMonitor final : public CursorMonitoring, public std::enable_shared_from_this<CursorMonitor> {
 public:
  static constexpr HostTime tickInterval = nanosecondsPerSecond / 30;
  static constexpr int ticksPerShapeCheck = 4;
  static constexpr int largestSide = 256;
  static constexpr std::size_t maxShapes = 64;
  static constexpr int ticksPerMonitorRefresh = 30;

  // `displayName` empty means $DISPLAY.
  static std::shared_ptr<CursorMonitor> make(std::shared_ptr<Queue> queue = nullptr,
                                             std::string displayName = {});
  ~CursorMonitor() override;

  void start(std::uint32_t display, int pixelWidth) override;
  void stop() override;

  // x = round((pointer − monitor origin) × scale), halves away from zero, within 0 … 65535;
  // scale = pixel width ÷ the monitor's width, 1 when the width is not known.
  static std::uint16_t wireCoordinate(int pointer, int origin, double scale);
  // The shape id of a rendered cursor: FNV-1a over its bytes, then × 31 + the hot spot; the
  // two halves folded and bit 0 set.
  static std::uint64_t rawHash(const Bytes& pixels, std::uint16_t hotX, std::uint16_t hotY);
  static std::uint32_t shapeID(std::uint64_t raw);

 private:
  struct Bounds {
    int x = 0, y = 0, width = 0, height = 0;
  };

  CursorMonitor(std::shared_ptr<Queue> queue, std::string displayName);
  void startOnQueue(std::uint32_t display, int pixelWidth, std::function<void(const Shape&)> shapeHook,
                    std::function<void(std::uint32_t, std::uint16_t, std::uint16_t, bool)> updateHook);
  void scheduleTick();
  void tick();
  bool connect();
  void readEvents();
  std::optional<Bounds> bounds();
  void checkShape(double scale);

  std::shared_ptr<Queue> queue_;
  std::string displayName_;
  std::unique_ptr<XcbConnection> connection_;
  std::uint8_t xfixesEvent_ = 0;
  bool running_ = false;
  TaskHandle timer_;
  std::uint64_t tick_ = 0;
  std::uint32_t display_ = 0;
  int pixelWidth_ = 0;
  std::optional<Bounds> bounds_;
  bool cursorChanged_ = true;
  std::uint32_t currentID_ = 0;
  std::uint64_t lastRawHash_ = 0;
  std::map<std::uint32_t, Shape> shapes_;
  // The hooks as they were at `start`, kept on the monitor's queue.
  std::function<void(const Shape&)> shapeHook_;
  std::function<void(std::uint32_t, std::uint16_t, std::uint16_t, bool)> updateHook_;
};

}  // namespace halvorn
