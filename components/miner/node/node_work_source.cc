#include "components/miner/node/node_work_source.h"

#include "components/common/clock.h"
#include "components/node/pools/evidence_pool.h"
#include "components/node/services/node.h"
#include "components/node/services/tip_services.h"
#include "components/node/templates/template.h"

namespace tallwick::miner {

Result<consensus::BlockId, std::string> NodeWorkSource::tip_id() {
  return node_->chain.with_lock([](const node::chain::Chain& c) { return c.tip(); });
}

// The node's own template path with the lane's algorithm in place of its
// SHA-256d default: the same votes, pools and lock order.
Result<consensus::Block, WorkError> NodeWorkSource::block_template(const Hash32& payout,
                                                                   consensus::Algo algo) {
  node::Node& n = *node_;
  const std::vector<consensus::Vote> votes = node::tip_votes(n);
  Result<consensus::Block, node::chain::TemplateError> b = [&] {
    Guarded<node::chain::Chain>::Lock c(n.chain);
    node::chain::TemplateBundle bundle;
    bundle.attestations = n.attestations_for_template(*c);
    bundle.evidence = node::evidence_for_template(n.evidence_pool, *c);
    Guarded<node::Mempool>::Lock pool(n.mempool);
    return node::chain::build_block_template(*c, *pool, payout, common::unix_now(), votes,
                                             static_cast<uint8_t>(algo), bundle);
  }();
  if (b) return std::move(*b);
  if (b.error().kind == node::chain::TemplateError::Kind::AlgorithmCapped)
    return fail(WorkError::capped(static_cast<consensus::Algo>(b.error().algo)));
  return fail(WorkError::other(b.error().text()));
}

Result<void, WorkError> NodeWorkSource::submit_block(const consensus::Block& block) {
  auto r = node_->accept_block(block);
  if (!r) return fail(WorkError::other(r.error().text()));
  switch (r->kind) {
    case node::chain::StoreOutcome::Kind::Known:
      return fail(WorkError::other("block was already submitted"));
    case node::chain::StoreOutcome::Kind::Stored:
      return fail(WorkError::other("another block got there first; this one is not on the main chain"));
    case node::chain::StoreOutcome::Kind::Switched:
      break;
  }
  return {};
}

}  // namespace tallwick::miner
