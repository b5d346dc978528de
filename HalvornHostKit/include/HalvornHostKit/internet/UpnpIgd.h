#pragma once
// The router's UPnP Internet Gateway Device: found by an SSDP search, its description and SOAP
// answers read by libminiupnpc's parsers, the HTTP done by libcurl. Whatever the network says
// is held to this policy: a location is followed only when it is http: and names the very
// address that answered the search; no redirect is followed; bodies are capped; a mapping
// counts only on an HTTP 2xx answer without a UPnPError. Blocking, one caller at a time.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvorn {

class UpnpIgd {
 public:
  struct Gateway {
    std::string control;  // absolute control URL
    std::string service;  // the service type found
    bool operator==(const Gateway&) const = default;
  };
  struct Granted {
    std::string externalAddress;
    std::uint16_t externalPort = 0;
    std::string control;
    std::string service;
  };
  struct Response {
    long status = 0;
    std::string body;
  };

  static constexpr double receiveWait = 0.7;
  static constexpr int repliesRead = 8;
  static constexpr std::size_t replyLimit = 2048;
  static constexpr double requestTimeout = 3.0;
  static constexpr double requestWait = 4.0;
  static constexpr std::size_t bodyLimit = 64 * 1024;
  static constexpr int candidatePorts = 9;
  static constexpr int onlyPermanentLeases = 725;
  static constexpr std::string_view mappingDescription = "Halvorn";

  UpnpIgd(std::string ssdpAddress, std::uint16_t ssdpPort);

  // Adds the mapping on the first free candidate port from `firstPort` (then internalPort + 1
  // … + 8); discovers the gateway the first time and keeps it for good.
  std::optional<Granted> map(const std::string& localIPv4, std::uint16_t internalPort,
                             std::uint16_t firstPort, std::uint32_t lifetime);
  void remove(const std::string& control, const std::string& service, std::uint16_t externalPort);

  const std::optional<Gateway>& gateway() const { return gateway_; }

  // The pieces, for tests and fuzzing.
  static std::vector<std::string> searchTargets();
  // The locations in one SSDP reply that may be followed: http:, host `from`.
  static std::vector<std::string> locations(std::string_view reply, const std::string& from);
  // The preferred WAN connection service of a description fetched from `location`.
  static std::optional<Gateway> gatewayFrom(std::string_view description, const std::string& location);
  static std::string resolve(const std::string& base, const std::string& reference);
  static std::string soapBody(std::string_view action, std::string_view service,
                              const std::vector<std::pair<std::string, std::string>>& arguments);
  // The value of a response element, any namespace prefix.
  static std::optional<std::string> value(std::string_view body, const char* element);

 private:
  std::optional<Gateway> discover() const;
  static std::optional<Response> get(const std::string& url);
  static std::optional<Response> soap(const Gateway& gateway, std::string_view action,
                                      const std::vector<std::pair<std::string, std::string>>& arguments);

  std::string ssdpAddress_;
  std::uint16_t ssdpPort_;
  std::optional<Gateway> gateway_;
};

}  // namespace halvorn
