// A merged-mined block against a real monerod in regtest: the daemon's
// RandomX seed and the hashing blob of a Monero block that commits to our
// header make a block our chain stores and serves. The RandomX result
// computed when the block arrives is the daemon's calc_pow, it is what
// storing and connecting use (without hashing again), and the seed of the
// block's child voters is taken from it.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "components/common/hash.h"
#include "components/common/tags.h"
#include "components/common/testing/loopback.h"
#include "components/consensus/model/monero.h"
#include "components/consensus/model/monero_testing.h"
#include "components/consensus/pow/merged.h"
#include "components/consensus/pow/pow.h"
#include "components/consensus/rules/chain_testing.h"
#include "components/consensus/rules/validate_block.h"
#include "components/consensus/stake/genesis.h"
#include "components/node/store/pow_contexts.h"
#include "components/node/switch/chain_switch.h"

namespace tallwick::node::chain {
namespace {

namespace fs = std::filesystem;
namespace loopback = common::loopback;
namespace mt = consensus::testing;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr auto kWait = std::chrono::seconds(60);
using mt::kMonerod;
const char* const kAddress = mt::kMonerodAddress;

const consensus::Params& regtest() { return consensus::Params::for_network(consensus::Network::Regtest); }
Bytes hexb(const std::string& s) { return hex::decode(s).value(); }

class Monerod {
 public:
  bool start(const fs::path& dir) {
    port_ = loopback::free_port();
    const uint16_t p2p = loopback::free_port(), zmq = loopback::free_port();
    if (!port_ || !p2p || !zmq) return false;
    return node_.start(mt::monerod_regtest_args(dir, port_, p2p, zmq), dir / "stdout.log");
  }
  bool wait_ready() {
    for (const auto deadline = Clock::now() + kWait; Clock::now() < deadline && node_.running();) {
      auto info = call("get_info", json::object());
      if (info && info->value("result", json::object()).value("status", "") == "OK") return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
  }
  void stop() {
    if (node_.pid() <= 0) return;
    post("/stop_daemon", "{}");
    node_.finish(std::chrono::seconds(30));
  }
  std::optional<json> call(const std::string& method, const json& params) {
    json req = {{"jsonrpc", "2.0"}, {"id", "0"}, {"method", method}, {"params", params}};
    auto body = post("/json_rpc", req.dump());
    if (!body) return std::nullopt;
    json j = json::parse(*body, nullptr, false);
    if (j.is_discarded()) return std::nullopt;
    return j;
  }
  json result(const std::string& method, const json& params) {
    auto j = call(method, params);
    EXPECT_TRUE(j && j->contains("result")) << method << ": " << (j ? j->dump() : "no answer");
    return j ? j->value("result", json::object()) : json::object();
  }

 private:
  std::optional<std::string> post(const std::string& path, const std::string& body) {
    return loopback::http_exchange(
        port_, loopback::json_post_request("POST " + path + " HTTP/1.1", "Connection: close\r\n", body));
  }
  uint16_t port_ = 0;
  loopback::Daemon node_;
};

// The template's miner transaction with `field` appended to its tx_extra.
Bytes with_extra_field(ByteView miner_tx, const consensus::monero_mm::MinerTxLayout& l, const Bytes& field) {
  const std::size_t extra_len = l.extra_end - l.extra_begin;
  const std::size_t len_at = l.extra_begin - mt::varint(extra_len).size();
  Bytes tx(miner_tx.begin(), miner_tx.begin() + static_cast<std::ptrdiff_t>(len_at));
  mt::append(tx, mt::varint(extra_len + field.size()));
  tx.insert(tx.end(), miner_tx.begin() + static_cast<std::ptrdiff_t>(l.extra_begin),
            miner_tx.begin() + static_cast<std::ptrdiff_t>(l.extra_end));
  mt::append(tx, field);
  tx.insert(tx.end(), miner_tx.begin() + static_cast<std::ptrdiff_t>(l.extra_end), miner_tx.end());
  return tx;
}

struct MergedBlock {
  consensus::Block block;
  Bytes hashing_blob;
  Bytes monero_block;
};

// Block 1 of our regtest chain, proved by a Monero block built on the
// daemon's template; tried at successive times until its RandomX hash
// meets our target.
std::optional<MergedBlock> merge_mine(const json& tpl, pow_algos::RandomxLightVm& vm) {
  const consensus::Params& p = regtest();
  const Bytes blob = hexb(tpl["blocktemplate_blob"]);
  const std::size_t header_size = mt::monero_header_size(blob);
  const ByteView after = ByteView(blob).subspan(header_size);
  auto layout = consensus::monero_mm::parse_miner_tx(after);
  if (!layout) return std::nullopt;
  const ByteView miner_tx = after.first(layout->size);
  const Bytes rest(after.begin() + static_cast<std::ptrdiff_t>(layout->size), after.end());
  const Hash32 chain_tag = common::hash::tagged_hash(common::tags::kMoneroChainV1, p.magic);
  const uint256_t target = consensus::pow::target_for(p.pow_limit_bits[2], 2, p).value();

  consensus::chain_testing::Chain ours(p);
  for (uint64_t k = 0; k < 64; ++k) {
    consensus::chain_testing::BlockPlan plan;
    plan.time_step = 60 + k;
    MergedBlock m{ours.make_block(plan), {}, {}};
    consensus::BlockHeader& h = m.block.header;
    h.algo = consensus::Algo::RandomX;
    h.bits = p.pow_limit_bits[2];
    h.nonce = 0;
    h.extra = consensus::BlockId{};
    const Bytes seed = hexb(tpl["seed_hash"]);
    std::copy(seed.begin(), seed.end(), h.extra.begin());
    const uint32_t nonce = 7;
    consensus::MoneroProof proof;
    proof.monero_header.assign(blob.begin(), blob.begin() + static_cast<std::ptrdiff_t>(header_size));
    proof.miner_tx = with_extra_field(miner_tx, *layout,
                                      mt::tag_field(h.hash(), mt::pack_tag(1, nonce, mt::minimal_bits(1))));
    proof.tx_count = 1;
    proof.aux_slot = consensus::monero_mm::aux_slot(chain_tag, nonce, 1);
    proof.aux_count = 1;
    auto hashing_blob = consensus::monero_mm::check(proof, h.hash(), chain_tag);
    if (!hashing_blob) return std::nullopt;
    if (!consensus::pow::hash_meets_target(vm.hash(*hashing_blob), true, target)) continue;
    m.hashing_blob = *hashing_blob;
    m.monero_block = proof.monero_header;
    mt::append(m.monero_block, proof.miner_tx);
    mt::append(m.monero_block, rest);
    m.block.proof = consensus::PowProof::monero(std::move(proof));
    return m;
  }
  return std::nullopt;
}

TEST(ChainMonerod, AMergedMinedBlockIsStoredAndServed) {
  if (::access(kMonerod, X_OK) != 0) GTEST_SKIP() << "monerod is not installed";
  const fs::path dir = loopback::make_temp_dir("tw-node-xmr");
  ASSERT_FALSE(dir.empty());
  Monerod daemon;
  ASSERT_TRUE(daemon.start(dir)) << "cannot start monerod";
  struct Stop {
    Monerod& d;
    fs::path dir;
    ~Stop() {
      d.stop();
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } stop{daemon, dir};
  ASSERT_TRUE(daemon.wait_ready()) << "monerod did not answer in time";
  ASSERT_EQ(daemon.result("generateblocks", {{"amount_of_blocks", 2}, {"wallet_address", kAddress}})
                .value("status", ""),
            "OK");
  const json tpl = daemon.result("get_block_template", {{"wallet_address", kAddress}, {"reserve_size", 8}});
  ASSERT_TRUE(tpl.contains("seed_hash"));
  auto vm = pow_algos::RandomxLightVm::with_default_flags(hexb(tpl["seed_hash"]));
  ASSERT_TRUE(vm);
  auto merged = merge_mine(tpl, *vm);
  ASSERT_TRUE(merged) << "no merged block met the target";
  const consensus::Block& b = merged->block;
  const consensus::BlockId id = b.id();

  // The daemon takes the Monero block and hashes its blob as we do.
  ASSERT_EQ(
      daemon.result("submit_block", json::array({hex::encode(merged->monero_block)})).value("status", ""),
      "OK");
  const json last = daemon.result("get_last_block_header", json::object());
  EXPECT_EQ(hex::encode(mt::monero_block_id(merged->hashing_blob)), last["block_header"]["hash"]);
  const json pow = daemon.result("calc_pow", {{"major_version", merged->monero_block[0]},
                                              {"height", last["block_header"]["height"]},
                                              {"block_blob", hex::encode(merged->hashing_blob)},
                                              {"seed_hash", tpl["seed_hash"]}});
  ASSERT_TRUE(pow.is_string()) << pow.dump();
  const Hash32 daemon_hash = [&] {
    Hash32 h{};
    const Bytes v = hexb(pow.get<std::string>());
    std::copy(v.begin(), v.end(), h.begin());
    return h;
  }();

  const fs::path folder = dir / "chain";
  {
    auto chain = Chain::open_at(folder, regtest());
    ASSERT_TRUE(chain) << chain.error().text();
    // On arrival from a peer: the recording check.
    const consensus::Block genesis = consensus::genesis::genesis_block(regtest());
    consensus::PowHistory history;
    history.next_height = 1;
    const std::vector<uint64_t> times = {genesis.header.time};
    SharedPow& shared = chain->pow_engines();
    {
      NodePowCheck check(shared);
      auto r = consensus::validate::check_header(b.header, b.proof, genesis.id(),
                                                 consensus::HeaderContext{times, history, genesis.id()},
                                                 b.header.time, check, regtest());
      ASSERT_TRUE(r) << r.error().text();
      ASSERT_TRUE(*r);
      EXPECT_EQ(**r, daemon_hash);
      ASSERT_EQ(check.records().size(), 1u);
      EXPECT_EQ(check.records()[0].seed, b.header.extra);
      EXPECT_EQ(check.records()[0].blob_hash, common::hash::sha256(merged->hashing_blob));
      shared.recorded.with_lock(
          [&](std::deque<PowCheckRecord>& kept) { keep_records(kept, check.take_records()); });
    }
    auto stored = store_block(*chain, b, b.header.time);
    ASSERT_TRUE(stored) << stored.error().text();
    EXPECT_EQ(stored->kind, StoreOutcome::Kind::Switched);
    EXPECT_EQ(chain->tip(), id);
    // Storing and connecting took the kept result: nothing is left to replay.
    EXPECT_TRUE(shared.recorded.with_lock([](std::deque<PowCheckRecord>& kept) { return kept.empty(); }));
    EXPECT_EQ(shared.engines.with_lock([](consensus::PowEngines& e) { return e.machines_built(); }), 1u);
    EXPECT_EQ(chain->index_entry(id)->work_hash, consensus::merged::block_seed(b.header, daemon_hash));
  }
  // Reopened, the chain serves the block with its proof.
  auto chain = Chain::open_at(folder, regtest());
  ASSERT_TRUE(chain) << chain.error().text();
  EXPECT_EQ(chain->tip(), id);
  EXPECT_EQ(chain->index_entry(id)->work_hash, consensus::merged::block_seed(b.header, daemon_hash));
  EXPECT_EQ(chain->load_block(id).value(), b);
  EXPECT_EQ(chain->stored_proof(id).value(), b.proof);
  // A seed other than the chain's: the block records the merged-seed state it starts.
  EXPECT_EQ(chain->index_entry(id)->seed_state_at, std::optional<consensus::BlockId>(id));
  auto seeds = chain->store().get(cf::kSeeds, Bytes(id.begin(), id.end()));
  ASSERT_TRUE(seeds && *seeds);
  auto state = common::codec::decode_all(**seeds, consensus::MergedSeedState::decode);
  ASSERT_TRUE(state);
  ASSERT_EQ(state->recent.size(), 1u);
  EXPECT_EQ(state->recent[0].seed, b.header.extra);
  EXPECT_EQ(state->recent[0].introduced, 1u);
  auto headers = chain->headers_after_locator({chain->active()[0]}, 10, 1'000'000);
  ASSERT_TRUE(headers);
  ASSERT_EQ(headers->size(), 1u);
  EXPECT_EQ((*headers)[0].first, b.proof);
  EXPECT_EQ((*headers)[0].second, b.header);
  // What is served proves itself again: the blob it carries is the daemon's.
  const consensus::MoneroProof* served = (*headers)[0].first->monero();
  ASSERT_NE(served, nullptr);
  auto blob = consensus::monero_mm::check(
      *served, b.header.hash(), common::hash::tagged_hash(common::tags::kMoneroChainV1, regtest().magic));
  ASSERT_TRUE(blob);
  EXPECT_EQ(*blob, merged->hashing_blob);
}

}  // namespace
}  // namespace tallwick::node::chain
