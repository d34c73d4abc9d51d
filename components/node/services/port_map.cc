/*
 * Looks for a UPnP router on the local network and keeps one TCP port forwarded to this node until
 * it is told to stop. start() runs run() on a thread. Each round first renews the mapping held in
 * PortMapStatus and, failing that, goes through discover() and map_port() again. A datagram
 * becomes a location in parse_ssdp_answer(), the description fetched from it becomes a Gateway in
 * parse_description(), and map_port() then sends SOAP actions to that Gateway's control URL. The
 * slot in PortMapStatus is what links run() to unmap(), which must come last, as it needs the
 * stored gateway and port.
 */
#include "components/node/services/port_map.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <iostream>
#include <mutex>
#include <set>
#include <system_error>

#include "components/common/utf8.h"

namespace tallwick::node {

std::string PortMapError::text() const {
  switch (kind) {
    case Kind::NoRouter:
      return "no UPnP router answered";
    case Kind::NoService:
      return "the router's description has no port-mapping service";
    case Kind::Refused:
      return "the router refused the mapping: " + detail;
    case Kind::Failed:
      return "talking to the router failed: " + detail;
  }
  // Reached only when kind holds a value outside the enumerators.
  return detail;
}

std::string PortMapError::report_line() const {
  return "port mapping: none (" + text() + "); this node dials out only";
}

namespace portmap {

namespace {

using Clock = std::chrono::steady_clock;

// Both limits count body bytes. http() cuts a longer body at the limit and still reports success,
// so the parsers may see a document that ends in the middle of a tag.
constexpr std::size_t kDescriptionLimit = 65'536;
constexpr std::size_t kSoapLimit = 16'384;
// Covers a whole transfer, connecting included.
constexpr long kHttpTimeoutMs = 5'000;

PortMapError failed(std::string detail) { return {PortMapError::Kind::Failed, std::move(detail)}; }

// The result is a view into the argument and lives no longer than its buffer.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Only `s` is lowered, so `prefix` must be given in lower case. The cast matters because
// std::tolower is undefined for negative char values.
bool iequals_prefix(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  return true;
}

// Digits only, and all of them must be used. "65536" overflows uint16_t, which from_chars reports,
// so it gives nullopt. "0" is accepted, so a caller that needs a usable port checks for it.
std::optional<uint16_t> decimal_port(std::string_view s) {
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  uint16_t v = 0;
  auto [p, err] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (err != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// One pass over the input, so an ampersand written here is not escaped again: "a<b" gives
// "a&lt;b". Quotes stay as they are, which suits element text but not attribute values.
std::string xml_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// ---- The HTTP client: libcurl, plain HTTP only, no proxy, no redirects ----

struct HttpAnswer {
  long status = 0;
  std::string body;
};

// Lends take_body the answer's string, which must outlive the transfer. `over` lets http() tell a
// body cut at the limit from a real write error.
struct Sink {
  std::string* body;
  std::size_t limit;
  bool over = false;
};

// libcurl may call this many times per body. With a limit of 16,384, 16,000 bytes held and 1,000
// arriving, room is 384: those are appended, `over` is set, and returning 0 instead of 1,000 makes
// libcurl stop with CURLE_WRITE_ERROR. A chunk that fills the room exactly is still accepted in
// full.
std::size_t take_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t len = size * n;
  const std::size_t room = sink->limit - std::min(sink->limit, sink->body->size());
  sink->body->append(data, std::min(len, room));
  if (len > room) {
    // The rest is not wanted; ending the transfer here is not a failure.
    sink->over = true;
    return 0;
  }
  return len;
}

// Sends a POST when `post` is given, otherwise a GET. An HTTP error status is not a failure here;
// it comes back in `status` for the caller to judge.
Result<HttpAnswer, PortMapError> http(const std::string& url, const std::string* post,
                                      const std::vector<std::string>& headers, std::size_t limit) {
  // Global initialisation must come before the first handle and must run once even if several
  // threads arrive together.
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return fail(failed("the HTTP client could not start"));
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  // libcurl keeps only the pointer to the header list, so the list has to live until
  // curl_easy_perform returns.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> owned(list, curl_slist_free_all);
  HttpAnswer answer;
  Sink sink{&answer.body, limit};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
  // The wildcard also overrides proxy settings from the environment; a request to a router on the
  // local network must go there directly.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  // A redirect could lead away from the address that the URL checks accepted, so a 3xx answer is
  // returned as it stands.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, kHttpTimeoutMs);
  // Keeps libcurl from using signals for timeouts, which would affect the whole multi-threaded
  // process.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, take_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  if (list) curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  if (post) {
    // The body is not copied, so `post` must stay alive through the transfer.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, post->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(post->size()));
  }
  const CURLcode rc = curl_easy_perform(c);
  // A write error caused by the size limit counts as success with a shortened body.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && sink.over)) return fail(failed(curl_easy_strerror(rc)));
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.status);
  return answer;
}

// Owns one descriptor. Creation can fail, so users check for fd() < 0 before anything else.
// Copying is deleted because two owners would close the same descriptor.
class UdpSocket {
 public:
  UdpSocket() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
  ~UdpSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// An Ipv4 already holds its bytes in network order and is copied as is; only the port needs
// converting.
sockaddr_in socket_address(const Ipv4& ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  std::memcpy(&a.sin_addr, ip.data(), 4);
  return a;
}

}  // namespace

bool is_private(const Ipv4& ip) {
  // The mask keeps the upper four bits of the second byte: 172.20.x.x gives 20 & 0xf0 = 16 and
  // matches, 172.32.x.x gives 32 and does not.
  return ip[0] == 10 || (ip[0] == 172 && (ip[1] & 0xf0) == 16) || (ip[0] == 192 && ip[1] == 168);
}

std::string dotted(const Ipv4& ip) {
  return std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." +
         std::to_string(ip[3]);
}

std::optional<HttpUrl> parse_http_url(std::string_view text) {
  constexpr std::string_view scheme = "http://";
  if (!text.starts_with(scheme)) return std::nullopt;
  std::string_view authority = text.substr(scheme.size());
  authority = authority.substr(0, authority.find('/'));
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  HttpUrl url;
  std::string_view host = authority;
  if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    auto port = decimal_port(authority.substr(colon + 1));
    if (!port) return std::nullopt;
    url.port = *port;
    host = authority.substr(0, colon);
  }
  const std::string host_text(host);
  if (::inet_pton(AF_INET, host_text.c_str(), url.ip.data()) != 1) return std::nullopt;
  url.base = "http://" + dotted(url.ip) + ":" + std::to_string(url.port);
  return url;
}

std::optional<std::string> parse_ssdp_answer(ByteView datagram, const Ipv4& sender) {
  // Twelve bytes hold "HTTP/1.1" and " 200", so the fixed-position checks below stay in range.
  if (datagram.size() < 12 || !common::utf8::valid(datagram)) return std::nullopt;
  const std::string_view text(reinterpret_cast<const char*>(datagram.data()), datagram.size());
  if (!(text.starts_with("HTTP/1.1") || text.starts_with("HTTP/1.0")) || text.substr(8, 4) != " 200")
    return std::nullopt;
  std::optional<std::string_view> value;
  // `<=` together with `start = end + 1` lets a last line without a newline be read and then ends
  // the loop. The first location header decides; later ones are not tried if its value is
  // unusable.
  for (std::size_t start = 0; start <= text.size() && !value;) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    start = end + 1;
    std::string_view rest = line;
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    if (!iequals_prefix(rest, "location")) continue;
    rest.remove_prefix(8);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    // The name was matched only as a prefix, so this drops longer header names such as
    // "Location-Id:".
    if (!rest.starts_with(':')) continue;
    value = trim(rest.substr(1));
  }
  if (!value) return std::nullopt;
  auto url = parse_http_url(*value);
  if (!url || url->ip != sender || !is_private(sender)) return std::nullopt;
  return std::string(*value);
}

// A tag scan, not an XML parser. For the name "controlURL", "<u:controlURL>ctl/IP</u:controlURL>"
// matches after its prefix is cut and gives "ctl/IP". The text runs to the next "</" of whatever
// element, so this suits leaf elements only. Entities are not decoded.
std::optional<std::string> xml_text(std::string_view text, std::string_view name) {
  for (std::size_t at = text.find('<'); at != std::string_view::npos; at = text.find('<', at + 1)) {
    const std::size_t close = text.find('>', at);
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view tag = text.substr(at + 1, close - at - 1);
    if (tag.starts_with('/')) continue;
    // Cuts off attributes, leaving the bare name to compare.
    tag = tag.substr(0, tag.find_first_of(" \t\r\n"));
    while (tag.ends_with('/')) tag.remove_suffix(1);
    const auto colon = tag.find(':');
    if (tag != name && (colon == std::string_view::npos || tag.substr(colon + 1) != name)) continue;
    std::string_view after = text.substr(close + 1);
    return std::string(trim(after.substr(0, after.find("</"))));
  }
  return std::nullopt;
}

Result<Gateway, PortMapError> parse_description(std::string_view location, std::string_view body) {
  const auto url = parse_http_url(location);
  if (!url) return fail(PortMapError{PortMapError::Kind::NoService, {}});
  // The types form the outer loop, so their order in kServiceTypes outranks the order of services
  // in the document.
  for (std::string_view wanted : kServiceTypes) {
    for (std::size_t at = body.find("<service>"); at != std::string_view::npos;) {
      const std::size_t end = body.find("</service>", at);
      if (end == std::string_view::npos) break;
      const std::string_view block = body.substr(at, end - at);
      // Advanced before the checks, so each `continue` below moves on to the next service block
      // instead of reading this one again.
      at = body.find("<service>", end);
      const auto type = xml_text(block, "serviceType");
      const auto control = xml_text(block, "controlURL");
      if (!type || *type != wanted || !control) continue;
      std::string control_url;
      if (control->starts_with("http://")) {
        const auto other = parse_http_url(*control);
        // An absolute control URL must stay on the host that served the description; otherwise the
        // search goes on.
        if (!other || other->ip != url->ip) continue;
        control_url = *control;
      } else if (control->starts_with('/')) {
        control_url = url->base + *control;
      } else {
        control_url = url->base + "/" + *control;
      }
      // Stores the matched constant rather than the router's text; soap_call() later puts it
      // unescaped into headers and XML.
      return Gateway{control_url, std::string(wanted)};
    }
  }
  return fail(PortMapError{PortMapError::Kind::NoService, {}});
}

// Arguments are written in the given order. Only their values are escaped, so names, action and
// service type must already be fit for XML.
std::string soap_envelope(std::string_view service_type, std::string_view action, const SoapArgs& args) {
  std::string inner;
  for (const auto& [name, value] : args) inner += "<" + name + ">" + xml_escape(value) + "</" + name + ">";
  const std::string act(action), type(service_type);
  return "<?xml version=\"1.0\"?>\r\n"
         "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:" +
         act + " xmlns:u=\"" + type + "\">" + inner + "</u:" + act + "></s:Body></s:Envelope>";
}

// MX lets devices delay their answers by up to 2 seconds, which is why discover() listens for
// longer, 3 seconds.
std::string m_search(std::string_view device_type) {
  return "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 2\r\nST: " +
         std::string(device_type) + "\r\n\r\n";
}

Result<std::string, PortMapError> soap_call(const Gateway& g, std::string_view action, const SoapArgs& args) {
  const std::string body = soap_envelope(g.service_type, action, args);
  // The empty "Expect:" removes the header with which libcurl may ask for a 100-continue before
  // sending a body.
  const std::vector<std::string> headers = {
      "Content-Type: text/xml; charset=\"utf-8\"",
      "SOAPAction: \"" + g.service_type + "#" + std::string(action) + "\"",
      "Expect:",
  };
  HttpAnswer answer = TW_TRY(http(g.control_url, &body, headers, kSoapLimit));
  // The error code stays text, such as "718", and map_port() compares it as text. An answer
  // without a code gives "unknown".
  if (answer.status >= 400) {
    auto code = xml_text(answer.body, "errorCode");
    return fail(PortMapError{PortMapError::Kind::Refused, code && !code->empty() ? *code : "unknown"});
  }
  return std::move(answer.body);
}

namespace {
// Shared by AddPortMapping and AddAnyPortMapping. unmap() names a mapping by remote host, external
// port and protocol, so those values must stay the same in both places.
SoapArgs mapping_args(uint16_t external_port, const LocalEndpoint& local, uint32_t lease) {
  return {{"NewRemoteHost", ""},
          {"NewExternalPort", std::to_string(external_port)},
          {"NewProtocol", "TCP"},
          {"NewInternalPort", std::to_string(local.port)},
          {"NewInternalClient", dotted(local.ip)},
          {"NewEnabled", "1"},
          {"NewPortMappingDescription", std::string(kDescription)},
          {"NewLeaseDuration", std::to_string(lease)}};
}
}  // namespace

// Also serves as the renewal: run() repeats it with the port and lease already held.
Result<void, PortMapError> add_port_mapping(const Gateway& g, uint16_t external_port,
                                            const LocalEndpoint& local, uint32_t lease) {
  auto r = soap_call(g, "AddPortMapping", mapping_args(external_port, local, lease));
  if (!r) return fail(std::move(r).error());
  return {};
}

// Returns the first gateway whose description offers a known service. Unusable answers are passed
// over, so the caller sees NoRouter or a socket failure, not NoService.
Result<Gateway, PortMapError> discover(const Ipv4& local, const SsdpTarget& target) {
  UdpSocket sock;
  if (sock.fd() < 0) return fail(failed(std::strerror(errno)));
  // Binding to the node's own address with port 0 sends the search from that address and lets the
  // system choose a port for the replies.
  const sockaddr_in bind_to = socket_address(local, 0);
  if (::bind(sock.fd(), reinterpret_cast<const sockaddr*>(&bind_to), sizeof bind_to) != 0)
    return fail(failed(std::strerror(errno)));
  // The short receive timeout brings the loop back to its deadline check when nothing arrives.
  timeval tv{0, 300'000};
  if (::setsockopt(sock.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0)
    return fail(failed(std::strerror(errno)));
  const sockaddr_in to = socket_address(target.ip, target.port);
  for (std::string_view type : kDeviceTypes) {
    const std::string msg = m_search(type);
    (void)::sendto(sock.fd(), msg.data(), msg.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  const auto until = Clock::now() + std::chrono::seconds(3);
  std::set<std::string> seen;
  // The count bounds a burst of datagrams, the clock bounds silence. The clock is read only
  // between rounds, so a fetch begun just before the deadline can run past it by its own timeout.
  for (int attempt = 0; attempt < 32 && Clock::now() < until; ++attempt) {
    uint8_t buf[2048];
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    const ssize_t n =
        ::recvfrom(sock.fd(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n <= 0) continue;
    Ipv4 sender;
    std::memcpy(sender.data(), &from.sin_addr, 4);
    auto location = parse_ssdp_answer(ByteView(buf, static_cast<std::size_t>(n)), sender);
    // A router may answer both searches with the same location; it is fetched once, even if that
    // fetch failed.
    if (!location || !seen.insert(*location).second) continue;
    auto answer = http(*location, nullptr, {}, kDescriptionLimit);
    if (!answer) continue;
    if (auto g = parse_description(*location, answer->body)) return std::move(*g);
  }
  return fail(PortMapError{PortMapError::Kind::NoRouter, {}});
}

// Tries the ports in order and returns at the first success. The returned mapping carries the
// gateway, so renewing and deleting need no new search.
Result<PortMapping, PortMapError> map_port(const Gateway& g, const LocalEndpoint& local,
                                           const RandomSource& random) {
  std::vector<uint16_t> candidates = {local.port};
  // Without a random seed only the internal port is asked for.
  if (auto seed = random_u64(random)) {
    // The xorshift steps below would stay at zero forever from a zero state, so one bit is forced
    // on.
    uint64_t x = *seed | 1;
    for (int i = 0; i < 4; ++i) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      // The remainder is at most 64,510, so the sum is at most 65,534 and fits the cast.
      candidates.push_back(static_cast<uint16_t>(1024 + x % 64'511));
    }
  }
  // Kept across candidates: once it has dropped to 0, later ports are asked for with 0 straight
  // away.
  uint32_t lease = kFirstLease;
  PortMapError last;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const uint16_t port = candidates[i];
    auto r = add_port_mapping(g, port, local, lease);
    if (r) return PortMapping{g, port, local, lease};
    last = r.error();
    // The lease check allows this retry only once. It repeats the same port, since 725 was about
    // the lease and not the port.
    if (last.kind == PortMapError::Kind::Refused && last.detail == "725" && lease != 0) {
      // The router only takes permanent mappings.
      lease = 0;
      auto again = add_port_mapping(g, port, local, lease);
      if (again) return PortMapping{g, port, local, lease};
      last = again.error();
    }
    // Asked once, after the internal port was refused, with whatever lease is now in use. Example:
    // 29333 with 3600 gives 725, 29333 with 0 gives 718, then the router itself picks 40001.
    if (i == 0 && g.service_type.ends_with(":2")) {
      auto any = soap_call(g, "AddAnyPortMapping", mapping_args(local.port, local, lease));
      if (any) {
        auto reserved = xml_text(*any, "NewReservedPort");
        auto p = reserved ? decimal_port(*reserved) : std::nullopt;
        // Without a usable port number in the answer, the random candidates are tried next.
        if (p && *p != 0) return PortMapping{g, *p, local, lease};
      }
    }
  }
  // The error of the last AddPortMapping; a failed AddAnyPortMapping is not recorded here.
  return fail(last);
}

// Connecting a UDP socket sends nothing. It makes the kernel pick a route and with it a source
// address, which getsockname then reads. The target lies in a range reserved for documentation and
// need not be reachable.
std::optional<Ipv4> local_address() {
  UdpSocket sock;
  if (sock.fd() < 0) return std::nullopt;
  const sockaddr_in any = socket_address({0, 0, 0, 0}, 0);
  if (::bind(sock.fd(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) return std::nullopt;
  const sockaddr_in outside = socket_address({198, 51, 100, 1}, 9);
  if (::connect(sock.fd(), reinterpret_cast<const sockaddr*>(&outside), sizeof outside) != 0)
    return std::nullopt;
  sockaddr_in self{};
  socklen_t len = sizeof self;
  if (::getsockname(sock.fd(), reinterpret_cast<sockaddr*>(&self), &len) != 0) return std::nullopt;
  Ipv4 ip;
  std::memcpy(ip.data(), &self.sin_addr, 4);
  return ip;
}

void unmap(PortMapStatus& status) {
  // take() empties the slot in one locked step, so two threads stopping at once cannot both send
  // the deletion.
  auto m = status.take();
  if (!m) return;
  (void)soap_call(
      m->gateway, "DeletePortMapping",
      {{"NewRemoteHost", ""}, {"NewExternalPort", std::to_string(m->external_port)}, {"NewProtocol", "TCP"}});
}

// 3600 gives 1800, and a permanent mapping is refreshed just as often. Half of 121 is 60, so the
// one-minute floor joins the halving without a jump: 122 gives 61.
uint32_t renewal_wait(uint32_t lease) {
  if (lease == 0) return 1800;
  if (lease < 122) return 60;
  return lease / 2;
}

std::function<bool(uint32_t)> stepped_wait(std::function<bool()> stopping) {
  return [stopping = std::move(stopping)](uint32_t seconds) {
    // Four steps make a second, so 600 seconds are 2,400 steps. The 64-bit product cannot overflow
    // for any uint32_t. A stop is noticed after at most about one step.
    for (uint64_t step = 0; step < uint64_t{seconds} * 4; ++step) {
      if (stopping()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return !stopping();
  };
}

// `stopping` and `set_public_port` must be filled in, as they are called without a check; `wait`
// and the streams have defaults.
void run(Hooks hooks, const LocalEndpoint& local, PortMapStatus& status) {
  std::ostream& out = hooks.out ? *hooks.out : std::cout;
  std::ostream& err = hooks.err ? *hooks.err : std::cerr;
  if (!hooks.wait) hooks.wait = stepped_wait(hooks.stopping);
  // True during a run of failed rounds, so only the first of them is printed; a success resets it.
  bool failing = false;
  while (!hooks.stopping()) {
    const std::optional<PortMapping> held = status.current();
    // Starts as a failure, so a round with no mapping held goes straight to discovery.
    Result<PortMapping, PortMapError> mapped = fail(PortMapError{});
    if (held) {
      auto renewed = add_port_mapping(held->gateway, held->external_port, local, held->lease);
      if (renewed) mapped = PortMapping{held->gateway, held->external_port, local, held->lease};
    }
    // A failed renewal leads to a new search in the same round, which finds a router that came
    // back under another control URL.
    if (!mapped) {
      auto gateway = discover(local.ip, hooks.ssdp);
      mapped = gateway ? map_port(*gateway, local, hooks.random)
                       : Result<PortMapping, PortMapError>(fail(gateway.error()));
    }
    uint32_t wait_for;
    if (mapped) {
      // The comparison covers gateway and lease too, so a new control URL is announced even when
      // the external port is unchanged.
      if (!held || *held != *mapped)
        out << "port mapping: the router forwards port " << mapped->external_port << " to this node\n"
            << std::flush;
      status.set(*mapped);
      hooks.set_public_port(mapped->external_port);
      failing = false;
      wait_for = renewal_wait(mapped->lease);
    } else {
      if (!failing) err << mapped.error().report_line() << "\n" << std::flush;
      failing = true;
      // Runs once per lost mapping, since the slot is empty from then on. The node goes back to
      // its own listening port; if there never was a mapping, it is not told anything.
      if (held) {
        status.set(std::nullopt);
        hooks.set_public_port(local.port);
      }
      wait_for = kRetryWait;
    }
    if (!hooks.wait(wait_for)) break;
  }
  // Both ways out of the loop lead here, so a mapping still held is removed on every normal stop.
  unmap(status);
}

// The caller must join the returned Task, because destroying a joinable std::thread ends the
// process. Whatever the hooks refer to, streams included, has to outlive the thread.
Task start(Hooks hooks, const LocalEndpoint& local) {
  Task task;
  // Read before the hooks are moved into the thread, because the handler below still needs it.
  std::ostream& err = hooks.err ? *hooks.err : std::cerr;
  try {
    // The copied shared_ptr keeps the status slot alive for as long as either the thread or the
    // Task needs it. `mutable` allows the hooks to be moved on into run().
    task.thread = std::thread([hooks = std::move(hooks), local, status = task.status]() mutable {
      pthread_setname_np(pthread_self(), "portmap");
      run(std::move(hooks), local, *status);
    });
  } catch (const std::system_error&) {
    err << "port mapping: couldn't start its thread\n" << std::flush;
  }
  return task;
}

}  // namespace portmap
}  // namespace tallwick::node
