// The staking methods: the stake set with its parameters, and the stake-set
// summary a header's stake root commits to. Both hold the chain lock while
// they read.
#include <limits>

#include "components/consensus/stake/stake_root.h"
#include "components/node/rpc/methods.h"
#include "components/node/services/tip_summaries.h"

namespace tallwick::node::rpc::methods {

namespace json = common::json;

namespace {

bool add_to(uint64_t& sum, uint64_t v) { return !__builtin_add_overflow(sum, v, &sum); }

}  // namespace

Answer getstakeinfo(Connections& conn, ParamList) {
  Node& node = conn.node();
  const consensus::Params& p = node.params();
  Guarded<chain::Chain>::Lock c(node.chain);
  auto stakes = c->load_stakes();
  if (!stakes) return fail(RpcError::failed(stakes.error().text()));
  const uint64_t next = c->tip_height() + 1;
  uint64_t staked = 0, eligible = 0, eligible_units = 0;
  for (const consensus::StakeEntry& s : *stakes) {
    if (!add_to(staked, s.amount)) return fail(RpcError::failed("stake total overflow"));
    uint64_t ripe = 0;
    if (__builtin_add_overflow(s.created_height, p.stake_age_blocks, &ripe))
      ripe = std::numeric_limits<uint64_t>::max();
    if (ripe > next) continue;
    ++eligible;
    if (!add_to(eligible_units, s.amount)) return fail(RpcError::failed("stake total overflow"));
  }
  auto active = chain::voting_active_of(*c, c->tip());
  if (!active) return fail(RpcError::failed(active.error().text()));
  auto yield = chain::staking_yield(*c);
  if (!yield) return fail(RpcError::failed(yield.error().text()));
  json::Value o = json::Value::object();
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

Answer getstakeroot(Connections& conn, ParamList params) {
  const uint64_t height = TW_TRY(param_u64(params, 0, "height"));
  Guarded<chain::Chain>::Lock c(conn.node().chain);
  auto s = c->stake_summary_at(height);
  if (!s) return fail(RpcError::failed(s.error().text()));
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

}  // namespace tallwick::node::rpc::methods
