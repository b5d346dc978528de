#include "shell/HostFactory.h"

#include "HalvornHostKit/capture/ScreenCapturerService.h"
#include "HalvornHostKit/desktop/FrontWindowTracker.h"
#include "HalvornHostKit/desktop/ScreenSaverAwake.h"
#include "HalvornHostKit/desktop/SystemHostDisplays.h"
#include "HalvornHostKit/encode/VideoEncoderService.h"
#include "HalvornHostKit/input/InputInjector.h"
#include "HalvornHostKit/input/XTestInputPosting.h"
#include "HalvornHostKit/server/BonjourServiceAdvertiser.h"
#include "HalvornHostKit/server/UdpDatagramTransport.h"
#include "HalvornStream/base/SerialQueue.h"
#include "HalvornVirtualScreen/randr/RandrVirtualScreens.h"

namespace halvorn::app {

std::shared_ptr<HostServer> makeSystemHostServer(std::shared_ptr<MainThreadExecutor> mainThread,
                                                 bool announce) {
  HostServices services;
  services.capturer = std::make_shared<ScreenCapturerService>(ScreenCapturer::Options{});
  services.encoders = videoEncoderFactory();
  services.transport = makeUdpDatagramTransport;
  if (announce) services.advertiser = bonjourServiceAdvertisers();
  services.mainThread = std::move(mainThread);
  // Without XTEST the device only watches.
  if (auto posting = XTestInputPosting::open(""))
    services.injector = std::make_shared<InputInjector>(posting);
  services.displays = std::make_shared<SystemHostDisplays>();
  services.areaTracker = FrontWindowTracker::make();
  services.awake = std::make_shared<ScreenSaverAwake>();
  services.virtualScreens = std::make_shared<RandrVirtualScreens>();
  services.queue = std::make_shared<SerialQueue>("halvorn.host");
  return HostServer::make(std::nullopt, nullptr, std::move(services));
}

}  // namespace halvorn::app
