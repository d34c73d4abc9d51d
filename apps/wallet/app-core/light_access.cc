/*
 * Answers the same chain questions through a light source instead of a full node. Apart from the
 * tip, whose failure is returned as an error, a failed query turns into an empty answer, zero or
 * false, so callers cannot tell it from a real absence.
 */
#include "apps/wallet/app-core/light_access.h"

#include "components/consensus/model/tx.h"

namespace tallwick::app_core {

LightAccess::LightAccess(std::shared_ptr<light::LightSource> light) : light_(std::move(light)) {}

Result<ChainTip, std::string> LightAccess::tip() {
  auto t = light_->active_tip();
  if (!t) return fail(t.error().text());
  ChainTip out;
  out.height = t->first;
  out.id = t->second;
  auto h = light_->header_by_id(out.id);
  // A missing header does not fail the call; the time just keeps its default.
  if (h && *h) out.time = (*h)->header.time;
  return out;
}

bool LightAccess::knows_block(const consensus::BlockId& id) {
  auto h = light_->header_by_id(id);
  return h && h->has_value();
}

uint64_t LightAccess::final_height() {
  auto f = light_->final_height();
  return f && *f ? **f : 0;
}

Result<std::optional<SupplySummary>, std::string> LightAccess::supply_summary() {
  // The kind-21 figures: dev fund, pool, voting stake; the yield in the count.
  const auto s = light_->refresh_tip_summary();
  // Having no summary is a success with an empty optional, not an error.
  if (!s) return std::optional<SupplySummary>();
  SupplySummary out;
  out.dev_fund = s->amounts[0];
  out.liquidity_pool = s->amounts[1];
  out.voting_stake = s->amounts[2];
  out.yield_bps = s->count;
  return std::optional<SupplySummary>(out);
}

std::vector<PeerLine> LightAccess::peers() {
  std::vector<PeerLine> out;
  uint64_t id = 0;
  for (const auto& [addr, key] : light_->connected_node_keys()) {
    PeerLine p;
    // Numbered from 1 on each call, so an id does not identify a peer across calls.
    p.id = ++id;
    p.address = addr.to_string();
    p.key = hex::encode(key);
    out.push_back(std::move(p));
  }
  return out;
}

uint64_t LightAccess::waiting_transactions() {
  auto p = light_->pending();
  return p ? p->size() : 0;
}

std::optional<consensus::Transaction> LightAccess::pending_transaction(const consensus::Txid& txid) {
  auto p = light_->pending();
  if (!p) return std::nullopt;
  for (const consensus::Transaction& t : *p)
    if (consensus::tx::txid(t) == txid) return t;
  return std::nullopt;
}

}  // namespace tallwick::app_core
