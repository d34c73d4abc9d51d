// IPv6 groups by /48 with real addresses: a child process in a network
// namespace of its own puts ULA addresses on its loopback, runs a node
// listening on IPv6 only and dials it from several /48s of one /32.
#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "components/node/peers/connections_testing.h"

namespace tallwick::net_test {
namespace {

using namespace node::testing;

bool write_file(const char* path, const char* text) {
  std::ofstream f(path);
  f << text;
  return static_cast<bool>(f.flush());
}

// Enters a user and network namespace of its own with lo up and the
// addresses on it; false when the system does not allow it.
bool private_loopback(const std::vector<std::string>& addrs) {
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
  if (!write_file("/proc/self/setgroups", "deny") || !write_file("/proc/self/uid_map", "0 0 1") ||
      !write_file("/proc/self/gid_map", "0 0 1"))
    return false;
  std::string cmd = "ip link set lo up";
  for (const std::string& a : addrs) cmd += " && ip -6 addr add " + a + "/128 dev lo nodad";
  return std::system(cmd.c_str()) == 0;
}

wire::SocketAddr v6(const char* text, uint16_t port = 0) {
  return wire::SocketAddr::parse("[" + std::string(text) + "]:" + std::to_string(port)).value();
}

// The child's checks; its exit code counts the failures (77: no namespace).
int child() {
  if (!private_loopback({"fd00:1:1::1", "fd00:2:1::1", "fd00:2:1::2", "fd00:2:1::3", "fd00:2:1::4",
                         "fd00:2:1::5", "fd00:2:2::1"}))
    return 77;
  int failures = 0;
  auto check = [&](bool ok, const char* what) {
    if (!ok) {
      std::fprintf(stderr, "failed: %s\n", what);
      ++failures;
    }
  };
  auto node = node::Node::create(node::chain::testing::memory_chain(), fixed_key(0x11)).value();
  auto net = node::Connections::create(node).value();
  auto at = net->listen_v6(v6("fd00:1:1::1"));
  if (!at) return 100;
  std::vector<RawPeer> pending;
  for (const char* from : {"fd00:2:1::1", "fd00:2:1::2", "fd00:2:1::3", "fd00:2:1::4"}) {
    pending.push_back(RawPeer::dial(*at, v6(from)));
    check(eventually([&] { return net->slot_counts().pending == pending.size(); }),
          "a pending handshake counted");
  }
  RawPeer fifth = RawPeer::dial(*at, v6("fd00:2:1::5"));
  check(fifth.closed(), "a fifth pending handshake of one /48 is refused");
  // Another /48 of the same /32 is another group here.
  RawPeer other = RawPeer::dial(*at, v6("fd00:2:2::1"));
  check(eventually([&] { return net->slot_counts().pending == 5; }), "another /48 is taken");
  for (RawPeer& p : pending) check(p.quiet(), "the first four wait");
  // It registers as a node peer over IPv6.
  TestNode view{node, net, *at};
  check(register_peer(view, other), "an IPv6 peer registers");
  check(net->ipv6_reachable(), "IPv6 is reachable once a peer came in over it");
  net->shutdown_and_join();
  return failures;
}

TEST(NetIpv6Groups, PendingHandshakesCountPerSlash48) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) ::_exit(child());
  int status = 0;
  // The child bounds its own waits; this one bounds the whole.
  for (int i = 0; i < 6000 && ::waitpid(pid, &status, WNOHANG) == 0; ++i) ::usleep(10'000);
  if (::waitpid(pid, &status, WNOHANG) == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    FAIL() << "the child did not end within 60 s";
  }
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no user and network namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "failures in the child (its stderr above)";
}

}  // namespace
}  // namespace tallwick::net_test
