// Port mapping against real gateways on a private network: each test runs
// its own binary again inside a fresh user and network namespace
// (`unshare -rn`), builds the network there and talks to Debian's
// miniupnpd, or to a scripted SSDP and SOAP responder for the odd cases.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "components/common/testing/loopback.h"
#include "components/node/services/port_map.h"

namespace tallwick::node {
namespace {

using namespace portmap;
using namespace std::chrono_literals;

constexpr const char* kInside = "TW_PORTMAP_NETNS";

bool inside() { return std::getenv(kInside) != nullptr; }

// Runs this one test again inside a new user and network namespace, for at
// most 90 seconds, and fails with its output when it fails there.
void run_inside(const std::string& test) {
  const auto dir = common::loopback::make_temp_dir("tw-portmap");
  ASSERT_FALSE(dir.empty());
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  ::setenv(kInside, "1", 1);
  common::loopback::Daemon child;
  const bool started =
      child.start({"/usr/bin/unshare", "-rn", self, "--gtest_filter=" + test}, dir / "out.log");
  ::unsetenv(kInside);
  ASSERT_TRUE(started);
  const auto deadline = std::chrono::steady_clock::now() + 90s;
  int status = -1;
  for (;;) {
    const pid_t pid = child.pid();
    if (::waitpid(pid, &status, WNOHANG) == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  std::ifstream in(dir / "out.log");
  const std::string out((std::istreambuf_iterator<char>(in)), {});
  std::filesystem::remove_all(dir);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

void sh(const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }

Ipv4 ip(const char* text) {
  Ipv4 out;
  EXPECT_EQ(::inet_pton(AF_INET, text, out.data()), 1);
  return out;
}

// The gateway's LAN side 10.77.0.1 and the node's 10.77.0.2 over one veth
// pair, the WAN side on another; multicast to 239/8 leaves by the node's
// side. Both ends live in this namespace, so packets from a local address
// must be accepted.
void build_network() {
  sh("ip link set lo up");
  sh("ip link add wan0 type veth peer name wan1 && ip link add lan0 type veth peer name lan1");
  sh("ip addr add 5.6.7.8/24 dev wan0 && ip addr add 10.77.0.1/24 dev lan0 && ip addr add 10.77.0.2/24 dev "
     "lan1");
  sh("for i in wan0 wan1 lan0 lan1; do ip link set $i up multicast on; done");
  sh("ip route add 239.0.0.0/8 dev lan1");
  sh("for f in all lan0 lan1; do echo 1 > /proc/sys/net/ipv4/conf/$f/accept_local; done");
  sh("for f in all default lan0 lan1; do echo 0 > /proc/sys/net/ipv4/conf/$f/rp_filter; done");
  // Debian's own set-up script for this table is broken; miniupnpd only
  // needs the table and its three chains.
  sh("nft add table inet filter && nft add chain inet filter miniupnpd && "
     "nft add chain inet filter prerouting_miniupnpd && nft add chain inet filter postrouting_miniupnpd");
}

class Miniupnpd {
 public:
  explicit Miniupnpd(const std::filesystem::path& dir) : dir_(dir) {
    std::ofstream(dir_ / "miniupnpd.conf") << "ext_ifname=wan0\n"
                                              "ext_ip=5.6.7.8\n"
                                              "listening_ip=lan0\n"
                                              "http_port=0\n"
                                              "enable_natpmp=no\n"
                                              "enable_upnp=yes\n"
                                              "secure_mode=no\n"
                                              "system_uptime=yes\n"
                                              "uuid=3d3cec3a-8cf0-11e0-98ee-001a6bd2d07b\n"
                                              "allow 1024-65535 10.77.0.0/24 1024-65535\n"
                                              "deny 0-65535 0.0.0.0/0 0-65535\n";
  }
  ~Miniupnpd() { stop(); }

  // Started and answering SSDP, within 10 s.
  bool start() {
    if (!daemon_.start({"/usr/sbin/miniupnpd", "-d", "-f", (dir_ / "miniupnpd.conf").string(), "-P",
                        (dir_ / "miniupnpd.pid").string()},
                       dir_ / ("miniupnpd-" + std::to_string(++runs_) + ".log")))
      return false;
    for (int i = 0; i < 10; ++i)
      if (discover(ip("10.77.0.2"))) return true;
    return false;
  }
  void stop() {
    if (daemon_.pid() > 0) ::kill(daemon_.pid(), SIGTERM);
    daemon_.finish(5s);
  }

 private:
  std::filesystem::path dir_;
  common::loopback::Daemon daemon_;
  int runs_ = 0;
};

// What the gateway holds for an external port.
Result<std::string, PortMapError> entry(const Gateway& g, uint16_t port) {
  return soap_call(
      g, "GetSpecificPortMappingEntry",
      {{"NewRemoteHost", ""}, {"NewExternalPort", std::to_string(port)}, {"NewProtocol", "TCP"}});
}

TEST(PortMapGateway, MapsRenewsReportsAndDeletesWithMiniupnpd) {
  if (!inside()) return run_inside("PortMapGateway.MapsRenewsReportsAndDeletesWithMiniupnpd");
  build_network();
  const auto dir = common::loopback::make_temp_dir("tw-miniupnpd");
  Miniupnpd gateway(dir);
  ASSERT_TRUE(gateway.start());

  std::ostringstream out, err;
  std::atomic<bool> stop{false};
  std::vector<uint16_t> public_ports;
  std::vector<uint32_t> waits;
  PortMapStatus status;
  std::optional<Gateway> seen;
  Hooks hooks;
  hooks.stopping = [&] { return stop.load(); };
  hooks.set_public_port = [&](uint16_t p) { public_ports.push_back(p); };
  hooks.out = &out;
  hooks.err = &err;
  // Each wait is one round of the thread; the test acts between rounds.
  hooks.wait = [&](uint32_t seconds) {
    waits.push_back(seconds);
    switch (waits.size()) {
      case 1: {  // mapped: the gateway forwards 29333 to the node for an hour
        auto m = status.current();
        EXPECT_TRUE(m);
        if (!m) break;
        seen = m->gateway;
        EXPECT_EQ(m->gateway.service_type, "urn:schemas-upnp-org:service:WANIPConnection:2");
        EXPECT_EQ(m->gateway.control_url.substr(0, 17), "http://10.77.0.1:");
        auto e = entry(m->gateway, 29333);
        EXPECT_TRUE(e) << e.error().text();
        if (e) {
          EXPECT_EQ(xml_text(*e, "NewInternalClient"), "10.77.0.2");
          EXPECT_EQ(xml_text(*e, "NewInternalPort"), "29333");
          EXPECT_EQ(xml_text(*e, "NewPortMappingDescription"), "Tallwick node");
        }
        break;
      }
      case 2:  // renewed, nothing printed; now the router goes away
        EXPECT_EQ(out.str(), "port mapping: the router forwards port 29333 to this node\n");
        gateway.stop();
        break;
      case 3:  // the failure is printed once
        EXPECT_FALSE(status.current());
        break;
      case 4:  // and not again; the router comes back
        EXPECT_TRUE(gateway.start());
        break;
      default:  // mapped again, on the new daemon's port
        if (auto m = status.current()) seen = m->gateway;
        stop = true;
        return false;
    }
    return true;
  };
  run(hooks, {ip("10.77.0.2"), 29333}, status);

  EXPECT_EQ(waits, (std::vector<uint32_t>{1800, 1800, 600, 600, 1800}));
  EXPECT_EQ(out.str(),
            "port mapping: the router forwards port 29333 to this node\n"
            "port mapping: the router forwards port 29333 to this node\n");
  EXPECT_EQ(err.str(), "port mapping: none (no UPnP router answered); this node dials out only\n");
  EXPECT_EQ(public_ports, (std::vector<uint16_t>{29333, 29333, 29333, 29333}));
  // Stopped: the mapping is gone from the slot and from the gateway.
  EXPECT_FALSE(status.current());
  ASSERT_TRUE(seen);
  auto e = entry(*seen, 29333);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), (PortMapError{PortMapError::Kind::Refused, "714"}));
  gateway.stop();
  std::filesystem::remove_all(dir);
}

// ---- A scripted gateway: SSDP on 10.78.0.1:1900, HTTP on port 49000 of
// every address, and a log of what it was asked ----

class ScriptedGateway {
 public:
  struct Request {
    std::string host, path, action, body;
  };

  ScriptedGateway() {
    udp_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    tcp_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(tcp_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in u{};
    u.sin_family = AF_INET;
    u.sin_port = htons(1900);
    ::inet_pton(AF_INET, "10.78.0.1", &u.sin_addr);
    sockaddr_in t{};
    t.sin_family = AF_INET;
    t.sin_port = htons(kHttpPort);
    ok_ = ::bind(udp_, reinterpret_cast<sockaddr*>(&u), sizeof u) == 0 &&
          ::bind(tcp_, reinterpret_cast<sockaddr*>(&t), sizeof t) == 0 && ::listen(tcp_, 16) == 0;
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedGateway() {
    done_ = true;
    thread_.join();
    ::close(udp_);
    ::close(tcp_);
  }
  bool ok() const { return ok_; }
  std::vector<Request> requests() {
    std::lock_guard g(mutex_);
    return requests_;
  }
  std::size_t searches() { return searches_.load(); }

  static constexpr uint16_t kHttpPort = 49000;

 private:
  static std::string description() {
    const std::string ip2 = "urn:schemas-upnp-org:service:WANIPConnection:2";
    return "<?xml version=\"1.0\"?><root><device><serviceList>"
           "<service><serviceType>urn:schemas-upnp-org:service:Layer3Forwarding:1</serviceType>"
           "<controlURL>/ctl/L3F</controlURL></service>"
           "<service><serviceType>" +
           ip2 + "</serviceType><controlURL>http://10.78.0.9:49000/elsewhere</controlURL></service>" +
           "<service>\n  <serviceType> " + ip2 +
           " </serviceType>\n  <u:controlURL>ctl/IP</u:controlURL>\n</service>" +
           "</serviceList></device></root>";
  }

  static std::string arg(const std::string& body, const char* name) {
    return xml_text(body, name).value_or("?");
  }

  // 725 for any lease but 0; the internal port is taken; AddAny gives 40001.
  static std::pair<int, std::string> answer(const Request& r) {
    auto fault = [](const char* code) {
      return std::make_pair(500, std::string("<s:Envelope><s:Body><s:Fault><detail><UPnPError><errorCode>") +
                                     code +
                                     "</errorCode></UPnPError></detail></s:Fault></s:Body></s:Envelope>");
    };
    if (r.path == "/desc.xml") return {200, description()};
    if (r.path != "/ctl/IP") return {404, ""};
    if (r.action == "AddPortMapping") {
      if (arg(r.body, "NewLeaseDuration") != "0") return fault("725");
      if (arg(r.body, "NewExternalPort") == "29333") return fault("718");
      return {200, "<ok/>"};
    }
    if (r.action == "AddAnyPortMapping") return {200, "<u:r><NewReservedPort>40001</NewReservedPort></u:r>"};
    if (r.action == "DeletePortMapping") return {200, "<ok/>"};
    return {500, ""};
  }

  void serve() {
    while (!done_) {
      pollfd fds[2] = {{udp_, POLLIN, 0}, {tcp_, POLLIN, 0}};
      if (::poll(fds, 2, 50) <= 0) continue;
      if (fds[0].revents & POLLIN) answer_search();
      if (fds[1].revents & POLLIN) answer_http();
    }
  }

  // The first answer names another host than its sender and must be passed
  // over; the second is the real one.
  void answer_search() {
    char buf[2048];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    if (::recvfrom(udp_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len) <= 0) return;
    if (++searches_ > 1) return;
    for (const char* host : {"10.78.0.9", "10.78.0.1"}) {
      const std::string a =
          std::string(
              "HTTP/1.1 200 OK\r\nST: urn:schemas-upnp-org:device:InternetGatewayDevice:2\r\n"
              "LOCATION: http://") +
          host + ":49000/desc.xml\r\n\r\n";
      ::sendto(udp_, a.data(), a.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  void answer_http() {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    const int c = ::accept(tcp_, nullptr, nullptr);
    if (c < 0) return;
    ::getsockname(c, reinterpret_cast<sockaddr*>(&local), &len);
    timeval tv{5, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string in;
    char buf[4096];
    std::size_t need = std::string::npos;
    while (need == std::string::npos || in.size() < need) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<std::size_t>(n));
      const auto head = in.find("\r\n\r\n");
      if (head != std::string::npos && need == std::string::npos) {
        const auto cl = in.find("Content-Length: ");
        need = head + 4 + (cl != std::string::npos && cl < head ? std::stoul(in.substr(cl + 16)) : 0);
      }
    }
    Request r;
    char host[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &local.sin_addr, host, sizeof host);
    r.host = host;
    const auto sp = in.find(' ');
    r.path = in.substr(sp + 1, in.find(' ', sp + 1) - sp - 1);
    if (auto at = in.find("#"); at != std::string::npos && in.find("SOAPAction") != std::string::npos)
      r.action = in.substr(at + 1, in.find('"', at) - at - 1);
    if (auto head = in.find("\r\n\r\n"); head != std::string::npos) r.body = in.substr(head + 4);
    const auto [code, body] = answer(r);
    {
      std::lock_guard g(mutex_);
      requests_.push_back(r);
    }
    const std::string reply =
        "HTTP/1.1 " + std::to_string(code) +
        " X\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\nConnection: close\r\n\r\n" + body;
    ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
    ::close(c);
  }

  int udp_ = -1, tcp_ = -1;
  bool ok_ = false;
  std::atomic<bool> done_{false};
  std::atomic<std::size_t> searches_{0};
  std::mutex mutex_;
  std::vector<Request> requests_;
  std::thread thread_;
};

TEST(PortMapGateway, OddGatewayFallsBackToPermanentAndAnyPort) {
  if (!inside()) return run_inside("PortMapGateway.OddGatewayFallsBackToPermanentAndAnyPort");
  sh("ip link set lo up && ip addr add 10.78.0.1/24 dev lo && ip addr add 10.78.0.2/24 dev lo && "
     "ip addr add 10.78.0.9/24 dev lo");
  ScriptedGateway gateway;
  ASSERT_TRUE(gateway.ok());

  std::ostringstream out, err;
  std::vector<uint16_t> public_ports;
  std::vector<uint32_t> waits;
  std::atomic<bool> stop{false};
  PortMapStatus status;
  Hooks hooks;
  hooks.stopping = [&] { return stop.load(); };
  hooks.set_public_port = [&](uint16_t p) { public_ports.push_back(p); };
  hooks.out = &out;
  hooks.err = &err;
  hooks.ssdp = {ip("10.78.0.1"), 1900};
  hooks.random = [](std::span<uint8_t> b) {
    std::fill(b.begin(), b.end(), 0x42);
    return true;
  };
  hooks.wait = [&](uint32_t seconds) {
    waits.push_back(seconds);
    if (waits.size() < 2) return true;
    stop = true;
    return false;
  };
  run(hooks, {ip("10.78.0.2"), 29333}, status);

  EXPECT_EQ(waits, (std::vector<uint32_t>{1800, 1800}));  // a permanent mapping is renewed every 30 minutes
  EXPECT_EQ(out.str(), "port mapping: the router forwards port 40001 to this node\n");
  EXPECT_EQ(err.str(), "");
  EXPECT_EQ(public_ports, (std::vector<uint16_t>{40001, 40001}));

  std::vector<std::string> asked;
  for (const auto& r : gateway.requests()) {
    EXPECT_EQ(r.host, "10.78.0.1") << "the answer naming another host was followed";
    std::string line = r.path + " " + r.action;
    if (r.action == "AddPortMapping" || r.action == "AddAnyPortMapping" || r.action == "DeletePortMapping")
      line += " " + xml_text(r.body, "NewExternalPort").value_or("?");
    if (r.action == "AddPortMapping" || r.action == "AddAnyPortMapping")
      line += " " + xml_text(r.body, "NewLeaseDuration").value_or("?");
    asked.push_back(line);
  }
  EXPECT_EQ(asked, (std::vector<std::string>{
                       "/desc.xml ",
                       "/ctl/IP AddPortMapping 29333 3600",  // refused with 725
                       "/ctl/IP AddPortMapping 29333 0",     // at once with lease 0: the port is taken
                       "/ctl/IP AddAnyPortMapping 29333 0",  // the router picks 40001
                       "/ctl/IP AddPortMapping 40001 0",     // the renewal
                       "/ctl/IP DeletePortMapping 40001",    // once, at stop
                   }));
  // The exit handling's second removal finds the slot empty and sends nothing.
  unmap(status);
  EXPECT_EQ(gateway.requests().size(), asked.size());
  EXPECT_EQ(gateway.searches(), 2u);  // both device types searched for
}

}  // namespace
}  // namespace tallwick::node
