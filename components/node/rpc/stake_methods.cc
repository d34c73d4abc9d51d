// The staking methods: the stake set with its parameters, the stake-set
// summary a header's stake root commits to, the operator's choice of a
// conflicting final checkpoint and the release checkpoint. The readers hold
// the chain lock while they read.
#include <fmt/format.h>

#include <limits>

#include "components/consensus/stake/stake_root.h"
#include "components/node/rpc/methods.h"
#include "components/node/services/tip_summaries.h"

namespace tallwick::node::rpc::methods {

namespace json = common::json;

namespace {

// Adds in place and returns false when the 64-bit sum overflows. The builtin stores the wrapped
// value even then, so a caller must drop the total once this has returned false.
bool add_to(uint64_t& sum, uint64_t v) { return !__builtin_add_overflow(sum, v, &sum); }

json::Value hex_of(const Hash32& h) { return json::Value::string(hex::encode(h)); }

// The stake root as a nested JSON object. The `root` field is not read from the summary but
// computed from it by stake_root(r), and `root_height` is the caller's, since the summary is not
// asked for its height here.
json::Value stake_root_object(const consensus::stake_root::StakeRoot& r, uint64_t root_height) {
  json::Value o = json::Value::object();
  o.add("active", json::Value::boolean(r.active != 0))
      .add("count", json::Value::u64(r.count))
      .add("ffg", hex_of(r.ffg))
      .add("minted_units", json::Value::u64(r.minted))
      .add("registry", hex_of(r.registry))
      .add("registry_count", json::Value::u64(r.registry_count))
      .add("rest", hex_of(r.rest))
      .add("rest_count", json::Value::u64(r.rest_count))
      .add("root", hex_of(consensus::stake_root::stake_root(r)))
      .add("root_height", json::Value::u64(root_height))
      .add("top", hex_of(r.top))
      .add("total_units", json::Value::u64(r.total));
  return o;
}

}  // namespace

// Walks the stake set once for the totals, then asks the chain for the voting state and the yield.
// One lock covers all of it, so the figures belong to the same tip. A failed read or an
// overflowing total fails the whole call; no partial answer is given.
Answer getstakeinfo(Connections& conn, ParamList) {
  Node& node = conn.node();
  const consensus::Params& p = node.params();
  Guarded<chain::Chain>::Lock c(node.chain);
  auto stakes = c->load_stakes();
  if (!stakes) return fail(RpcError::failed(stakes.error().text()));
  // Ripeness and epoch are told for the block after the tip. With the tip at 99 and a stake age of
  // 10, a stake created at 90 is ripe at 100 and counts, while one created at 91 does not.
  const uint64_t next = c->tip_height() + 1;
  uint64_t staked = 0, eligible = 0, eligible_units = 0;
  for (const consensus::StakeEntry& s : *stakes) {
    if (!add_to(staked, s.amount)) return fail(RpcError::failed("stake total overflow"));
    uint64_t ripe = 0;
    // An overflowing ripe height is pinned to the largest value, so the stake stays unripe. A
    // wrapped sum would be a small height and would pass the test below at once.
    if (__builtin_add_overflow(s.created_height, p.stake_age_blocks, &ripe))
      ripe = std::numeric_limits<uint64_t>::max();
    // An unripe stake is already in `staked` at this point, so it shows in staked_units and not in
    // eligible_units.
    if (ripe > next) continue;
    ++eligible;
    if (!add_to(eligible_units, s.amount)) return fail(RpcError::failed("stake total overflow"));
  }
  auto active = chain::voting_active_of(*c, c->tip());
  if (!active) return fail(RpcError::failed(active.error().text()));
  auto yield = chain::staking_yield(*c);
  if (!yield) return fail(RpcError::failed(yield.error().text()));
  json::Value o = json::Value::object();
  // An epoch length of 0 is taken as 1 to avoid dividing by zero; with a length of 50, next height
  // 100 lies in epoch 2. The rate is reported as 0 while voting is inactive, but
  // voting_stake_units still carries the value from the yield.
  o.add("eligible_stakes", json::Value::u64(eligible))
      .add("eligible_units", json::Value::u64(eligible_units))
      .add("epoch", json::Value::u64(next / std::max<uint64_t>(p.ffg_epoch_length, 1)))
      .add("first_voting_height", json::Value::u64(p.first_voting_height()))
      .add("min_stake_units", json::Value::u64(p.min_stake))
      .add("min_voting_stakes", json::Value::u64(p.min_voting_stakes))
      .add("stake_age_blocks", json::Value::u64(p.stake_age_blocks))
      .add("staked_units", json::Value::u64(staked))
      .add("stakes", json::Value::u64(stakes->size()))
      .add("staking_apr_basis_points", json::Value::u64(*active ? yield->first : 0))
      .add("unlock_delay_blocks", json::Value::u64(p.unlock_delay_blocks))
      .add("voting_active", json::Value::boolean(*active))
      .add("voting_stake_units", json::Value::u64(yield->second))
      .add("voting_start_height", json::Value::u64(p.voting_start_height));
  return o;
}

// Gives the summary at one height, with its root computed on the spot. Unlike stake_root_object,
// the answer leaves out ffg, minted and the registry fields, and it echoes the height asked for.
Answer getstakeroot(Connections& conn, ParamList params) {
  const uint64_t height = TW_TRY(param_u64(params, 0, "height"));
  Guarded<chain::Chain>::Lock c(conn.node().chain);
  auto s = c->stake_summary_at(height);
  if (!s) return fail(RpcError::failed(s.error().text()));
  // The result has two layers: an error for a failed read, and an empty value inside a success
  // when there is no summary for the height. Both must be tested before the double dereference
  // below.
  if (!*s) return fail(RpcError::failed("height is beyond the chain tip"));
  const consensus::stake_root::StakeRoot& r = **s;
  json::Value o = json::Value::object();
  o.add("active", json::Value::boolean(r.active != 0))
      .add("count", json::Value::u64(r.count))
      .add("height", json::Value::u64(height))
      .add("rest", json::Value::string(hex::encode(r.rest)))
      .add("rest_count", json::Value::u64(r.rest_count))
      .add("root", json::Value::string(hex::encode(consensus::stake_root::stake_root(r))))
      .add("top", json::Value::string(hex::encode(r.top)))
      .add("total_units", json::Value::u64(r.total));
  return o;
}

// Hands the operator's choice to the node and answers with the chain's tip, not with the id passed
// in. The tip is read under a lock taken after choose_final returns, so it is the tip of that
// later moment.
Answer choosefinal(Connections& conn, ParamList params) {
  const std::string text = TW_TRY(param_str(params, "block hash"));
  // Text of another length is refused without decoding. Text of 64 characters that does not decode
  // also leaves `id` empty, so both cases end in the same error.
  const auto id = text.size() == 64 ? hex::decode_array<32>(text) : std::nullopt;
  if (!id) return fail(RpcError::invalid_params("block hash must be 64 hex digits"));
  Node& node = conn.node();
  if (auto r = node.choose_final(*id); !r) return fail(RpcError::failed(r.error().text()));
  return hex_of(node.chain.with_lock([](chain::Chain& c) { return c.tip(); }));
}

// Computes the checkpoint under the chain lock, then builds the answer after with_lock has
// returned. The same values appear twice: as JSON fields, and as source text from checkpoint_text.
Answer getreleasecheckpoint(Connections& conn, ParamList params) {
  std::optional<uint64_t> height;
  // A missing parameter and a JSON null both leave `height` empty, which passes the choice of
  // height to compute. The empty test must come first, because params[0] needs an element.
  if (!params.empty() && !params[0].is_null()) height = TW_TRY(param_u64(params, 0, "height"));
  auto cp =
      conn.node().chain.with_lock([&](chain::Chain& c) { return release_checkpoint::compute(c, height); });
  if (!cp) return fail(RpcError::failed(cp.error().text()));
  // The stake root is labelled with the height one period below the checkpoint: height 1000 with a
  // period of 100 gives root_height 900. The subtraction is unsigned, as is the one for `depth`,
  // so the checkpoint must be at least one period high and not above the tip.
  const uint64_t period = std::max<uint64_t>(conn.node().params().stake_period, 1);
  json::Value o = json::Value::object();
  o.add("chain_work", json::Value::string(work_hex(cp->chain_work)))
      .add("depth", json::Value::u64(cp->tip_height - cp->height))
      .add("final", json::Value::boolean(cp->final))
      .add("final_height", json::Value::u64(cp->final_height))
      .add("hash", hex_of(cp->block_id))
      .add("height", json::Value::u64(cp->height))
      .add("issued_units", json::Value::u64(cp->issued_units))
      .add("network", json::Value::string(cp->network))
      .add("source_text", json::Value::string(checkpoint_text(*cp)))
      .add("stake_root", stake_root_object(cp->stake_summary, cp->height - period))
      .add("tip_height", json::Value::u64(cp->tip_height));
  return o;
}

// In the notation of the network parameters' source: designated fields,
// ids through hex32, 512-bit numbers through their limbs.
std::string checkpoint_text(const ReleaseCheckpoint& cp) {
  const consensus::stake_root::StakeRoot& r = cp.stake_summary;
  auto id = [](const Hash32& h) { return fmt::format("hex32(\"{}\")", hex::encode(h)); };
  std::string limbs;
  // Each limb is padded to 16 hex digits, with a comma before every limb but the first. Limbs 1
  // and 2 become "0x0000000000000001, 0x0000000000000002", in the order uint512_limbs yields them.
  for (uint64_t limb : uint512_limbs(cp.chain_work))
    limbs += fmt::format("{}0x{:016x}", limbs.empty() ? "" : ", ", limb);
  std::string out;
  // Appends to `out`, so the order of the calls is the order of the text. Depth 0 indents by 4
  // spaces, depth 1 by 8 and depth 2 by 12.
  auto line = [&](int depth, const std::string& text) {
    out += std::string(4 + 4 * depth, ' ') + text + "\n";
  };
  line(0, fmt::format("// {} release checkpoint: height {}, {}.", cp.network, cp.height,
                      cp.final ? "final" : "not final"));
  line(0, ".assumed_checkpoint = AssumedCheckpoint{");
  line(1, fmt::format(".height = {},", cp.height));
  line(1, fmt::format(".hash = {},", id(cp.block_id)));
  line(1, ".root = StakeRoot{");
  line(2, fmt::format(".top = {},", id(r.top)));
  line(2, fmt::format(".total = {},", r.total));
  line(2, fmt::format(".count = {},", r.count));
  // The comparison makes a bool, which fmt prints as true or false; the raw number would not match
  // the boolean notation.
  line(2, fmt::format(".active = {},", r.active != 0));
  line(2, fmt::format(".rest = {},", id(r.rest)));
  line(2, fmt::format(".rest_count = {},", r.rest_count));
  line(2, fmt::format(".minted = {},", r.minted));
  line(2, fmt::format(".registry = {},", id(r.registry)));
  line(2, fmt::format(".registry_count = {},", r.registry_count));
  line(2, fmt::format(".ffg = {},", id(r.ffg)));
  line(1, "},");
  line(1, fmt::format(".issued = {},", cp.issued_units));
  line(0, "},");
  // In a fmt string a doubled brace prints one literal brace, so this yields the limbs inside `({`
  // and `})`.
  line(0, fmt::format(".min_chain_work = uint512_from_limbs({{{}}}),", limbs));
  return out;
}

}  // namespace tallwick::node::rpc::methods
