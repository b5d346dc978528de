#pragma once
// What a host server is made with: the desktop services it drives, its socket layer and its
// queue. The application passes the real Linux services; tests pass fakes.

#include <memory>

#include "HalvornHostKit/AreaTracking.h"
#include "HalvornHostKit/AwakeAssertion.h"
#include "HalvornHostKit/CursorMonitoring.h"
#include "HalvornHostKit/DatagramTransport.h"
#include "HalvornHostKit/HostDisplays.h"
#include "HalvornHostKit/InputInjecting.h"
#include "HalvornHostKit/MainThreadExecutor.h"
#include "HalvornHostKit/ScreenCapturing.h"
#include "HalvornHostKit/ServiceAdvertiser.h"
#include "HalvornHostKit/VideoEncoding.h"
#include "HalvornHostKit/VirtualScreenFactory.h"
#include "HalvornStream/HostClock.h"
#include "HalvornStream/Queue.h"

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
  // Times of the server's own state; the queue's clock when not set. Must outlive the server.
  const Clock* clock = nullptr;
};

}  // namespace halvorn
