// The UPnP gateway's pieces: which locations are followed, which service is chosen from a
// description, how control URLs resolve, and what the SOAP calls carry.
#include <gtest/gtest.h>

#include "HalvornHostKit/internet/UpnpIgd.h"

namespace halvorn {
namespace {

TEST(UpnpLocations, OnlyPlainHttpFromTheAnsweringAddress) {
  const std::string reply =
      "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: "
      "urn:schemas-upnp-org:device:InternetGatewayDevice:2\r\n"
      "Location:  \thttp://192.168.1.1:5000/rootDesc.xml \r\n"
      "LOCATION: http://192.168.1.99:5000/rootDesc.xml\r\n"
      "location: https://192.168.1.1/rootDesc.xml\r\n"
      "location: file:///etc/passwd\r\n"
      "location: http://user@192.168.1.1/x.xml\r\n"
      "LOCATION: HTTP://192.168.1.1/other.xml\r\n\r\n";
  EXPECT_EQ(
      UpnpIgd::locations(reply, "192.168.1.1"),
      (std::vector<std::string>{"http://192.168.1.1:5000/rootDesc.xml", "HTTP://192.168.1.1/other.xml"}));
  EXPECT_TRUE(UpnpIgd::locations(reply, "10.0.0.1").empty());
  EXPECT_TRUE(UpnpIgd::locations("", "192.168.1.1").empty());
}

TEST(UpnpDescription, PrefersVersionTwoAndResolvesTheControlUrl) {
  const std::string description = R"(<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0"><device>
<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:2</deviceType>
<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANDevice:2</deviceType>
<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:2</deviceType>
<serviceList>
<service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>
<serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId><controlURL>/ctl/IPConn1</controlURL></service>
<service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:2</serviceType>
<serviceId>urn:upnp-org:serviceId:WANIPConn2</serviceId><controlURL>ctl/IPConn</controlURL></service>
</serviceList></device></deviceList></device></deviceList></device></root>)";
  auto gateway = UpnpIgd::gatewayFrom(description, "http://192.168.1.1:5000/desc/root.xml");
  ASSERT_TRUE(gateway);
  EXPECT_EQ(gateway->service, "urn:schemas-upnp-org:service:WANIPConnection:2");
  EXPECT_EQ(gateway->control, "http://192.168.1.1:5000/desc/ctl/IPConn");
  EXPECT_FALSE(UpnpIgd::gatewayFrom("<root></root>", "http://192.168.1.1/"));
  EXPECT_FALSE(UpnpIgd::gatewayFrom("not xml at all <<<", "http://192.168.1.1/"));
}

TEST(UpnpDescription, ResolvesReferences) {
  const std::pair<const char*, const char*> cases[] = {
      {"/ctl/IPConn", "http://192.168.1.1:5000/ctl/IPConn"},
      {"ctl", "http://192.168.1.1:5000/a/ctl"},
      {"http://192.168.1.1:6000/c", "http://192.168.1.1:6000/c"},
  };
  for (const auto& [reference, resolved] : cases) {
    EXPECT_EQ(UpnpIgd::resolve("http://192.168.1.1:5000/a/root.xml", reference), resolved) << reference;
  }
  EXPECT_EQ(UpnpIgd::resolve("http://192.168.1.1:5000", "ctl"), "http://192.168.1.1:5000/ctl");
}

TEST(UpnpSoap, BodyAndAnswers) {
  EXPECT_EQ(UpnpIgd::soapBody("DeletePortMapping", "urn:schemas-upnp-org:service:WANIPConnection:1",
                              {{"NewRemoteHost", ""}, {"NewExternalPort", "5960"}, {"NewProtocol", "UDP"}}),
            "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
            "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:DeletePortMapping "
            "xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\"><NewRemoteHost></NewRemoteHost>"
            "<NewExternalPort>5960</NewExternalPort><NewProtocol>UDP</NewProtocol></u:DeletePortMapping>"
            "</s:Body></s:Envelope>");
  const std::string answer =
      "<?xml version=\"1.0\"?><s:Envelope><s:Body><u:GetExternalIPAddressResponse>"
      "<NewExternalIPAddress> 198.51.100.1 "
      "</NewExternalIPAddress></u:GetExternalIPAddressResponse></s:Body></s:Envelope>";
  EXPECT_EQ(UpnpIgd::value(answer, "NewExternalIPAddress"), "198.51.100.1");
  EXPECT_FALSE(UpnpIgd::value(answer, "NewExternalPort"));
  EXPECT_FALSE(UpnpIgd::value("", "NewExternalIPAddress"));
}

}  // namespace
}  // namespace halvorn
