#include "HalvornHostKit/internet/UpnpIgd.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <miniupnpc/igd_desc_parse.h>
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpreplyparse.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

#include "HalvornStream/base/Utf8.h"

namespace halvorn {
namespace {

constexpr const char* preferredServices[] = {
    "urn:schemas-upnp-org:service:WANIPConnection:2",
    "urn:schemas-upnp-org:service:WANIPConnection:1",
    "urn:schemas-upnp-org:service:WANPPPConnection:1",
};
constexpr std::string_view httpScheme = "http://";

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return std::string(text.substr(first, last - first + 1));
}

// The host of an http: URL ("http://host[:port]/..."), or nothing for any other URL.
std::optional<std::string> httpHost(std::string_view url) {
  if (lower(url.substr(0, httpScheme.size())) != httpScheme) return std::nullopt;
  auto rest = url.substr(httpScheme.size());
  const auto end = rest.find_first_of(":/?#");
  auto host = rest.substr(0, end);
  if (host.empty() || host.find('@') != std::string_view::npos) return std::nullopt;
  return std::string(host);
}

std::size_t collect(char* data, std::size_t size, std::size_t count, void* target) {
  auto& body = *static_cast<std::string*>(target);
  const auto bytes = size * count;
  if (body.size() + bytes > UpnpIgd::bodyLimit) return 0;  // ends the transfer
  body.append(data, bytes);
  return bytes;
}

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct HeaderDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

std::optional<UpnpIgd::Response> perform(const std::string& url, const std::string* postBody,
                                         const std::vector<std::string>& headers) {
  static std::once_flag initialized;
  std::call_once(initialized, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (!httpHost(url)) return std::nullopt;
  std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
  if (!handle) return std::nullopt;
  std::unique_ptr<curl_slist, HeaderDeleter> list;
  for (const auto& header : headers) list.reset(curl_slist_append(list.release(), header.c_str()));
  std::string body;
  CURL* h = handle.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(UpnpIgd::requestTimeout * 1000));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(UpnpIgd::requestWait * 1000));
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE, static_cast<long>(UpnpIgd::bodyLimit));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  if (list) curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
  if (postBody) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, postBody->c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(postBody->size()));
  }
  if (curl_easy_perform(h) != CURLE_OK) return std::nullopt;
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  return UpnpIgd::Response{status, utf8::decodeLossy(body)};
}

bool succeeded(const std::optional<UpnpIgd::Response>& response) {
  return response && response->status >= 200 && response->status < 300 &&
         response->body.find("UPnPError") == std::string::npos;
}

}  // namespace

UpnpIgd::UpnpIgd(std::string ssdpAddress, std::uint16_t ssdpPort)
    : ssdpAddress_(std::move(ssdpAddress)), ssdpPort_(ssdpPort) {}

std::vector<std::string> UpnpIgd::searchTargets() {
  return {"urn:schemas-upnp-org:device:InternetGatewayDevice:1",
          "urn:schemas-upnp-org:device:InternetGatewayDevice:2",
          "urn:schemas-upnp-org:service:WANIPConnection:1"};
}

std::vector<std::string> UpnpIgd::locations(std::string_view reply, const std::string& from) {
  std::vector<std::string> out;
  const auto text = utf8::decodeLossy(reply);
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find("\r\n", start);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + start, end - start);
    start = end + 2;
    if (!lower(line.substr(0, 9)).starts_with("location:")) continue;
    auto location = trim(line.substr(9));
    // Only the device that answered, over plain http: a reply may name any host, and following
    // it would make the host fetch whatever the sender chose.
    if (httpHost(location) != from) continue;
    out.push_back(std::move(location));
  }
  return out;
}

std::string UpnpIgd::resolve(const std::string& base, const std::string& reference) {
  if (lower(reference).starts_with(httpScheme) || lower(reference).find("://") != std::string::npos)
    return reference;
  const auto authorityEnd = base.find('/', httpScheme.size());
  const auto origin = authorityEnd == std::string::npos ? base : base.substr(0, authorityEnd);
  if (reference.starts_with('/')) return origin + reference;
  auto directory = authorityEnd == std::string::npos ? std::string("/") : base.substr(authorityEnd);
  directory = directory.substr(0, directory.find_first_of("?#"));
  directory = directory.substr(0, directory.rfind('/') + 1);
  return origin + directory + reference;
}

std::optional<UpnpIgd::Gateway> UpnpIgd::gatewayFrom(std::string_view description,
                                                     const std::string& location) {
  IGDdatas data{};
  parserootdesc(description.data(), static_cast<int>(std::min<std::size_t>(description.size(), bodyLimit)),
                &data);
  const std::string base = data.urlbase[0] ? std::string(data.urlbase) : location;
  for (const char* wanted : preferredServices) {
    for (const IGDdatas_service* service : {&data.first, &data.second}) {
      if (std::string_view(service->servicetype) != wanted || !service->controlurl[0]) continue;
      auto control = resolve(base, service->controlurl);
      if (!httpHost(control)) continue;
      return Gateway{control, wanted};
    }
  }
  return std::nullopt;
}

std::string UpnpIgd::soapBody(std::string_view action, std::string_view service,
                              const std::vector<std::pair<std::string, std::string>>& arguments) {
  std::string out =
      "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:";
  out += action;
  out += " xmlns:u=\"";
  out += service;
  out += "\">";
  for (const auto& [name, value] : arguments) out += "<" + name + ">" + value + "</" + name + ">";
  out += "</u:";
  out += action;
  out += "></s:Body></s:Envelope>";
  return out;
}

std::optional<std::string> UpnpIgd::value(std::string_view body, const char* element) {
  NameValueParserData data{};
  ParseNameValue(body.data(), static_cast<int>(std::min<std::size_t>(body.size(), bodyLimit)), &data);
  std::optional<std::string> out;
  if (const char* found = GetValueFromNameValueList(&data, element)) out = trim(found);
  ClearNameValueList(&data);
  return out;
}

std::optional<UpnpIgd::Response> UpnpIgd::get(const std::string& url) { return perform(url, nullptr, {}); }

std::optional<UpnpIgd::Response> UpnpIgd::soap(
    const Gateway& gateway, std::string_view action,
    const std::vector<std::pair<std::string, std::string>>& arguments) {
  const auto body = soapBody(action, gateway.service, arguments);
  return perform(gateway.control, &body,
                 {"Content-Type: text/xml; charset=\"utf-8\"",
                  "SOAPAction: \"" + gateway.service + "#" + std::string(action) + "\"", "Expect:"});
}

std::optional<UpnpIgd::Gateway> UpnpIgd::discover() const {
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(ssdpPort_);
  if (::inet_pton(AF_INET, ssdpAddress_.c_str(), &target.sin_addr) != 1) return std::nullopt;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  timeval wait{0, static_cast<suseconds_t>(receiveWait * 1e6)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  for (const auto& st : searchTargets()) {
    const std::string search =
        "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\nST: " + st +
        "\r\n\r\n";
    ::sendto(fd, search.data(), search.size(), 0, reinterpret_cast<const sockaddr*>(&target), sizeof target);
  }
  std::vector<std::string> found;
  for (int i = 0; i < repliesRead; ++i) {
    char buffer[replyLimit];
    sockaddr_in from{};
    socklen_t length = sizeof from;
    const auto n = ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (n <= 0) break;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    for (auto& location : locations(std::string_view(buffer, static_cast<std::size_t>(n)), text)) {
      if (std::find(found.begin(), found.end(), location) == found.end())
        found.push_back(std::move(location));
    }
  }
  ::close(fd);
  for (const auto& location : found) {
    auto response = get(location);
    if (!response || response->status < 200 || response->status >= 300) continue;
    if (auto gateway = gatewayFrom(response->body, location)) return gateway;
  }
  return std::nullopt;
}

std::optional<UpnpIgd::Granted> UpnpIgd::map(const std::string& localIPv4, std::uint16_t internalPort,
                                             std::uint16_t firstPort, std::uint32_t lifetime) {
  if (!gateway_) gateway_ = discover();
  if (!gateway_) return std::nullopt;
  auto addressResponse = soap(*gateway_, "GetExternalIPAddress", {});
  if (!succeeded(addressResponse)) return std::nullopt;
  auto external = value(addressResponse->body, "NewExternalIPAddress");
  if (!external) return std::nullopt;
  std::vector<std::uint16_t> candidates{firstPort};
  for (int i = 1; i < candidatePorts; ++i) candidates.push_back(static_cast<std::uint16_t>(internalPort + i));
  for (auto candidate : candidates) {
    if (candidate == 0) continue;
    auto response = soap(*gateway_, "AddPortMapping",
                         {{"NewRemoteHost", ""},
                          {"NewExternalPort", std::to_string(candidate)},
                          {"NewProtocol", "UDP"},
                          {"NewInternalPort", std::to_string(internalPort)},
                          {"NewInternalClient", localIPv4},
                          {"NewEnabled", "1"},
                          {"NewPortMappingDescription", std::string(mappingDescription)},
                          {"NewLeaseDuration", std::to_string(lifetime)}});
    if (succeeded(response)) return Granted{*external, candidate, gateway_->control, gateway_->service};
    if (response && response->body.find("<errorCode>725</errorCode>") != std::string::npos)
      return std::nullopt;
  }
  return std::nullopt;
}

void UpnpIgd::remove(const std::string& control, const std::string& service, std::uint16_t externalPort) {
  soap(Gateway{control, service}, "DeletePortMapping",
       {{"NewRemoteHost", ""}, {"NewExternalPort", std::to_string(externalPort)}, {"NewProtocol", "UDP"}});
}

}  // namespace halvorn
