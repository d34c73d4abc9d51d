// The node's side of block templates and of submitted transactions: the
// pools are read under their own locks, each after the chain's.
#include <chrono>

#include "components/common/clock.h"
#include "components/node/pools/tip_checks.h"
#include "components/node/services/node.h"
#include "components/node/services/tip_services.h"
#include "components/node/switch/chain_switch.h"
#include "components/node/templates/template.h"

namespace tallwick::node {

namespace {

constexpr int kSubmitAttempts = 3;

}  // namespace

std::vector<consensus::Attestation> Node::attestations_for_template(chain::Chain& c) {
  // The epoch of the block being built, not of the tip.
  const uint64_t epoch = (c.tip_height() + 1) / std::max<uint64_t>(c.params().ffg_epoch_length, 1);
  std::vector<PoolAttestation> aggregates = attestation_pool.with_lock([&](AttestationPool& pool) {
    pool.prune(epoch);
    // Every key is accepted here; keep_for_template selects against the chain after the pool lock
    // is released.
    return pool.aggregate([](const BlsKey48&) { return true; });
  });
  return attestation_pool::keep_for_template(aggregates, c, c.params().max_block_attestations);
}

std::vector<consensus::AttestationData> Node::finality_vote_history(const BlsKey48& key) {
  return attestation_pool.with_lock([&](const AttestationPool& pool) { return pool.history_of(key); });
}

Result<consensus::Block, chain::TemplateError> Node::block_template(const Hash32& payout_lock) {
  const std::vector<consensus::Vote> votes = tip_votes(*this);
  Guarded<chain::Chain>::Lock c(chain);
  chain::TemplateBundle bundle;
  bundle.attestations = attestations_for_template(*c);
  bundle.evidence = evidence_for_template(evidence_pool, *c);
  // Chain before mempool, as in admit_transaction; the opposite order in one place could deadlock
  // the two.
  Guarded<Mempool>::Lock pool(mempool);
  return chain::build_block_template(*c, *pool, payout_lock, common::unix_now(), votes, 0, bundle);
}

Result<consensus::Txid, MempoolError> Node::submit_transaction(const consensus::Transaction& tx,
                                                               std::optional<uint64_t> source) {
  auto admitted = admit_transaction(tx);
  // The one relay of a transaction: the dispatcher does not send it again.
  if (admitted) broadcast(wire::Message(wire::msg::Tx{tx}), source);
  return admitted;
}

// Takes the offer under both locks, checks it with neither held, then locks the chain again to see
// whether the offer still fits the tip; if not, it starts over with a new offer.
Result<consensus::Txid, MempoolError> Node::admit_transaction(const consensus::Transaction& tx) {
  for (int attempt = 1;; ++attempt) {
    CoinOffer offer;
    {
      Guarded<chain::Chain>::Lock c(chain);
      Guarded<Mempool>::Lock pool(mempool);
      offer = TW_TRY(chain::offer_at_tip(*pool, tx, *c));
    }
    offer = mempool::check_with_coins(std::move(offer), tx, params());
    Guarded<chain::Chain>::Lock c(chain);
    auto matches = chain::offer_matches_tip(offer, tx, *c);
    if (!matches) return fail(MempoolError::of(std::move(matches).error()));
    // The chain stays locked from the match through admit, so the tip cannot move in between. If
    // the tip moves during attempts 1 and 2, attempt 3 goes to admit whether or not it matches,
    // which ends the loop.
    if (*matches || attempt == kSubmitAttempts) {
      Guarded<Mempool>::Lock pool(mempool);
      return pool->admit(tx, *c, offer);
    }
  }
}

}  // namespace tallwick::node
