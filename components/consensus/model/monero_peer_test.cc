// Our Monero merged-mining code against a real monerod in regtest: the
// hashing blobs we build from its blocks must be the ones it hashes (its
// template's blob, and the blob behind every block id), blocks whose miner
// transaction carries our merge-mining tag must be accepted, and our RandomX
// hash of a blob under the block's seed must be what its calc_pow reports
// (calc_pow hashes the bytes it is given, so it is given the hashing blob).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "components/common/hash.h"
#include "components/common/testing/loopback.h"
#include "components/consensus/model/block.h"
#include "components/consensus/model/monero.h"
#include "components/consensus/model/monero_testing.h"
#include "components/pow-algos/randomx.h"

namespace tallwick::consensus {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace loopback = common::loopback;
using namespace testing;

constexpr auto kWait = std::chrono::seconds(60);
const char* const kAddress = kMonerodAddress;

// One HTTP POST to the daemon's RPC port; the body of the answer, or
// nothing when the daemon cannot be reached.
std::optional<std::string> http_post(uint16_t port, const std::string& path, const std::string& body) {
  return loopback::http_exchange(
      port, loopback::json_post_request("POST " + path + " HTTP/1.1", "Connection: close\r\n", body));
}

Bytes hexb(const std::string& s) { return hex::decode(s).value(); }

// Gives each test its own monerod, with a fresh data directory and ports, so chain heights don't
// carry over between tests. The RandomX machine is kept in the fixture too.
class MonerodMergedMining : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping here also skips the test body, but TearDown still runs, which is why it checks the
    // pid and the directory first.
    if (::access(kMonerod, X_OK) != 0) GTEST_SKIP() << "monerod is not installed";
    dir_ = loopback::make_temp_dir("tw-xmr");
    ASSERT_FALSE(dir_.empty());
    rpc_port_ = loopback::free_port();
    const uint16_t p2p_port = loopback::free_port(), zmq_port = loopback::free_port();
    ASSERT_NE(rpc_port_, 0);
    ASSERT_NE(p2p_port, 0);
    ASSERT_NE(zmq_port, 0);
    std::vector<std::string> args = monerod_regtest_args(dir_, rpc_port_, p2p_port, zmq_port);
    ASSERT_TRUE(node_.start(std::move(args), dir_ / "stdout.log")) << "cannot start monerod";

    const auto deadline = Clock::now() + kWait;
    for (;;) {
      // Checked on each pass, so a daemon that dies at startup fails the test at once instead of
      // using up the whole wait.
      ASSERT_TRUE(node_.running()) << "monerod exited early";
      auto info = try_rpc("get_info", json::object());
      // An open port isn't enough: the tests need a daemon that reports itself ready.
      if (info && info->contains("result") && (*info)["result"].value("status", "") == "OK") break;
      ASSERT_LT(Clock::now(), deadline) << "monerod did not answer in time";
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }

  void TearDown() override {
    if (node_.pid() > 0) {
      http_post(rpc_port_, "/stop_daemon", "{}");
      // The daemon must be gone before its directory is removed, or it could still be writing
      // there. The error code keeps a failed removal from throwing.
      node_.finish(std::chrono::seconds(30));
    }
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  // Gives nothing both when the daemon can't be reached and when the body isn't JSON. A JSON-RPC
  // error still comes back as a value, so callers must look for "result".
  std::optional<json> try_rpc(const std::string& method, const json& params) {
    json req = {{"jsonrpc", "2.0"}, {"id", "0"}, {"method", method}, {"params", params}};
    auto body = http_post(rpc_port_, "/json_rpc", req.dump());
    if (!body) return std::nullopt;
    json j = json::parse(*body, nullptr, false);
    if (j.is_discarded()) return std::nullopt;
    return j;
  }

  // The result of a call that must succeed.
  json rpc(const std::string& method, const json& params) {
    auto j = try_rpc(method, params);
    // EXPECT rather than ASSERT, because ASSERT can't be used in a function that returns a value.
    // The empty object lets the caller's own status check fail.
    EXPECT_TRUE(j.has_value()) << method;
    if (!j) return json::object();
    EXPECT_TRUE(j->contains("result")) << method << ": " << j->dump();
    return j->value("result", json::object());
  }

  // RandomX through the mining engine's light machine, one per seed.
  Hash32 randomx(const std::string& seed_hex, ByteView blob) {
    // Setting up a RandomX machine is costly, so it is rebuilt just when the seed changes. The
    // seed is recorded last, so a failed build isn't taken for a ready one.
    if (seed_hex != vm_seed_) {
      Bytes seed = hexb(seed_hex);
      auto vm = pow_algos::RandomxLightVm::with_default_flags(seed);
      EXPECT_TRUE(vm.has_value());
      if (!vm) return {};
      vm_.emplace(std::move(*vm));
      vm_seed_ = seed_hex;
    }
    return vm_->hash(blob);
  }

  fs::path dir_;
  uint16_t rpc_port_ = 0;
  loopback::Daemon node_;
  std::optional<pow_algos::RandomxLightVm> vm_;
  std::string vm_seed_;
};

// A block blob split into its header, miner transaction and the rest.
struct BlockParts {
  Bytes header;
  Bytes miner_tx;
  monero_mm::MinerTxLayout layout;
  Bytes rest;  // the other transactions' hashes with their count
};

BlockParts split(const Bytes& blob) {
  BlockParts p;
  std::size_t h = monero_header_size(blob);
  EXPECT_GT(h, 0u);
  ByteView after = ByteView(blob).subspan(h);
  // The header is followed directly by the miner transaction, and the parser's size tells where
  // that ends and the rest begins.
  auto layout = monero_mm::parse_miner_tx(after);
  EXPECT_TRUE(layout.has_value()) << (layout ? "" : layout.error());
  if (!layout) return p;
  p.header.assign(blob.begin(), blob.begin() + static_cast<std::ptrdiff_t>(h));
  p.miner_tx.assign(after.begin(), after.begin() + static_cast<std::ptrdiff_t>(layout->size));
  p.layout = *layout;
  p.rest.assign(after.begin() + static_cast<std::ptrdiff_t>(layout->size), after.end());
  return p;
}

Bytes hashing_blob_of(const BlockParts& p) {
  Hash32 mh = monero_mm::miner_tx_hash(p.miner_tx, p.layout.prefix_end);
  // With a count of 1 the branch is empty and the root is the miner transaction's hash itself.
  // This fits blocks with no other transactions, so the tests first check that the rest is a lone
  // 00.
  auto root = monero_mm::tx_tree_root(mh, {}, 1);
  EXPECT_TRUE(root.has_value());
  return monero_mm::pow_blob(p.header, root ? *root : Hash32{}, 1);
}

// Compares in two directions: mined blocks through their ids, which hash the blob, and templates
// through the blob the daemon itself hands out.
TEST_F(MonerodMergedMining, OurHashingBlobsAreTheDaemons) {
  json gen = rpc("generateblocks", {{"amount_of_blocks", 4}, {"wallet_address", kAddress}});
  ASSERT_EQ(gen.value("status", ""), "OK");
  // Starts at 1 because height 0 is the genesis block, which generateblocks didn't make.
  for (uint64_t height = 1; height <= 4; ++height) {
    json b = rpc("get_block", {{"height", height}});
    BlockParts parts = split(hexb(b["blob"]));
    ASSERT_EQ(hex::encode(parts.rest), "00") << "a block with more than its miner transaction";
    Bytes blob = hashing_blob_of(parts);
    EXPECT_EQ(hex::encode(monero_block_id(blob)), b["block_header"]["hash"].get<std::string>()) << height;
    EXPECT_EQ(hex::encode(monero_mm::miner_tx_hash(parts.miner_tx, parts.layout.prefix_end)),
              b["miner_tx_hash"].get<std::string>());
  }
  // The block mined at the end of a round moves the chain on, so the second template is for a new
  // height.
  for (int round = 0; round < 2; ++round) {
    json t = rpc("get_block_template", {{"wallet_address", kAddress}, {"reserve_size", 8}});
    Bytes tpl = hexb(t["blocktemplate_blob"]);
    BlockParts parts = split(tpl);
    Bytes blob = hashing_blob_of(parts);
    EXPECT_EQ(hex::encode(blob), t["blockhashing_blob"].get<std::string>());
    // The blob's first byte is the major version, whose varint takes one byte while it is below
    // 128.
    json pow = rpc("calc_pow", {{"major_version", tpl[0]},
                                {"height", t["height"]},
                                {"block_blob", t["blockhashing_blob"]},
                                {"seed_hash", t["seed_hash"]}});
    ASSERT_TRUE(pow.is_string()) << pow.dump();
    EXPECT_EQ(hex::encode(randomx(t["seed_hash"], blob)), pow.get<std::string>());
    ASSERT_EQ(
        rpc("generateblocks", {{"amount_of_blocks", 1}, {"wallet_address", kAddress}}).value("status", ""),
        "OK");
  }
}

// The template's miner transaction with `field` appended to its tx_extra.
Bytes with_extra_field(const BlockParts& p, const Bytes& field) {
  std::size_t extra_len = p.layout.extra_end - p.layout.extra_begin;
  // The length varint sits right before tx_extra. Encoding the length again gives its width, which
  // holds because the parser accepts minimal varints only.
  std::size_t len_at = p.layout.extra_begin - varint(extra_len).size();
  Bytes tx(p.miner_tx.begin(), p.miner_tx.begin() + static_cast<std::ptrdiff_t>(len_at));
  // The new length may need a wider varint: growing from 120 to 157 bytes turns 78 into 9d 01 and
  // shifts what follows by one more byte. The old layout therefore doesn't fit the new
  // transaction.
  append(tx, varint(extra_len + field.size()));
  tx.insert(tx.end(), p.miner_tx.begin() + static_cast<std::ptrdiff_t>(p.layout.extra_begin),
            p.miner_tx.begin() + static_cast<std::ptrdiff_t>(p.layout.extra_end));
  append(tx, field);
  // What remains after tx_extra is the RingCT type byte.
  tx.insert(tx.end(), p.miner_tx.begin() + static_cast<std::ptrdiff_t>(p.layout.extra_end), p.miner_tx.end());
  return tx;
}

// Takes a tagged block the whole way: build the aux tree, put its root in a template's miner
// transaction, pass check(), submit the block, and compare its id and RandomX hash with the
// daemon's.
TEST_F(MonerodMergedMining, BlocksCarryingOurTagAreAcceptedAndHashAlike) {
  ASSERT_EQ(
      rpc("generateblocks", {{"amount_of_blocks", 2}, {"wallet_address", kAddress}}).value("status", ""),
      "OK");
  const Hash32 chain_tag = common::hash::tagged_hash("TLWK/monero-chain/v1", hexb("544c5752"));
  // One chain makes the header hash the root with no branch; 3 and 6 give uneven trees, where some
  // leaves stand alone and others pair first.
  for (uint32_t chains : {1u, 3u, 6u}) {
    BlockHeader tlwk;
    tlwk.version = 0x105;
    tlwk.algo = Algo::RandomX;
    tlwk.time = 1'800'000'000 + chains;
    tlwk.bits = 0x207fffff;
    // This header is never mined, as just its hash is needed as a leaf.
    const Hash32 h = tlwk.hash();
    const uint32_t nonce = 0x1000 * chains + 7;

    uint32_t slot = monero_mm::aux_slot(chain_tag, nonce, chains);
    std::vector<Hash32> leaves(chains);
    // Our hash must sit in the slot that check() will derive; the other leaves get distinct hashes
    // of their index.
    for (uint32_t i = 0; i < chains; ++i) leaves[i] = i == slot ? h : common::hash::sha256(Bytes{uint8_t(i)});
    Bytes tag = tag_field(reference_root(leaves), pack_tag(chains, nonce, minimal_bits(chains)));

    json t = rpc("get_block_template", {{"wallet_address", kAddress}, {"reserve_size", 8}});
    BlockParts parts = split(hexb(t["blocktemplate_blob"]));
    ASSERT_EQ(hex::encode(parts.rest), "00");
    MoneroProof proof;
    proof.monero_header = parts.header;
    proof.miner_tx = with_extra_field(parts, tag);
    // The template holds the miner transaction alone, so tx_branch stays empty.
    proof.tx_count = 1;
    proof.aux_slot = slot;
    proof.aux_count = chains;
    proof.aux_branch = reference_branch(leaves, slot);
    auto blob = monero_mm::check(proof, h, chain_tag);
    ASSERT_TRUE(blob.has_value()) << blob.error().text();
    // The framing a TLWK block would carry it in.
    Bytes framed = common::codec::to_bytes(PowProof::monero(proof));
    auto again = common::codec::decode_all(framed, PowProof::decode);
    ASSERT_TRUE(again.has_value());
    ASSERT_NE(again->monero(), nullptr);
    // Shows that no field is lost or changed on the way through bytes.
    EXPECT_EQ(*again->monero(), proof);

    // Joined in the order that split() took the blob apart, with just the miner transaction
    // changed.
    Bytes block = parts.header;
    append(block, proof.miner_tx);
    append(block, parts.rest);
    json sub = rpc("submit_block", json::array({hex::encode(block)}));
    ASSERT_EQ(sub.value("status", ""), "OK") << sub.dump();

    json last = rpc("get_last_block_header", json::object());
    const std::string id = last["block_header"]["hash"];
    EXPECT_EQ(hex::encode(monero_block_id(*blob)), id) << chains;
    json got = rpc("get_block", {{"hash", id}});
    // Confirms that the newest block is the one submitted, byte for byte, so the id compared above
    // is that of the tagged block.
    EXPECT_EQ(got["blob"].get<std::string>(), hex::encode(block));
    // The template's seed still applies, because the block was submitted at the height the
    // template was made for.
    json pow = rpc("calc_pow", {{"major_version", block[0]},
                                {"height", last["block_header"]["height"]},
                                {"block_blob", hex::encode(*blob)},
                                {"seed_hash", t["seed_hash"]}});
    ASSERT_TRUE(pow.is_string()) << pow.dump();
    EXPECT_EQ(hex::encode(randomx(t["seed_hash"], *blob)), pow.get<std::string>()) << chains;
  }
}

}  // namespace
}  // namespace tallwick::consensus
