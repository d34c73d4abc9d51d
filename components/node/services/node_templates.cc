// The node's side of block templates and of submitted transactions: the
// pools are read under their own locks, in the order chain, pool.
#include <chrono>

#include "components/common/clock.h"
#include "components/node/pools/tip_checks.h"
#include "components/node/services/service_node.h"
#include "components/node/services/tip_services.h"
#include "components/node/switch/chain_switch.h"
#include "components/node/templates/template.h"

namespace tallwick::node {

namespace {

constexpr int kSubmitAttempts = 3;

}  // namespace

std::vector<consensus::Attestation> Node::attestations_for_template() {
  std::vector<PoolAttestation> entries;
  {
    std::lock_guard lock(attestation_mutex_);
    const uint64_t epoch = chain_.tip_height() / std::max<uint64_t>(chain_.params().ffg_epoch_length, 1);
    attestation_pool_.prune_to_epoch(epoch);
    entries = attestation_pool_.entries();
  }
  return attestation_pool::keep_for_template(entries, chain_, chain_.params().max_block_attestations);
}

Result<consensus::Block, std::string> Node::block_template(const Hash32& payout_lock) {
  const std::vector<consensus::Vote> votes = tip_votes(*this);
  std::lock_guard chain_lock(chain_mutex_);
  chain::TemplateBundle bundle;
  bundle.attestations = attestations_for_template();
  bundle.evidence = evidence_for_template(evidence_pool_, evidence_mutex_, chain_);
  std::lock_guard pool_lock(mempool_mutex_);
  auto b = chain::build_block_template(chain_, mempool_, payout_lock, common::unix_now(), votes, 0, bundle);
  if (!b) return fail(b.error().text());
  return std::move(*b);
}

Result<consensus::Txid, MempoolError> Node::submit_transaction(const consensus::Transaction& tx) {
  for (int attempt = 1;; ++attempt) {
    CoinOffer offer;
    {
      std::lock_guard chain_lock(chain_mutex_);
      std::lock_guard pool_lock(mempool_mutex_);
      offer = TW_TRY(chain::offer_at_tip(mempool_, tx, chain_));
    }
    offer = mempool::check_with_coins(std::move(offer), tx, chain_.params());
    std::lock_guard chain_lock(chain_mutex_);
    auto matches = chain::offer_matches_tip(offer, tx, chain_);
    if (!matches) return fail(MempoolError::of(std::move(matches).error()));
    if (*matches || attempt == kSubmitAttempts) {
      std::lock_guard pool_lock(mempool_mutex_);
      return mempool_.admit(tx, chain_, offer);
    }
  }
}

}  // namespace tallwick::node
