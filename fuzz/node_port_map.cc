// What a gateway on the local network sends back: SSDP answers, device
// descriptions and SOAP answers, the first byte picking which. A location
// taken from an answer always names its private sender; a control URL
// always stays on the description's host; reading a text never fails.
#include <string>

#include "components/node/services/port_map.h"
#include "fuzz/fuzz_support.h"

using namespace tallwick;
using namespace tallwick::node::portmap;
using tallwick::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  const Ipv4 sender{data[1], data[2], data[3], data[4]};
  const ByteView rest(data + 5, size - 5);
  const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
  switch (data[0] % 4) {
    case 0:
      if (auto loc = parse_ssdp_answer(rest, sender)) {
        auto url = parse_http_url(*loc);
        check(url && url->ip == sender && is_private(sender));
      }
      break;
    case 1:
      if (auto g = parse_description("http://192.168.7.1:5000/rootDesc.xml", text)) {
        auto url = parse_http_url(g->control_url);
        check(url && url->ip == (Ipv4{192, 168, 7, 1}));
        bool known = false;
        for (auto t : kServiceTypes) known |= g->service_type == t;
        check(known);
      }
      break;
    case 2:
      for (const char* name : {"errorCode", "NewReservedPort", "controlURL", "serviceType"})
        (void)xml_text(text, name);
      break;
    default:
      if (auto url = parse_http_url(text))
        check(url->base.starts_with("http://") && parse_http_url(url->base));
  }
  return 0;
}
