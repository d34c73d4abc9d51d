/*
 * Builds block templates on the tip, hands solved blocks to acceptance and keeps merged-mining
 * work from the time it is served until it is solved. Plain templates and merged work share one
 * builder, which gathers votes, attestations and evidence and runs a callback while the chain and
 * the mempool are still locked. Serving merged work uses that callback to store the template under
 * its header hash; the proof handed in later finds it by that hash and goes the same way as any
 * solved block. Only a block that became the tip counts as success.
 */
#include "components/node/services/work_server.h"

#include "components/common/clock.h"
#include "components/node/services/node.h"
#include "components/node/services/tip_services.h"
#include "components/node/switch/chain_switch.h"

namespace tallwick::node {

WorkError WorkError::from_template(const chain::TemplateError& e) {
  if (e.kind == chain::TemplateError::Kind::AlgorithmCapped)
    return WorkError{Kind::AlgorithmCapped, e.algo, {}};
  // The algorithm is left at 0 here even when the error names one; only the text carries it.
  return WorkError{Kind::Text, 0, e.text()};
}

namespace work {

namespace {

// Builds the template under the chain and mempool locks and hands it, with
// both still held, to `then(chain, template)`.
template <class Then>
auto with_template(Node& node, const Hash32& payout, uint8_t algo, Then&& then)
    -> decltype(then(std::declval<chain::Chain&>(), std::declval<consensus::Block>())) {
  const std::vector<consensus::Vote> votes = tip_votes(node);
  Guarded<chain::Chain>::Lock c(node.chain);
  chain::TemplateBundle bundle;
  // Both are picked with the chain locked, so they suit the tip the template is built on.
  bundle.attestations = node.attestations_for_template(*c);
  bundle.evidence = evidence_for_template(node.evidence_pool, *c);
  Guarded<Mempool>::Lock pool(node.mempool);
  // A clock before 1970 reads 0; the builder then takes its earliest time.
  auto block = chain::build_block_template(*c, *pool, payout, common::unix_now(), votes, algo, bundle);
  if (!block) return fail(std::move(block).error());
  // The callback runs under both locks and must not take either again.
  return then(*c, std::move(*block));
}

}  // namespace

chain::BlockId tip_id(Node& node) {
  return node.chain.with_lock([](const chain::Chain& c) { return c.tip(); });
}

Result<consensus::Block, chain::TemplateError> build_template(Node& node, const Hash32& payout,
                                                              uint8_t algo) {
  return with_template(
      node, payout, algo,
      [](chain::Chain&, consensus::Block b) -> Result<consensus::Block, chain::TemplateError> { return b; });
}

Result<consensus::Block, WorkError> block_template(Node& node, const Hash32& payout, uint8_t algo) {
  auto b = build_template(node, payout, algo);
  if (!b) return fail(WorkError::from_template(b.error()));
  return std::move(*b);
}

Result<void, std::string> submit_block(Node& node, const consensus::Block& block) {
  auto outcome = node.accept_block(block);
  if (!outcome) return fail(outcome.error().text());
  switch (outcome->kind) {
    case chain::StoreOutcome::Kind::Switched:
      return {};
    case chain::StoreOutcome::Kind::Known:
      return fail(std::string(kAlreadySubmitted));
    case chain::StoreOutcome::Kind::Stored:
      // The block was stored but the tip did not move to it, which the caller sees as a failure.
      break;
  }
  return fail(std::string(kSideBranch));
}

Result<ServedWork, std::string> serve_work(Node& node, const Hash32& payout, uint8_t algo) {
  // Refused before any lock is taken or template built.
  if (algo != static_cast<uint8_t>(consensus::Algo::Sha256d) &&
      algo != static_cast<uint8_t>(consensus::Algo::Scrypt))
    return fail(std::string(kMergedOnly));
  auto served =
      with_template(node, payout, algo,
                    [&](chain::Chain& c, consensus::Block b) -> Result<ServedWork, chain::TemplateError> {
                      const Hash32 id = b.header.hash();
                      Guarded<WorkStore>::Lock store(node.work);
                      // Storing under the chain lock ties the item to the tip it was built on. The
                      // store gets a copy, because the block itself is moved into the answer next.
                      store->put(id, MergedWork{b, payout}, c.tip());
                      return ServedWork{std::move(b), c.tip_height() + 1};
                    });
  if (!served) return fail(served.error().text());
  return std::move(*served);
}

Result<void, std::string> submit_aux(Node& node, const Hash32& work_id, const consensus::AuxPowProof& proof) {
  // The item is copied out, so the work lock is not held during acceptance.
  std::optional<MergedWork> item = node.work.with_lock([&](const WorkStore& s) { return s.find(work_id); });
  if (!item) return fail(std::string(kUnknownWork));
  item->block.proof = consensus::PowProof::aux_pow(proof);
  // A refusal returns here and leaves the item stored, so another proof can be tried.
  TW_TRY(submit_block(node, item->block));
  node.work.with_lock([&](WorkStore& s) { s.remove(work_id); });
  return {};
}

}  // namespace work
}  // namespace tallwick::node
