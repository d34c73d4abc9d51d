// A monerod in regtest on loopback ports of its own, driven over its
// JSON-RPC, and block 1 of our regtest chain proved by a Monero block built
// on the daemon's template: for the tests that check a merged RandomX proof
// against the real daemon.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "components/common/hash.h"
#include "components/common/tags.h"
#include "components/common/testing/loopback.h"
#include "components/consensus/model/monero.h"
#include "components/consensus/model/monero_testing.h"
#include "components/consensus/pow/merged.h"
#include "components/consensus/pow/pow.h"
#include "components/consensus/rules/chain_testing.h"

namespace tallwick::node::chain::testing::monerod {

namespace fs = std::filesystem;
namespace loopback = common::loopback;
namespace mt = consensus::testing;
using json = nlohmann::json;

// How long wait_ready keeps asking before it gives up.
inline constexpr auto kWait = std::chrono::seconds(60);
using mt::kMonerod;
inline const char* const kAddress = mt::kMonerodAddress;

inline const consensus::Params& regtest() {
  return consensus::Params::for_network(consensus::Network::Regtest);
}
inline Bytes hexb(const std::string& s) { return hex::decode(s).value(); }

// Owns one daemon process and the RPC port it listens on. Call start first, then wait_ready before
// other requests, and stop at the end.
class Monerod {
 public:
  bool start(const fs::path& dir) {
    port_ = loopback::free_port();
    const uint16_t p2p = loopback::free_port(), zmq = loopback::free_port();
    // A port of 0 means that none was found, and nothing is started.
    if (!port_ || !p2p || !zmq) return false;
    return node_.start(mt::monerod_regtest_args(dir, port_, p2p, zmq), dir / "stdout.log");
  }
  bool wait_ready() {
    // Also ends when the process has exited, so a daemon that fails at startup doesn't cost the
    // whole wait.
    for (const auto deadline = std::chrono::steady_clock::now() + kWait;
         std::chrono::steady_clock::now() < deadline && node_.running();) {
      auto info = call("get_info", json::object());
      // The defaults make a reply without a result or a status read as not ready yet.
      if (info && info->value("result", json::object()).value("status", "") == "OK") return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
  }
  void stop() {
    // Without a process there is nobody to ask, so stop does nothing if start never got that far.
    if (node_.pid() <= 0) return;
    post("/stop_daemon", "{}");
    node_.finish(std::chrono::seconds(30));
  }
  std::optional<json> call(const std::string& method, const json& params) {
    json req = {{"jsonrpc", "2.0"}, {"id", "0"}, {"method", method}, {"params", params}};
    auto body = post("/json_rpc", req.dump());
    if (!body) return std::nullopt;
    // With exceptions off, a malformed answer comes back as a discarded value, which call reports
    // as no answer.
    json j = json::parse(*body, nullptr, false);
    if (j.is_discarded()) return std::nullopt;
    return j;
  }
  json result(const std::string& method, const json& params) {
    auto j = call(method, params);
    // A missing result fails the test without ending it; the caller then goes on with an empty
    // object.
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
inline Bytes with_extra_field(ByteView miner_tx, const consensus::monero_mm::MinerTxLayout& l,
                              const Bytes& field) {
  const std::size_t extra_len = l.extra_end - l.extra_begin;
  // The length prefix sits right before the extra bytes, so its start is found from the size of
  // its own encoding. This holds only while the transaction encodes that length as mt::varint
  // does.
  const std::size_t len_at = l.extra_begin - mt::varint(extra_len).size();
  Bytes tx(miner_tx.begin(), miner_tx.begin() + static_cast<std::ptrdiff_t>(len_at));
  // The prefix itself can grow: 100 bytes of extra need one varint byte, but with a 40-byte field
  // added the 140 need two. The transaction is therefore put together anew rather than patched in
  // place.
  mt::append(tx, mt::varint(extra_len + field.size()));
  tx.insert(tx.end(), miner_tx.begin() + static_cast<std::ptrdiff_t>(l.extra_begin),
            miner_tx.begin() + static_cast<std::ptrdiff_t>(l.extra_end));
  mt::append(tx, field);
  tx.insert(tx.end(), miner_tx.begin() + static_cast<std::ptrdiff_t>(l.extra_end), miner_tx.end());
  return tx;
}

// Our block with its proof attached, the bytes whose RandomX hash met the target, and the whole
// Monero block that the proof was taken from.
struct MergedBlock {
  consensus::Block block;
  Bytes hashing_blob;
  Bytes monero_block;
};

// Block 1 of our regtest chain, proved by a Monero block built on the
// daemon's template; tried at successive times until its RandomX hash
// meets our target.
inline std::optional<MergedBlock> merge_mine(const json& tpl, pow_algos::RandomxLightVm& vm) {
  const consensus::Params& p = regtest();
  const Bytes blob = hexb(tpl["blocktemplate_blob"]);
  const std::size_t header_size = mt::monero_header_size(blob);
  const ByteView after = ByteView(blob).subspan(header_size);
  // The blob holds the header, the miner transaction and then the remainder of the block; the
  // parsed size tells where the second ends.
  auto layout = consensus::monero_mm::parse_miner_tx(after);
  if (!layout) return std::nullopt;
  const ByteView miner_tx = after.first(layout->size);
  const Bytes rest(after.begin() + static_cast<std::ptrdiff_t>(layout->size), after.end());
  const Hash32 chain_tag = common::hash::tagged_hash(common::tags::kMoneroChainV1, p.magic);
  // Taken from the same bits the header gets below, so the hash is held to the target our block
  // claims.
  const uint256_t target = consensus::pow::target_for(p.pow_limit_bits[2], 2, p).value();

  consensus::chain_testing::Chain ours(p);
  for (uint64_t k = 0; k < 64; ++k) {
    consensus::chain_testing::BlockPlan plan;
    // Each try gives our block another time, from 60 to 123 seconds' step, and so another header
    // hash, tag and miner transaction; both nonces stay as they are.
    plan.time_step = 60 + k;
    MergedBlock m{ours.make_block(plan), {}, {}};
    consensus::BlockHeader& h = m.block.header;
    h.algo = consensus::Algo::RandomX;
    h.bits = p.pow_limit_bits[2];
    h.nonce = 0;
    h.extra = consensus::BlockId{};
    const Bytes seed = hexb(tpl["seed_hash"]);
    // The vm must be keyed with this same seed, and the seed must fit into the extra field, as the
    // copy checks no length.
    std::copy(seed.begin(), seed.end(), h.extra.begin());
    const uint32_t nonce = 7;
    consensus::MoneroProof proof;
    proof.monero_header.assign(blob.begin(), blob.begin() + static_cast<std::ptrdiff_t>(header_size));
    // The tag commits to our header's hash, so the header fields must be final by now; a later
    // change would break the proof.
    proof.miner_tx = with_extra_field(miner_tx, *layout,
                                      mt::tag_field(h.hash(), mt::pack_tag(1, nonce, mt::minimal_bits(1))));
    // The miner transaction is counted as the only one, so the template must hold no others.
    proof.tx_count = 1;
    proof.aux_slot = consensus::monero_mm::aux_slot(chain_tag, nonce, 1);
    proof.aux_count = 1;
    auto hashing_blob = consensus::monero_mm::check(proof, h.hash(), chain_tag);
    // A proof that fails the check ends the search, as opposed to a hash that misses the target,
    // which leads to the next try.
    if (!hashing_blob) return std::nullopt;
    if (!consensus::pow::hash_meets_target(vm.hash(*hashing_blob), true, target)) continue;
    m.hashing_blob = *hashing_blob;
    m.monero_block = proof.monero_header;
    mt::append(m.monero_block, proof.miner_tx);
    mt::append(m.monero_block, rest);
    // The proof is moved away here, so the Monero block had to be copied from it first.
    m.block.proof = consensus::PowProof::monero(std::move(proof));
    return m;
  }
  return std::nullopt;
}

}  // namespace tallwick::node::chain::testing::monerod
