#pragma once
// What a host server is made with: the desktop services it drives, its socket layer and its
// queue. The application passes the real Linux services; tests pass fakes.

#include <filesystem>
#include <memory>

#include "HalvornHostKit/capture/ScreenCapturing.h"
#include "HalvornHostKit/desktop/AreaTracking.h"
#include "HalvornHostKit/desktop/AwakeAssertion.h"
#include "HalvornHostKit/desktop/CursorMonitoring.h"
#include "HalvornHostKit/desktop/HostDisplays.h"
#include "HalvornHostKit/desktop/VirtualScreenFactory.h"
#include "HalvornHostKit/encode/VideoEncoding.h"
#include "HalvornHostKit/input/InputInjecting.h"
#include "HalvornHostKit/server/DatagramTransport.h"
#include "HalvornHostKit/server/MainThreadExecutor.h"
#include "HalvornHostKit/server/ServiceAdvertiser.h"
#include "HalvornStream/base/HostClock.h"
#include "HalvornStream/base/Queue.h"

namespace halvorn {

struct HostServices {
  std::shared_ptr<ScreenCapturing> capturer;
  VideoEncoderFactory encoders;
  std::shared_ptr<InputInjecting> injector;
  std::shared_ptr<CursorMonitoring> cursorMonitor;
  std::shared_ptr<AreaTracking> areaTracker;
  std::shared_ptr<AwakeAssertion> awake;
  std::shared_ptr<HostDisplays> displays;
  std::shared_ptr<VirtualScreenFactory> virtualScreens;  // optional
  std::shared_ptr<MainThreadExecutor> mainThread;
  DatagramTransportFactory transport;
  ServiceAdvertiserFactory advertiser;  // optional: no announcement without it
  // The host queue ("halvorn.host"); every state change of the server runs on it.
  std::shared_ptr<Queue> queue;
  // Where capture starts, stops and changes run, one after another, off the host queue; a
  // queue of the server's own when not set.
  std::shared_ptr<Queue> captureTasks;
  // Where received files go: the user's Downloads folder when empty. Where incoming transfers
  // are written until they are whole: the engine's private cache folder when empty.
  std::filesystem::path downloads;
  std::filesystem::path transferFolder;
  // Times of the server's own state; the queue's clock when not set. Must outlive the server.
  const Clock* clock = nullptr;
};

}  // namespace halvorn
