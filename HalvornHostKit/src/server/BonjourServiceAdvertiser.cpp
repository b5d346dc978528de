#include "HalvornHostKit/server/BonjourServiceAdvertiser.h"

#include "HalvornHostKit/server/BonjourAdvertiser.h"

namespace halvorn {

namespace {

class BonjourService final : public ServiceAdvertiser {
 public:
  BonjourService(const std::string& name, const std::string& type, std::uint16_t port)
      : advertiser_(name, port, type) {}
  bool start() { return advertiser_.start(); }
  void stop() override { advertiser_.stop(); }

 private:
  BonjourAdvertiser advertiser_;
};

}  // namespace

ServiceAdvertiserFactory bonjourServiceAdvertisers() {
  return [](const std::string& name, const std::string& type,
            std::uint16_t port) -> std::unique_ptr<ServiceAdvertiser> {
    auto service = std::make_unique<BonjourService>(name, type, port);
    if (!service->start()) return nullptr;
    return service;
  };
}

}  // namespace halvorn
