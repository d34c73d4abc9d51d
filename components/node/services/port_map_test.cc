/*
 * Table-driven checks of the text handling behind UPnP port mapping, with literal strings standing
 * in for the router. Between them the cases cover the whole exchange: the search request, the
 * answer to it, the choice of a service from the router's description, the SOAP call and the wait
 * before a lease is renewed. The rule running through them is that a router is addressed by a
 * literal IPv4 address, and that an SSDP answer may point only at its own, private sender.
 * Expected values are often optionals, where nullopt means the input must be turned down.
 */
#include "components/node/services/port_map.h"

#include <gtest/gtest.h>

namespace tallwick::node {
namespace {

using namespace portmap;

// NoRouter and NoService have a fixed sentence and leave the detail empty. Refused and Failed put
// their detail after a colon, so the router's own code, such as 718, reaches the reader unchanged.
TEST(PortMapError, Texts) {
  struct Case {
    PortMapError e;
    const char* text;
  } table[] = {
      {{PortMapError::Kind::NoRouter, {}}, "no UPnP router answered"},
      {{PortMapError::Kind::NoService, {}}, "the router's description has no port-mapping service"},
      {{PortMapError::Kind::Refused, "718 ConflictInMappingEntry"},
       "the router refused the mapping: 718 ConflictInMappingEntry"},
      {{PortMapError::Kind::Failed, "connection refused"},
       "talking to the router failed: connection refused"},
  };
  for (const auto& c : table) EXPECT_EQ(c.e.text(), c.text);
  // The report line puts text() in brackets and adds what the failure means for the node: it still
  // dials out, so a missing mapping isn't fatal.
  EXPECT_EQ(table[0].e.report_line(),
            "port mapping: none (no UPnP router answered); this node dials out only");
}

TEST(PortMap, HttpUrls) {
  struct Case {
    const char* text;
    std::optional<std::string> base;
  } cases[] = {
      {"http://192.168.1.1:5000/rootDesc.xml", "http://192.168.1.1:5000"},
      {"http://192.168.1.1/rootDesc.xml", "http://192.168.1.1:80"},
      {"http://10.0.0.1", "http://10.0.0.1:80"},
      {"http://10.0.0.1:65535", "http://10.0.0.1:65535"},
      {"http://10.0.0.1:65536/", std::nullopt},
      {"http://10.0.0.1:/", std::nullopt},
      {"http://10.0.0.1:8x/", std::nullopt},
      {"https://10.0.0.1/", std::nullopt},
      {"HTTP://10.0.0.1/", std::nullopt},
      {"http://router.lan/desc.xml", std::nullopt},
      {"http://user@10.0.0.1/", std::nullopt},
      {"http://[fe80::1]:80/", std::nullopt},
      {"http://10.0.0/", std::nullopt},
      {"http://10.0.0.1:80/a@b", "http://10.0.0.1:80"},  // an @ past the authority is the path's
  };
  for (const auto& c : cases) {
    auto url = parse_http_url(c.text);
    // An ASSERT, because the comparison below reads *c.base: if only the parser gave a value, that
    // optional would be empty.
    ASSERT_EQ(url.has_value(), c.base.has_value()) << c.text;
    if (url) {
      EXPECT_EQ(url->base, *c.base) << c.text;
    }
  }
  // The address and port also come out as numbers, with the octets in the order they are written.
  EXPECT_EQ(parse_http_url("http://10.1.2.3:81/x")->ip, (Ipv4{10, 1, 2, 3}));
  EXPECT_EQ(parse_http_url("http://10.1.2.3:81/x")->port, 81);
}

TEST(PortMap, SsdpAnswers) {
  const Ipv4 router{192, 168, 1, 1};
  struct Case {
    const char* what;
    std::string datagram;
    // Kept apart from the datagram so that a case can make the sender and the Location disagree.
    Ipv4 sender;
    std::optional<std::string> location;
  } cases[] = {
      {"plain", "HTTP/1.1 200 OK\r\nST: x\r\nLOCATION: http://192.168.1.1:5000/rootDesc.xml\r\n\r\n", router,
       "http://192.168.1.1:5000/rootDesc.xml"},
      {"any case, blanks, bare newlines", "HTTP/1.0 200 OK\n  Location :  http://192.168.1.1/d.xml  \n",
       router, "http://192.168.1.1/d.xml"},
      {"the first location counts",
       "HTTP/1.1 200 OK\r\nlocation: http://192.168.1.1/a\r\nlocation: http://192.168.1.1/b\r\n", router,
       "http://192.168.1.1/a"},
      {"another host than the sender", "HTTP/1.1 200 OK\r\nLOCATION: http://192.168.1.2/d.xml\r\n", router,
       std::nullopt},
      {"a public sender", "HTTP/1.1 200 OK\r\nLOCATION: http://8.8.8.8/d.xml\r\n", Ipv4{8, 8, 8, 8},
       std::nullopt},
      {"a host name", "HTTP/1.1 200 OK\r\nLOCATION: http://router.lan/d.xml\r\n", router, std::nullopt},
      {"not 200", "HTTP/1.1 404 Not Found\r\nLOCATION: http://192.168.1.1/d.xml\r\n", router, std::nullopt},
      {"not HTTP", "NOTIFY * HTTP/1.1\r\nLOCATION: http://192.168.1.1/d.xml\r\n", router, std::nullopt},
      {"too short", "HTTP/1.1 200", router, std::nullopt},
      {"no location", "HTTP/1.1 200 OK\r\nST: x\r\n", router, std::nullopt},
      {"a location-like header", "HTTP/1.1 200 OK\r\nLOCATIONS: http://192.168.1.1/d.xml\r\n", router,
       std::nullopt},
      {"not UTF-8", "HTTP/1.1 200 OK\r\nX: \xff\r\nLOCATION: http://192.168.1.1/d.xml\r\n", router,
       std::nullopt},
      {"172.16/12 sender", "HTTP/1.1 200 OK\r\nLOCATION: http://172.31.0.1/d.xml\r\n", Ipv4{172, 31, 0, 1},
       "http://172.31.0.1/d.xml"},
      {"172.32 is public", "HTTP/1.1 200 OK\r\nLOCATION: http://172.32.0.1/d.xml\r\n", Ipv4{172, 32, 0, 1},
       std::nullopt},
  };
  // Comparing the optionals whole checks presence and text at once, so no has_value test is needed
  // first.
  for (const auto& c : cases)
    EXPECT_EQ(parse_ssdp_answer(as_bytes(c.datagram), c.sender), c.location) << c.what;
}

// A match ignores a namespace prefix and attributes, and the text comes back without the blanks
// around it. The whole name must match, so controlURLs isn't controlURL, and a stray closing tag
// is passed over. A self-closed element gives an empty string, which callers can tell from the
// nullopt of an absent one.
TEST(PortMap, XmlTexts) {
  struct Case {
    const char* text;
    const char* name;
    std::optional<std::string> want;
  } cases[] = {
      {"<a><controlURL> /ctl/IPConn </controlURL></a>", "controlURL", "/ctl/IPConn"},
      {"<u:controlURL>/x</u:controlURL>", "controlURL", "/x"},
      {"</controlURL><controlURL>/y</controlURL>", "controlURL", "/y"},
      {"<controlURLs>/no</controlURLs><controlURL>/z</controlURL>", "controlURL", "/z"},
      {"<controlURL attr=\"1\">/w</controlURL>", "controlURL", "/w"},
      {"<NewReservedPort>40001</NewReservedPort>", "NewReservedPort", "40001"},
      {"<errorCode>725</errorCode>", "errorCode", "725"},
      {"<a>nothing</a>", "errorCode", std::nullopt},
      {"<errorCode/>", "errorCode", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(xml_text(c.text, c.name), c.want) << c.text;
}

// Builds one service block of a description. The arguments go in unescaped, so they must hold no
// markup characters.
std::string service(const std::string& type, const std::string& control) {
  return "<service><serviceType>" + type + "</serviceType><serviceId>x</serviceId><controlURL>" + control +
         "</controlURL></service>";
}

TEST(PortMap, DescriptionPicksThePreferredService) {
  const std::string loc = "http://192.168.1.1:5000/rootDesc.xml";
  const std::string ip1 = "urn:schemas-upnp-org:service:WANIPConnection:1";
  const std::string ip2 = "urn:schemas-upnp-org:service:WANIPConnection:2";
  const std::string ppp = "urn:schemas-upnp-org:service:WANPPPConnection:1";
  struct Case {
    const char* what;
    std::string body;
    std::optional<Gateway> want;
  } cases[] = {
      {"only PPP", "<serviceList>" + service(ppp, "/ctl/PPP") + "</serviceList>",
       Gateway{"http://192.168.1.1:5000/ctl/PPP", ppp}},
      {"IP:1 before PPP", service(ppp, "/ppp") + service(ip1, "/ip1"),
       Gateway{"http://192.168.1.1:5000/ip1", ip1}},
      {"IP:2 before IP:1", service(ip1, "/ip1") + service(ip2, "/ip2"),
       Gateway{"http://192.168.1.1:5000/ip2", ip2}},
      {"no leading slash", service(ip1, "ctl/IPConn"), Gateway{"http://192.168.1.1:5000/ctl/IPConn", ip1}},
      {"absolute, same host, other port", service(ip1, "http://192.168.1.1:6000/c"),
       Gateway{"http://192.168.1.1:6000/c", ip1}},
      {"absolute on another host is passed over", service(ip2, "http://192.168.1.9/c") + service(ip1, "/ok"),
       Gateway{"http://192.168.1.1:5000/ok", ip1}},
      {"no control URL", "<service><serviceType>" + ip1 + "</serviceType></service>", std::nullopt},
      {"other services only", service("urn:schemas-upnp-org:service:Layer3Forwarding:1", "/l3f"),
       std::nullopt},
      {"a type with a suffix is another type", service(ip1 + "x", "/c"), std::nullopt},
      {"unclosed block", "<service><serviceType>" + ip1 + "</serviceType><controlURL>/c</controlURL>",
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto g = parse_description(loc, c.body);
    ASSERT_EQ(g.has_value(), c.want.has_value()) << c.what;
    if (g) {
      EXPECT_EQ(*g, *c.want) << c.what;
    } else {
      // A missing control URL, an unknown type and an unclosed block all end in the same kind,
      // since each leaves no usable service.
      EXPECT_EQ(g.error().kind, PortMapError::Kind::NoService);
    }
  }
  // The body would do here; the location alone fails it, because its host is a name and not an
  // IPv4 address.
  EXPECT_FALSE(parse_description("http://router.lan/d.xml", service(ip1, "/c")));
}

// Both requests are compared byte for byte. The search goes to the SSDP multicast group, keeps the
// quotes around ssdp:discover, and ends with the empty line that closes an HTTP header block.
TEST(PortMap, RequestsOnTheWire) {
  EXPECT_EQ(m_search("urn:schemas-upnp-org:device:InternetGatewayDevice:2"),
            "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 2\r\n"
            "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:2\r\n\r\n");
  // Arguments keep the order they are given in, and an empty value still gets its element, as
  // NewRemoteHost shows. The service type becomes the namespace of the action.
  EXPECT_EQ(
      soap_envelope("urn:schemas-upnp-org:service:WANIPConnection:1", "DeletePortMapping",
                    {{"NewRemoteHost", ""}, {"NewExternalPort", "29333"}, {"NewProtocol", "TCP"}}),
      "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>"
      "<u:DeletePortMapping xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">"
      "<NewRemoteHost></NewRemoteHost><NewExternalPort>29333</NewExternalPort><NewProtocol>TCP</NewProtocol>"
      "</u:DeletePortMapping></s:Body></s:Envelope>");
}

// The wait is half the lease, rounded down, but at least 60 seconds: 100 would give 50 and is
// raised to 60, 121 gives 60 and 122 gives 61. A lease of 0 has no half to take and waits 1800.
TEST(PortMap, RenewalWaits) {
  struct Case {
    uint32_t lease, wait;
  } cases[] = {{0, 1800}, {100, 60}, {121, 60}, {122, 61}, {3600, 1800}, {7200, 3600}};
  for (const auto& c : cases) EXPECT_EQ(renewal_wait(c.lease), c.wait) << c.lease;
}

TEST(PortMap, PrivateAddresses) {
  EXPECT_TRUE(is_private({10, 0, 0, 1}));
  EXPECT_TRUE(is_private({172, 16, 0, 1}));
  EXPECT_FALSE(is_private({172, 32, 0, 1}));
  EXPECT_TRUE(is_private({192, 168, 0, 1}));
  EXPECT_FALSE(is_private({127, 0, 0, 1}));
}

}  // namespace
}  // namespace tallwick::node
