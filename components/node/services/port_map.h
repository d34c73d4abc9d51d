// UPnP port mapping: a node behind a home router asks the router, found by
// SSDP, to forward its peer-to-peer port (SOAP AddPortMapping over TCP),
// renews the mapping at half its lease, tells the node the external port and
// deletes the mapping when the node stops. One thread ("portmap") does all
// of it; only the status slot is shared.
//
// Thread contract. PortMapStatus may be read and emptied from any thread
// (its mutex is held only to copy or take the mapping; no request runs under
// it). The parsers are pure. run() blocks its thread until `stopping` is
// seen; every network step is bounded (300 ms per SSDP receive, 3 s of
// listening, 5 s per HTTP request).
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "base/sync.h"
#include "components/node/services/random_source.h"
#include "components/node/store/lock_order.h"

namespace tallwick::node {

struct PortMapError {
  enum class Kind : uint8_t { NoRouter, NoService, Refused, Failed };
  Kind kind = Kind::NoRouter;
  std::string detail;  // Refused, Failed

  std::string text() const;
  // The line the port-mapping task prints on standard error.
  std::string report_line() const;
  bool operator==(const PortMapError&) const = default;
};

namespace portmap {

using Ipv4 = ByteArray<4>;

inline constexpr std::string_view kDeviceTypes[] = {"urn:schemas-upnp-org:device:InternetGatewayDevice:2",
                                                    "urn:schemas-upnp-org:device:InternetGatewayDevice:1"};
inline constexpr std::string_view kServiceTypes[] = {"urn:schemas-upnp-org:service:WANIPConnection:2",
                                                     "urn:schemas-upnp-org:service:WANIPConnection:1",
                                                     "urn:schemas-upnp-org:service:WANPPPConnection:1"};
inline constexpr std::string_view kDescription = "Tallwick node";
inline constexpr uint32_t kFirstLease = 3600;

struct Gateway {
  std::string control_url;  // absolute
  std::string service_type;
  bool operator==(const Gateway&) const = default;
};

// The node's private IPv4 address and its listening port.
struct LocalEndpoint {
  Ipv4 ip{};
  uint16_t port = 0;
  bool operator==(const LocalEndpoint&) const = default;
};

struct PortMapping {
  Gateway gateway;
  uint16_t external_port = 0;
  LocalEndpoint local;
  uint32_t lease = 0;  // seconds; 0 = permanent
  bool operator==(const PortMapping&) const = default;
};

struct HttpUrl {
  Ipv4 ip{};
  uint16_t port = 80;
  std::string base;  // "http://{ip}:{port}"
};

bool is_private(const Ipv4& ip);
std::string dotted(const Ipv4& ip);

// "http://" and a dotted IPv4 host with an optional port; no user part.
std::optional<HttpUrl> parse_http_url(std::string_view text);
// The location of a "200" answer whose host is the sender, a private address.
std::optional<std::string> parse_ssdp_answer(ByteView datagram, const Ipv4& sender);
// The text of the first element `name` (a namespace prefix allowed).
std::optional<std::string> xml_text(std::string_view text, std::string_view name);
// The control URL of the preferred connection service of a device
// description fetched from `location`.
Result<Gateway, PortMapError> parse_description(std::string_view location, std::string_view body);

using SoapArgs = std::vector<std::pair<std::string, std::string>>;
std::string soap_envelope(std::string_view service_type, std::string_view action, const SoapArgs& args);
std::string m_search(std::string_view device_type);

// One SOAP action; the answer's body, or Refused with its errorCode.
Result<std::string, PortMapError> soap_call(const Gateway& g, std::string_view action, const SoapArgs& args);
Result<void, PortMapError> add_port_mapping(const Gateway& g, uint16_t external_port,
                                            const LocalEndpoint& local, uint32_t lease);

// Where M-SEARCH goes: the SSDP group, or a unicast responder in tests.
struct SsdpTarget {
  Ipv4 ip{239, 255, 255, 250};
  uint16_t port = 1900;
};
Result<Gateway, PortMapError> discover(const Ipv4& local, const SsdpTarget& target = {});
// The internal port first, then four random ports from 1,024 to 65,534; on
// error 725 the lease drops to 0; a ":2" service is also asked to choose a
// port itself after the first refusal.
Result<PortMapping, PortMapError> map_port(const Gateway& g, const LocalEndpoint& local,
                                           const RandomSource& random);

// The address of the interface that carries traffic to the outside.
std::optional<Ipv4> local_address();

// The mapping in force, shared by the thread, the node and the exit handling.
class PortMapStatus {
 public:
  std::optional<PortMapping> current() {
    return slot_.with_lock([](std::optional<PortMapping>& m) { return m; });
  }
  void set(std::optional<PortMapping> m) {
    slot_.with_lock([&](std::optional<PortMapping>& held) { held = std::move(m); });
  }
  std::optional<PortMapping> take() {
    return slot_.with_lock([](std::optional<PortMapping>& m) { return std::exchange(m, std::nullopt); });
  }

 private:
  Guarded<std::optional<PortMapping>> slot_{locks::kPortMapping};
};

// Takes the mapping out of the slot and, when there was one, deletes it at
// the gateway; the outcome is ignored. A second call sends nothing.
void unmap(PortMapStatus& status);

// What the thread needs of the node, and where it writes.
struct Hooks {
  std::function<bool()> stopping;
  std::function<void(uint16_t)> set_public_port;
  // Waits up to `seconds` in 250-ms steps; false once stopping is seen.
  std::function<bool(uint32_t seconds)> wait;
  std::ostream* out = nullptr;  // standard output when null
  std::ostream* err = nullptr;  // standard error when null
  SsdpTarget ssdp;
  RandomSource random = os_random;
};

// Seconds until the next renewal after a success.
uint32_t renewal_wait(uint32_t lease);
inline constexpr uint32_t kRetryWait = 600;

// The thread's body: map, renew, report changes and failures, until the
// node stops; then the mapping is deleted.
void run(Hooks hooks, const LocalEndpoint& local, PortMapStatus& status);
// The 250-ms waiting of `run` over a stop flag.
std::function<bool(uint32_t)> stepped_wait(std::function<bool()> stopping);

// The thread "portmap" and its status; the owner joins it after the node
// raised its stop flag.
struct Task {
  std::shared_ptr<PortMapStatus> status = std::make_shared<PortMapStatus>();
  std::thread thread;
  void join() {
    if (thread.joinable()) thread.join();
  }
};
Task start(Hooks hooks, const LocalEndpoint& local);

}  // namespace portmap
}  // namespace tallwick::node
