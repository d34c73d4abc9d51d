/*
 * Serves chain queries from a running node. A chain query holds the chain lock from its first
 * look-up to its last load, so one answer cannot mix two tips, though two calls in a row can.
 * Chain failures pass through answer(), which turns a BlockError into a SourceError; an unknown
 * block or a missing coin is a value instead. block_votes_report stands apart from the class and
 * works on a chain its caller has already locked.
 */
#include "components/node/services/node_chain_source.h"

#include <mutex>

#include "components/consensus/model/filter.h"
#include "components/consensus/stake/vote.h"
#include "components/node/services/node.h"
#include "components/node/services/tip_summaries.h"
#include "components/node/switch/chain_switch.h"

namespace tallwick::node {

using chain_source::CoinState;
using chain_source::SourceError;
using chain_source::SourceResult;

namespace {

SourceError text_of(const chain::BlockError& e) { return SourceError{SourceError::Kind::Failed, e.text()}; }

template <class T>
SourceResult<T> answer(chain::ChainResult<T> r) {
  if (!r) return fail(text_of(r.error()));
  return std::move(*r);
}

}  // namespace

namespace chain {

ChainResult<bool> block_votes_report(Chain& chain, const BlockId& id) {
  const IndexEntry* e = chain.index_entry(id);
  // Active ids sit at their height, so the tip has no entry after it: with heights 0 to 160 the
  // size is 161, and height 160 stops here because 161 >= 161.
  if (!e || !chain.is_on_active_chain(id) || e->height + 1 >= chain.active().size()) return false;
  const auto child = TW_TRY(chain.load_block(chain.active()[e->height + 1]));
  if (!child) return false;
  // Voter set, voting switch and seed are all read at the judged block, not at its child or at the
  // tip.
  const auto snapshot = TW_TRY(voter_snapshot_of(chain, id));
  const bool active = TW_TRY(voting_active_of(chain, id));
  const Hash32 seed = TW_TRY(vote_draw_seed(chain, id));
  auto outcome = consensus::vote::check_block_votes(child->votes, id, seed, e->header.time,
                                                    child->header.time, *snapshot, active, chain.params());
  // Votes that break a rule are an error, not a false; only votes that pass the check reach the
  // comparison below.
  if (!outcome) return fail(BlockError::of(std::move(outcome).error()));
  return *outcome == consensus::VoteOutcome::CancelsParent;
}

}  // namespace chain

SourceResult<chain_source::Tip> NodeChainSource::tip() {
  Guarded<chain::Chain>::Lock locked(node_.chain);
  chain::Chain& c = *locked;
  return chain_source::Tip{c.tip_height(), c.tip()};
}

SourceResult<std::optional<BlockId>> NodeChainSource::id_at(uint64_t height) {
  Guarded<chain::Chain>::Lock locked(node_.chain);
  chain::Chain& c = *locked;
  const auto& active = c.active();
  if (height >= active.size()) return std::optional<BlockId>();
  return std::optional<BlockId>(active[height]);
}

SourceResult<std::optional<chain_source::HeaderInfo>> NodeChainSource::header_info(const BlockId& id) {
  Guarded<chain::Chain>::Lock locked(node_.chain);
  chain::Chain& c = *locked;
  const chain::IndexEntry* e = c.index_entry(id);
  if (!e) return std::optional<chain_source::HeaderInfo>();
  // There is no active-chain test, so an indexed block on a side branch is answered too.
  return std::optional<chain_source::HeaderInfo>(
      chain_source::HeaderInfo{e->header, e->height, static_cast<uint256_t>(e->chain_work), e->proof_hash});
}

SourceResult<std::optional<consensus::BlockFilter>> NodeChainSource::block_filter(const BlockId& id) {
  // block() locks and unlocks by itself, so the filter is computed from an owned copy with the
  // chain free for others.
  const auto b = TW_TRY(block(id));
  if (!b) return std::optional<consensus::BlockFilter>();
  return std::optional<consensus::BlockFilter>(consensus::filter::block_filter(*b));
}

SourceResult<std::optional<consensus::Block>> NodeChainSource::block(const BlockId& id) {
  Guarded<chain::Chain>::Lock locked(node_.chain);
  chain::Chain& c = *locked;
  return answer(c.load_block(id));
}

SourceResult<bool> NodeChainSource::block_votes(const BlockId& id) {
  Guarded<chain::Chain>::Lock locked(node_.chain);
  chain::Chain& c = *locked;
  return answer(chain::block_votes_report(c, id));
}

SourceResult<std::vector<consensus::Transaction>> NodeChainSource::pending() {
  Guarded<Mempool>::Lock pool(node_.mempool);
  std::vector<consensus::Transaction> out;
  out.reserve(pool->size());
  for (const auto& [txid, entry] : pool->entries()) out.push_back(entry.tx);
  return out;
}

SourceResult<consensus::Txid> NodeChainSource::submit_tx(const consensus::Transaction& tx) {
  auto id = node_.submit_transaction(tx);
  if (!id) return fail(SourceError{SourceError::Kind::Failed, id.error().text()});
  return *id;
}

SourceResult<CoinState> NodeChainSource::coin(const consensus::OutPoint& outpoint) {
  Guarded<chain::Chain>::Lock locked(node_.chain);
  chain::Chain& c = *locked;
  const auto coin = TW_TRY(answer(c.coin(outpoint)));
  // The order decides the answer: a coin absent at the tip is gone before any finality record is
  // read.
  if (!coin) return CoinState::gone();
  const auto ffg = TW_TRY(answer(chain::ffg_record_at(c, c.tip())));
  const consensus::FfgUnbonding* u = ffg->state.unbonding.find(outpoint);
  // A coin with no unbonding entry is free; an entry whose epoch is still unset is pending, and
  // one with epoch 7 answers at_epoch(7).
  if (!u) return CoinState::free();
  if (u->withdrawable_epoch == consensus::kFfgUnset) return CoinState::pending();
  return CoinState::at_epoch(u->withdrawable_epoch);
}

SourceResult<std::vector<consensus::Evidence>> NodeChainSource::block_part(const BlockId& id) {
  Guarded<chain::Chain>::Lock locked(node_.chain);
  chain::Chain& c = *locked;
  const auto b = TW_TRY(answer(c.load_block(id)));
  // An unknown block and a block without evidence both give an empty list.
  if (!b) return std::vector<consensus::Evidence>{};
  return b->evidence;
}

SourceResult<std::optional<std::vector<BlsKey48>>> NodeChainSource::period_state(const BlockId& id) {
  Guarded<chain::Chain>::Lock locked(node_.chain);
  chain::Chain& c = *locked;
  // No value means off the active chain; an active block with nobody banned gives an empty list.
  if (!c.is_on_active_chain(id)) return std::optional<std::vector<BlsKey48>>();
  const auto ffg = TW_TRY(answer(chain::ffg_record_at(c, id)));
  return std::optional<std::vector<BlsKey48>>(
      std::vector<BlsKey48>(ffg->state.banned.begin(), ffg->state.banned.end()));
}

}  // namespace tallwick::node
