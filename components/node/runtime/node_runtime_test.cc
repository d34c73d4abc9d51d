// The program's node start: TALLWICK_CONNECT's pieces, where the listener
// binds and which addresses are mapped, and a start and stop over a real
// data folder on regtest.
#include "components/node/runtime/node_runtime.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

namespace tallwick::node::runtime {
namespace {

namespace stdfs = std::filesystem;
using wire::SocketAddr;

// Pieces are split at commas. A piece that is empty after trimming lands in neither list, and the
// rest keep their input order inside `addresses` or `bad`.
TEST(ConnectList, PiecesAreTrimmedEmptyOnesSkippedAndBadOnesNamed) {
  struct Case {
    std::string text;
    std::vector<std::string> addresses;
    std::vector<std::string> bad;
  };
  // The last case shows three ways to be bad: no port at all, a port above 65535, and a host name
  // where a numeric address is needed.
  const std::vector<Case> cases = {
      {"", {}, {}},
      {" , ,\t", {}, {}},
      {" 127.0.0.1:39333 ,, nonsense", {"127.0.0.1:39333"}, {"nonsense"}},
      {"[::1]:39333,10.0.0.2:1", {"[::1]:39333", "10.0.0.2:1"}, {}},
      // No-break and ideographic spaces are white space too.
      {"\u00a0192.0.2.7:29333\u3000", {"192.0.2.7:29333"}, {}},
      {"127.0.0.1, 127.0.0.1:70000, host:39333", {}, {"127.0.0.1", "127.0.0.1:70000", "host:39333"}},
  };
  for (const Case& c : cases) {
    const ConnectList got = parse_connect_list(c.text);
    std::vector<std::string> texts;
    // Comparing through to_string also pins the printed form, brackets round an IPv6 address
    // included.
    for (const SocketAddr& a : got.addresses) texts.push_back(a.to_string());
    EXPECT_EQ(texts, c.addresses) << c.text;
    EXPECT_EQ(got.bad, c.bad) << c.text;
  }
}

TEST(ListenAddress, RegtestAndRefusedPeersStayOnLoopbackAndOnlyPrivateAddressesAreMapped) {
  using common::Network;
  struct Case {
    Network network;
    bool accept;
    std::string want;
  };
  const std::vector<Case> cases = {
      {Network::Mainnet, true, "0.0.0.0:19333"},    {Network::Testnet, true, "0.0.0.0:19333"},
      {Network::Regtest, true, "127.0.0.1:19333"},  {Network::Mainnet, false, "127.0.0.1:19333"},
      {Network::Regtest, false, "127.0.0.1:19333"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(listen_address(c.network, c.accept, 19333).to_string(), c.want) << int(c.network) << c.accept;

  struct Mapped {
    std::string addr;
    bool want;
  };
  const std::vector<Mapped> mapped = {
      {"10.1.2.3:1", true},    {"172.16.0.1:1", true},   {"172.31.255.254:1", true}, {"172.32.0.1:1", false},
      {"172.15.0.1:1", false}, {"192.168.1.20:1", true}, {"192.169.1.20:1", false},  {"127.0.0.1:1", false},
      {"8.8.8.8:1", false},    {"[fd00::1]:1", false},
  };
  // The parse result is dereferenced unchecked, so each address in the table must be well formed.
  for (const Mapped& m : mapped) EXPECT_EQ(mappable(*SocketAddr::parse(m.addr)), m.want) << m.addr;
}

class NodeStart : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/tw-node-start-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // The error_code overload reports a failed removal instead of throwing out of the teardown.
    std::error_code ec;
    stdfs::remove_all(dir_, ec);
  }
  stdfs::path dir_;
};

TEST_F(NodeStart, OnRegtestTheNodeListensOnLoopbackRunsItsThreadsAndSavesItsBookWhenStopped) {
  std::ostringstream err;
  StartOptions options;  // accepting peers, UPnP on
  options.version = "0.0.0-test";
  // A closed port: the link is tried and refused, the start goes on.
  options.connect = " 127.0.0.1:1 , bogus";
  auto started = start_node(dir_, common::Network::Regtest, options, err);
  ASSERT_TRUE(started) << started.error();
  RunningNode& n = **started;
  // Copied before stop(), so the checks below see just what the start itself printed.
  const std::string lines = err.str();
  EXPECT_NE(lines.find("TALLWICK_CONNECT: `bogus` is not an address like 127.0.0.1:39333\n"),
            std::string::npos)
      << lines;
  EXPECT_NE(lines.find("could not connect to 127.0.0.1:1: "), std::string::npos) << lines;
  // The regtest port may be taken by another program on this machine; then
  // the refusal names the loopback address, never every address.
  if (n.listening()) {
    EXPECT_EQ(n.listening()->to_string(), "127.0.0.1:39333");
  } else {
    EXPECT_NE(lines.find("not accepting peers on 127.0.0.1:39333: "), std::string::npos) << lines;
  }
  EXPECT_EQ(lines.find("IPv6"), std::string::npos) << lines;
  // The options leave port mapping on, yet a loopback listener gives a router nothing to map.
  EXPECT_FALSE(n.mapping_ports());
  EXPECT_TRUE(n.maintaining());
  EXPECT_TRUE(n.discovering());
  n.stop();
  // A second stop must be harmless. The files are looked at after it, because the peer book is
  // saved on stopping.
  n.stop();
  EXPECT_TRUE(stdfs::exists(dir_ / "peers.dat"));
  EXPECT_EQ(stdfs::file_size(dir_ / "node_key"), 32u);
  EXPECT_TRUE(stdfs::is_directory(dir_ / "chain"));
}

TEST_F(NodeStart, ANodeKeyOthersCanReadEndsTheStartWithItsText) {
  const stdfs::path key = dir_ / "node_key";
  const int fd = ::open(key.c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  // 32 bytes is the length a real key file has, which leaves the file's mode as the thing to
  // refuse.
  const std::string bytes(32, '\x07');
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), 32);
  ::close(fd);
  // open() filters its mode through the umask: under 077 the file would come out as 0600 and the
  // start would have nothing to object to. chmod sets 0644 whatever the umask is.
  ASSERT_EQ(::chmod(key.c_str(), 0644), 0);
  std::ostringstream err;
  auto started = start_node(dir_, common::Network::Regtest, {}, err);
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().find(key.string()), std::string::npos) << started.error();
}

}  // namespace
}  // namespace tallwick::node::runtime
