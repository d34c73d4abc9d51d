/*
 * Looks up coins, undo data, finality records and voter sets as they stand at a plan's position.
 * What the plan holds in its overlays comes before the store, so blocks not yet committed are seen
 * too.
 */
#include "components/node/switch/plan_reads.h"

#include <cstdint>
#include <memory>
#include <optional>

#include "components/node/store/chain_results.h"
#include "components/node/store/ffg_store.h"

namespace tallwick::node::chain {

using consensus::StakeSet;

ChainResult<std::shared_ptr<const StakeSet>> voting_set(Chain& chain, const PendingOverlay& pending,
                                                        const BlockId& id, uint64_t height) {
  const auto snap = consensus::stake::voting_snapshot_height(height, chain.params());
  return voter_snapshot(chain, id, height, snap.active, snap.snapshot_height, pending);
}

ChainResult<std::shared_ptr<const BlockUndo>> undo_record(Chain& chain, const SwitchPlan& plan,
                                                          const BlockId& id) {
  return chain::undo_record(chain, plan.pending, id);
}

ChainResult<FfgRecordPtr> record_in(Chain& chain, const PendingOverlay* pending, const BlockId& id) {
  // Without pending records an empty overlay stands in, which leaves the lookup to the chain
  // alone.
  return ffg_record_at(chain, id, pending ? *pending : PendingOverlay{});
}

ChainResult<std::optional<CoinEntry>> plan_coin(Chain& chain, const SwitchPlan& plan, const OutPoint& op) {
  // An overlay entry without a coin is an answer too: falling through to the store would bring
  // back a coin the plan has removed.
  if (auto it = plan.coins.find(op); it != plan.coins.end()) return it->second;
  auto v = TW_TRY(stored(chain.store().get(cf::kUtxo, outpoint_key(op))));
  if (!v) return std::optional<CoinEntry>();
  return std::optional<CoinEntry>(TW_TRY(decoded(decode_coin_value(*v))));
}

ChainResult<FfgRecordPtr> ffg_record_at(Chain& chain, const BlockId& id) {
  return record_in(chain, nullptr, id);
}

}  // namespace tallwick::node::chain
