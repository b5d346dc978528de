#include "shell/HostFactory.h"

#include "HalvornHostKit/capture/ScreenCapturerService.h"
#include "HalvornHostKit/encode/VideoEncoderService.h"
#include "HalvornHostKit/server/BonjourServiceAdvertiser.h"
#include "HalvornHostKit/server/UdpDatagramTransport.h"
#include "HalvornStream/base/SerialQueue.h"

namespace halvorn::app {

std::shared_ptr<HostServer> makeSystemHostServer(std::shared_ptr<MainThreadExecutor> mainThread,
                                                 bool announce) {
  HostServices services;
  services.capturer = std::make_shared<ScreenCapturerService>(ScreenCapturer::Options{});
  services.encoders = videoEncoderFactory();
  services.transport = makeUdpDatagramTransport;
  if (announce) services.advertiser = bonjourServiceAdvertisers();
  services.mainThread = std::move(mainThread);
  services.queue = std::make_shared<SerialQueue>("halvorn.host");
  return HostServer::make(std::nullopt, nullptr, std::move(services));
}

}  // namespace halvorn::app
