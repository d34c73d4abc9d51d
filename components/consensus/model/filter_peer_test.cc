// Our Golomb-Rice coder against a real Litecoin node: litecoind builds
// BIP-158 basic filters for every block; fed the same items and key, our
// coder must give the same bytes, and our decoder must read litecoind's.
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "components/common/hash.h"
#include "components/common/testing/loopback.h"
#include "components/consensus/model/auxpow_testing.h"
#include "components/consensus/model/filter.h"

namespace tallwick::consensus {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace loopback = common::loopback;

// One limit for start-up, for shutdown and for the filter index to catch up. The failure messages
// spell out 60 s, so change them with it.
constexpr auto kWait = std::chrono::seconds(60);
const char* const kLitecoind = "/usr/bin/litecoind";

// EVP_EncodeBlock writes four characters for every three input bytes or part of three, then a NUL,
// and returns the length without the NUL. For 4 bytes the buffer is 4 * ((4 + 2) / 3) + 1 = 9, and
// the resize to 8 drops the NUL.
std::string base64(const std::string& s) {
  std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  out.resize(n);
  return out;
}

// One HTTP/1.0 POST to the node's RPC port; the answer's body, or nothing
// when the node cannot be reached.
std::optional<std::string> http_post(uint16_t port, const std::string& auth, const std::string& body) {
  return loopback::http_exchange(
      port, loopback::json_post_request("POST / HTTP/1.0", "Authorization: Basic " + auth + "\r\n", body));
}

// Gives the test a private regtest node in its own temporary directory. SetUp returns normally
// only once the node has answered an RPC call, so the test body can call it at once.
class LitecoindFilters : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(kLitecoind, X_OK) != 0) GTEST_SKIP() << "litecoind is not installed";
    dir_ = loopback::make_temp_dir("tw-ltc");
    ASSERT_FALSE(dir_.empty());
    rpc_port_ = loopback::free_port();
    const uint16_t p2p_port = loopback::free_port();
    ASSERT_NE(rpc_port_, 0);
    ASSERT_NE(p2p_port, 0);

    // The node is kept from looking for peers, so the chain holds only what the test mines. The
    // filter index is what getblockfilter reads, and the fallback fee lets the wallet pay on a
    // fresh chain that has no fee history to estimate from.
    std::vector<std::string> args = {kLitecoind,
                                     "-regtest",
                                     "-datadir=" + dir_.string(),
                                     "-server=1",
                                     "-listen=0",
                                     "-connect=0",
                                     "-dnsseed=0",
                                     "-discover=0",
                                     "-upnp=0",
                                     "-port=" + std::to_string(p2p_port),
                                     "-rpcbind=127.0.0.1",
                                     "-rpcallowip=127.0.0.1",
                                     "-rpcport=" + std::to_string(rpc_port_),
                                     "-blockfilterindex=1",
                                     "-fallbackfee=0.0002",
                                     "-printtoconsole=0"};
    const std::string log = (dir_ / "stdout.log").string();
    ASSERT_TRUE(node_.start(std::move(args), log)) << "cannot start litecoind";

    // The cookie appears once the RPC server is up; the node answers once
    // its warm-up is over.
    const fs::path cookie = dir_ / "regtest" / ".cookie";
    const auto deadline = Clock::now() + kWait;
    while (Clock::now() < deadline) {
      // An early exit is reported at once with the node's own output, instead of after the whole
      // wait.
      ASSERT_TRUE(running()) << "litecoind exited early: " << log_text();
      std::ifstream in(cookie);
      std::string c;
      // A cookie file that exists but is still empty counts as not ready, and the loop tries
      // again.
      if (in && std::getline(in, c) && !c.empty()) {
        auth_ = base64(c);
        // Quiet, because a refusal during warm-up is expected; it comes back as null and leads to
        // another round.
        auto r = call("getblockchaininfo", json::array(), true);
        if (r.is_object()) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    FAIL() << "litecoind did not come up within 60 s";
  }

  // GoogleTest runs this even when SetUp failed or skipped, so each step checks how far SetUp
  // came: without a cookie no stop call can be authorised, and without a directory there is
  // nothing to remove. The directory goes last because the node keeps its data and log there.
  void TearDown() override {
    if (running()) {
      if (!auth_.empty()) http_post(rpc_port_, auth_, R"({"id":0,"method":"stop","params":[]})");
      node_.finish(kWait);
    }
    if (!dir_.empty()) {
      std::error_code ec;
      fs::remove_all(dir_, ec);
    }
  }

  // Reaps the node if it has ended.
  bool running() { return node_.running(); }

  std::string log_text() {
    std::ifstream in(dir_ / "stdout.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // A JSON-RPC call; its result, or null when `quiet` and the node refused.
  json call(const std::string& method, json params = json::array(), bool quiet = false) {
    const json req = {{"jsonrpc", "1.0"}, {"id", 1}, {"method", method}, {"params", params}};
    auto body = http_post(rpc_port_, auth_, req.dump());
    if (!body) {
      if (!quiet) ADD_FAILURE() << method << ": no answer";
      return nullptr;
    }
    // With exceptions off, a body that is not JSON becomes a discarded value and is handled like
    // an RPC error. The caller then gets null, so a get<std::string>() on the result throws and
    // ends the test.
    json r = json::parse(*body, nullptr, false);
    if (r.is_discarded() || !r["error"].is_null()) {
      if (!quiet) ADD_FAILURE() << method << ": " << *body;
      return nullptr;
    }
    return r["result"];
  }

  // Needs miner_ set first, as every coinbase pays to it.
  void mine(int blocks) { call("generatetoaddress", json::array({blocks, miner_})); }

  fs::path dir_;
  loopback::Daemon node_;
  uint16_t rpc_port_ = 0;
  // The cookie line in base64, ready for the Authorization header; empty until the cookie has been
  // read.
  std::string auth_;
  std::string miner_;
};

// Turns a hash as RPC prints it into the byte order in which BIP-158 takes its key. Bad hex fails
// the test but still returns a zero hash.
Hash32 block_hash_bytes(const std::string& display_hex) {
  auto b = hex::decode_array<32>(display_hex);
  EXPECT_TRUE(b.has_value());
  Hash32 h = b.value_or(Hash32{});
  std::reverse(h.begin(), h.end());  // shown byte-reversed
  return h;
}

// BIP-158 puts the item count in this form ahead of the coded bits. encode_values leaves it out,
// since BlockFilter carries n separately.
Bytes compact_size(uint64_t n) {
  Bytes b;
  testing::put_compact(b, n);
  return b;
}

TEST_F(LitecoindFilters, BasicFiltersMatchOurCoder) {
  // The wallet must exist before an address can be asked for.
  ASSERT_TRUE(call("createwallet", json::array({"w"})).is_object());
  miner_ = call("getnewaddress").get<std::string>();
  std::vector<std::string> addrs;
  for (int i = 0; i < 4; ++i) addrs.push_back(call("getnewaddress").get<std::string>());
  addrs.push_back(call("getnewaddress", json::array({"", "legacy"})).get<std::string>());
  addrs.push_back(call("getnewaddress", json::array({"", "p2sh-segwit"})).get<std::string>());

  mine(101);  // the first coinbase matures
  call("sendtoaddress", json::array({addrs[0], 1.5}));
  call("sendmany", json::array({"", {{addrs[1], 0.3}, {addrs[2], 0.7}, {addrs[4], 0.25}}}));
  mine(1);
  call("sendtoaddress", json::array({addrs[3], 2.0}));
  call("sendmany", json::array({"", {{addrs[0], 0.1}, {addrs[5], 0.45}}}));
  call("sendtoaddress", json::array({addrs[0], 0.2}));  // pays a script already paid in this block
  mine(1);
  // More than one coinbase holds, so this spends several coins at once.
  call("sendtoaddress", json::array({addrs[2], 60.0}));
  mine(2);
  // 101 + 1 + 1 + 2 blocks were mined above; any other height means that a mining call went wrong.
  const int tip = call("getblockcount").get<int>();
  ASSERT_EQ(tip, 105);

  // The filter index is built in the background.
  const auto deadline = Clock::now() + kWait;
  // Both the synced flag and the height are required, because a filter can be fetched only for a
  // block the index has reached.
  for (;;) {
    json info = call("getindexinfo", json::array(), true);
    if (info.is_object() && info.contains("basic block filter index") &&
        info["basic block filter index"]["synced"] == true &&
        info["basic block filter index"]["best_block_height"] == tip)
      break;
    ASSERT_LT(Clock::now(), deadline) << "filter index did not catch up within 60 s";
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }

  // An input names only the outpoint it spends, so its script has to be found here. Walking from
  // genesis, and through each block in order, records an output before any input that spends it,
  // even within one block.
  std::map<std::pair<std::string, int>, Bytes> scripts;  // every output seen so far
  int spending_blocks = 0;
  for (int h = 0; h <= tip; ++h) {
    const std::string hash = call("getblockhash", json::array({h})).get<std::string>();
    const json block = call("getblock", json::array({hash, 2}));
    // A set, because the number of distinct items fixes the range: counting a repeated script
    // twice would change every value in the filter.
    std::set<Bytes> items;
    bool spends = false;
    for (const auto& tx : block["tx"]) {
      for (const auto& in : tx["vin"]) {
        if (in.contains("coinbase")) continue;
        auto it = scripts.find({in["txid"].get<std::string>(), in["vout"].get<int>()});
        ASSERT_NE(it, scripts.end()) << "unknown prevout in block " << h;
        // Only empty scripts are skipped here. An output that starts with 0x6a (OP_RETURN) cannot
        // be spent, so none appears as a prevout.
        if (!it->second.empty()) items.insert(it->second);
        spends = true;
      }
      for (const auto& out : tx["vout"]) {
        Bytes s = hex::decode(out["scriptPubKey"]["hex"].get<std::string>()).value();
        scripts[{tx["txid"].get<std::string>(), out["n"].get<int>()}] = s;
        if (!s.empty() && s[0] != 0x6a) items.insert(s);  // data carriers are left out
      }
    }
    spending_blocks += spends;

    const Hash32 id = block_hash_bytes(hash);
    // BIP-158 takes the key straight from the block's own hash, while filter_key derives it from a
    // tagged hash of the parent, so the words are built by hand. Going from byte 7 down leaves
    // byte 0 lowest, as little-endian order needs.
    filter::FilterKey key;
    for (int i = 7; i >= 0; --i) {
      key.k0 = (key.k0 << 8) | id[i];
      key.k1 = (key.k1 << 8) | id[8 + i];
    }
    const uint64_t f = filter::range(static_cast<uint32_t>(items.size()));
    std::vector<uint64_t> values;
    for (const auto& it : items) values.push_back(filter::hash_to_range(key, it, f));
    // The set is ordered by script bytes, not by hash. The encoder codes differences, and a
    // descending pair would wrap to a huge one.
    std::sort(values.begin(), values.end());

    const json theirs = call("getblockfilter", json::array({hash, "basic"}));
    const Bytes published = hex::decode(theirs["filter"].get<std::string>()).value();
    const Bytes prefix = compact_size(items.size());
    Bytes ours = prefix;
    const Bytes coded = filter::encode_values(values);
    ours.insert(ours.end(), coded.begin(), coded.end());
    EXPECT_EQ(hex::encode(ours), hex::encode(published)) << "block " << h;

    // Must hold before subspan, which may not start past the end.
    ASSERT_GE(published.size(), prefix.size());
    // Reads the node's bytes and not ours, so an encoder and a decoder that were wrong in the same
    // way could not hide each other.
    auto decoded = filter::decode_values(ByteView(published).subspan(prefix.size()),
                                         static_cast<uint32_t>(items.size()));
    ASSERT_TRUE(decoded.has_value()) << "block " << h;
    EXPECT_EQ(*decoded, values) << "block " << h;
  }
  // Blocks 102, 103 and 104 carry the payments made above. This guards against a run that compared
  // little more than coinbase-only blocks.
  EXPECT_GE(spending_blocks, 3);
}

}  // namespace
}  // namespace tallwick::consensus
