// The chain queries: the tip, ids by height, whole blocks, their filters,
// runs of summaries and the chain overview with its warnings. Each reads one
// locked view of the chain, but getblocksummaries, which locks per block.
#include <fmt/format.h>

#include <iterator>
#include <limits>

#include "components/common/network.h"
#include "components/consensus/model/filter.h"
#include "components/node/rpc/methods.h"
#include "components/node/services/node_chain_source.h"
#include "components/node/services/tip_services.h"
#include "components/node/switch/chain_switch.h"

namespace tallwick::node::rpc::methods {

namespace json = common::json;

namespace {

// Each summary loads a whole block from the store, so this bounds the work of one call.
constexpr uint64_t kMaxSummaries = 200;
constexpr uint64_t kMaxSupplyUnits = 2'100'000'000'000'000;

// Padded to eight digits, so 255 becomes 000000ff.
std::string bits_hex(uint32_t bits) { return fmt::format("{:08x}", bits); }
json::Value hex_of(const Hash32& h) { return json::Value::string(hex::encode(h)); }

// Null stands for a block that can be loaded but has no index entry.
json::Value height_or_null(const chain::IndexEntry* e) {
  return e ? json::Value::u64(e->height) : json::Value::null();
}

// Tells two failures apart: the read itself went wrong, or it worked and there is no such block.
// The callers hold the chain lock while this runs.
Result<consensus::Block, RpcError> load(chain::Chain& c, const BlockId& id) {
  auto b = c.load_block(id);
  if (!b) return fail(RpcError::failed(b.error().text()));
  if (!*b) return fail(RpcError::failed("block not found"));
  return std::move(**b);
}

}  // namespace

// The width is fixed at 128 digits, so two results compare as text in the same order as the
// numbers.
std::string work_hex(const uint512_t& work) {
  // Limb by limb, most significant first: no byte buffers on the way.
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(128, '0');
  uint512_t x = work;
  // Limb 0 is the lowest 64 bits and fills places 127 down to 112, limb 1 places 111 down to 96.
  // For work 0x1f only the last two places are set, to 1 and f; the loop then stops because x is
  // zero, and the rest keeps its zeros.
  for (std::size_t limb = 0; limb < 8 && x != 0; ++limb, x >>= 64) {
    uint64_t v = static_cast<uint64_t>(x & std::numeric_limits<uint64_t>::max());
    for (std::size_t i = 0; i < 16; ++i, v >>= 4) out[127 - limb * 16 - i] = kDigits[v & 0xf];
  }
  return out;
}

// The wording depends on fully_checked, so that an operator is not told that a branch was verified
// when the node did not follow it to the end.
std::string conflict_warning(const chain::ConflictRecord& r) {
  return fmt::format(
      "CONFLICTING FINALITY: a {} branch (tip {}, forking at height {}) finalised epoch {} at block {}, "
      "against this node's final epoch {} at block {}. This node stays on its own chain. Stakers found "
      "signing both sides are burned when this node's evidence reaches a block. Switch with `choosefinal "
      "<tip hash>` only on the project's signed announcement of which chain the network follows, never on "
      "anyone else's word.",
      r.fully_checked ? "fully checked" : "longer than this node checks, so unverified,",
      hex::encode(r.branch_block), r.fork_height, r.conflicting_final_epoch,
      hex::encode(r.conflicting_final_id), r.own_final_epoch, hex::encode(r.own_final_id));
}

// This is the height of the tip and not the number of blocks: a chain of 252 blocks, counted from
// height 0, answers 251.
Answer getblockcount(Connections& node, ParamList) {
  return json::Value::u64(node.node().chain.with_lock([](chain::Chain& c) { return c.tip_height(); }));
}

Answer getbestblockhash(Connections& node, ParamList) {
  const BlockId tip = node.node().chain.with_lock([](chain::Chain& c) { return c.tip(); });
  return hex_of(tip);
}

Answer getblockhash(Connections& node, ParamList params) {
  const uint64_t height = TW_TRY(param_u64(params, 0, "height"));
  auto id = node.node().chain.with_lock([&](chain::Chain& c) -> std::optional<BlockId> {
    // The bound is tested under the same lock as the lookup, so the chain cannot shrink between
    // them. The id is returned by value and outlives the lock.
    if (height >= c.active().size()) return std::nullopt;
    return c.active()[height];
  });
  if (!id) return fail(RpcError::failed("height is beyond the chain tip"));
  return hex_of(*id);
}

Answer getblock(Connections& node, ParamList params) {
  const Hash32 id = TW_TRY(param_hash(params, "block hash"));
  // The lock is held until the method returns, so the block, its height and its place on or off
  // the active chain describe one state. The parameter is parsed before it, so a bad request does
  // not take the lock.
  Guarded<chain::Chain>::Lock c(node.node().chain);
  const consensus::Block b = TW_TRY(load(*c, id));
  const chain::IndexEntry* entry = c->index_entry(id);
  auto cancelled = chain::block_votes_report(*c, id);
  if (!cancelled) return fail(RpcError::failed(cancelled.error().text()));
  uint64_t rejecting = 0;
  // A vote value of 0 rejects the parent block; any other value is left out of this count.
  for (const consensus::Vote& v : b.votes) rejecting += v.vote == 0 ? 1 : 0;
  json::Value txids = json::Value::array();
  for (const consensus::Transaction& tx : b.transactions) txids.push(hex_of(consensus::tx::txid(tx)));
  json::Value o = json::Value::object();
  o.add("algo", json::Value::u64(static_cast<uint8_t>(b.header.algo)))
      .add("bits", json::Value::string(bits_hex(b.header.bits)))
      .add("extra", hex_of(b.header.extra))
      .add("filter_root", hex_of(b.header.filter_root))
      .add("hash", hex_of(id))
      .add("height", height_or_null(entry))
      .add("hex", json::Value::string(hex::encode(common::codec::to_bytes(b))))
      .add("in_active_chain", json::Value::boolean(c->is_on_active_chain(id)))
      .add("merkle_root", hex_of(b.header.merkle_root))
      .add("nonce", json::Value::u64(b.header.nonce))
      .add("previous_block_hash", hex_of(b.header.prev_id))
      .add("stake_root", hex_of(b.header.stake_root))
      .add("time", json::Value::u64(b.header.time))
      .add("transactions_cancelled", json::Value::boolean(*cancelled))
      .add("txids", std::move(txids))
      .add("version", json::Value::u64(b.header.version))
      .add("votes", json::Value::u64(b.votes.size()))
      .add("votes_rejecting_parent", json::Value::u64(rejecting));
  return o;
}

Answer getblockfilter(Connections& node, ParamList params) {
  const Hash32 id = TW_TRY(param_hash(params, "block hash"));
  Guarded<chain::Chain>::Lock c(node.node().chain);
  const consensus::Block b = TW_TRY(load(*c, id));
  const chain::IndexEntry* entry = c->index_entry(id);
  // Unlike getblock, this refuses a block that is marked invalid. A block without an index entry
  // still gets an answer, with a null height.
  if (entry && entry->invalid) return fail(RpcError::failed("block is invalid"));
  const chain::IndexEntry* parent = c->index_entry(b.header.prev_id);
  // Falls back to a default root when the parent is not in the index, as for the first block of
  // the chain.
  const Hash32 parent_root = parent ? parent->header.filter_root : Hash32{};
  // The filter is computed from the loaded block on each call, so the cost grows with the block.
  const consensus::BlockFilter f = consensus::filter::block_filter(b);
  Bytes encoded;
  // The item count goes ahead of the filter data, so the hex string can be decoded without the
  // separate items field.
  common::codec::write_u32(encoded, f.n);
  common::codec::write_bytes(encoded, f.data);
  json::Value o = json::Value::object();
  o.add("block_hash", hex_of(id))
      .add("filter", json::Value::string(hex::encode(encoded)))
      .add("filter_hash", hex_of(consensus::filter::filter_id(f)))
      .add("filter_root", hex_of(b.header.filter_root))
      .add("height", height_or_null(entry))
      .add("in_active_chain", json::Value::boolean(c->is_on_active_chain(id)))
      .add("items", json::Value::u64(f.n))
      .add("parent_filter_root", hex_of(parent_root));
  return o;
}

Answer getblocksummaries(Connections& node, ParamList params) {
  const uint64_t from = TW_TRY(param_u64(params, 0, "from height"));
  const uint64_t count = TW_TRY(param_u64(params, 1, "count"));
  // Zero has to be refused here because the range below works with count - 1, which would wrap
  // around.
  if (count == 0 || count > kMaxSummaries)
    return fail(RpcError::invalid_params(fmt::format("parameter 1 (count) must be 1 to {}", kMaxSummaries)));
  // Holds copies, because the rows are used after the lock that protects the index has been
  // released.
  struct Row {
    BlockId id;
    uint64_t height;
    consensus::BlockHeader header;
  };
  std::vector<Row> rows = node.node().chain.with_lock([&](chain::Chain& c) {
    std::vector<Row> out;
    // Stops at the largest value instead of wrapping. Otherwise a start at that maximum with a
    // count of 2 would give an end of 0.
    const uint64_t end = from > std::numeric_limits<uint64_t>::max() - (count - 1)
                             ? std::numeric_limits<uint64_t>::max()
                             : from + count - 1;
    // With from 10, count 5 and a tip at 12, end is 14 and the rows are 10 to 12. A start beyond
    // the tip gives an empty array and not an error.
    const uint64_t last = std::min(c.tip_height(), end);
    for (uint64_t h = from; h <= last; ++h) {
      const BlockId& id = c.active()[h];
      const chain::IndexEntry* e = c.index_entry(id);
      // Ends the run instead of skipping the height, so the answer has no holes in it.
      if (!e) break;
      out.push_back(Row{id, h, e->header});
    }
    return out;
  });
  json::Value out = json::Value::array();
  for (const Row& row : rows) {
    // The lock is taken for one block at a time, so a long request does not hold up other users of
    // the chain. The tip may move in between; since blocks are loaded by id, each row still
    // describes the block chosen at the start, even if it has left the active chain.
    auto b = node.node().chain.with_lock([&](chain::Chain& c) { return c.load_block(row.id); });
    if (!b) return fail(RpcError::failed(b.error().text()));
    if (!*b) return fail(RpcError::failed("block not found"));
    json::Value o = json::Value::object();
    o.add("algo", json::Value::u64(static_cast<uint8_t>(row.header.algo)))
        .add("bits", json::Value::string(bits_hex(row.header.bits)))
        .add("hash", hex_of(row.id))
        .add("height", json::Value::u64(row.height))
        .add("time", json::Value::u64(row.header.time))
        .add("tx_count", json::Value::u64((**b).transactions.size()))
        .add("votes", json::Value::u64((**b).votes.size()));
    out.push(std::move(o));
  }
  return out;
}

Answer getblockchaininfo(Connections& conn, ParamList) {
  Node& node = conn.node();
  // Runs on the whole node before the chain and pool guards below are taken.
  const bool gap = check_finality_gap(node);
  // The clock samples are taken alone, so the lag is read before the chain.
  const ClockLag lag = node.clock_lag();
  // Chain first, then pool, both held to the end so that the pool size belongs to the reported
  // tip. Other code that needs both must take them in this order, or the two could wait for each
  // other.
  Guarded<chain::Chain>::Lock c(node.chain);
  Guarded<Mempool>::Lock pool(node.mempool);
  // May be null; the chain work is then reported as zero and the minimum as not reached.
  const chain::IndexEntry* tip = c->index_entry(c->tip());
  json::Value warnings = json::Value::array();
  for (uint8_t bit : c->upgrade_signals())
    warnings.push(json::Value::string(fmt::format(
        "upgrade required: most recent blocks signal upgrade bit {}, which this node does not know", bit)));
  // The warning rounds down to whole minutes, so 150 seconds reads as 2. The exact seconds are in
  // clock_lag_secs, which is null while the clock is not lagging.
  if (lag.lagging)
    warnings.push(json::Value::string(
        fmt::format("block times trail real time by {} minutes: someone may be stamping blocks early to hold "
                    "the chain's clock back",
                    lag.lag / 60)));
  if (gap)
    warnings.push(json::Value::string(
        "This wallet was offline a long time: make sure you're on the real Tallwick network. A newer release "
        "carries a recent checkpoint that settles it."));
  if (c->conflict()) warnings.push(json::Value::string(conflict_warning(*c->conflict())));
  // Empty when there is no final height to report, which becomes null and not 0, since 0 is itself
  // a height.
  auto final = chain::final_height(*c);
  json::Value o = json::Value::object(12);
  o.add("best_block_hash", hex_of(c->tip()))
      .add("chain_work", json::Value::string(work_hex(tip ? tip->chain_work : uint512_t(0))))
      .add("clock_lag_secs", lag.lagging ? json::Value::u64(lag.lag) : json::Value::null())
      .add("final_height", final ? json::Value::u64(*final) : json::Value::null())
      .add("height", json::Value::u64(c->tip_height()))
      .add("max_supply_units", json::Value::u64(kMaxSupplyUnits))
      .add("mempool_transactions", json::Value::u64(pool->size()))
      .add("minimum_chain_work_reached",
           json::Value::boolean(tip && tip->chain_work >= node.params().min_chain_work))
      .add("minted_units", json::Value::u64(c->issued()))
      .add("network", json::Value::string(std::string(common::network::name(node.params().network))))
      .add("staking_reserve_units", json::Value::u64(c->reserve()))
      .add("warnings", std::move(warnings));
  return o;
}

}  // namespace tallwick::node::rpc::methods
