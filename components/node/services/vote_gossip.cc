// Finality votes from peers and from the core, the drawn voters still due on
// the tip, and the operator's switch to another final branch.
#include <fmt/format.h>

#include "base/checked.h"
#include "components/consensus/model/bls.h"
#include "components/consensus/stake/ffg_signing.h"
#include "components/consensus/stake/vote.h"
#include "components/node/services/node.h"
#include "components/node/services/tip_services.h"
#include "components/node/services/tip_summaries.h"
#include "components/node/store/ffg_store.h"

namespace tallwick::node {

namespace {

using O = FinalityVoteOutcome::Kind;

// Counts bytes of the bit field, not members: 8,192 bytes have room for 65,536 positions.
constexpr std::size_t kMaxVoteBits = 8'192;
// With the tip in epoch 100, this and the next constant let a refused vote go on as possible
// evidence for targets 87 to 102.
constexpr uint64_t kEpochsAhead = 2;
constexpr uint64_t kEpochsBehind = 13;

// The signed message is made from the vote's data alone, so the same check serves a key the tip
// names and a key the peer names.
bool signature_holds(const consensus::Params& p, const BlsKey48& key, const consensus::Attestation& a) {
  const Hash32 msg = consensus::ffg_signing_hash(p, "vote", a.data.to_bytes());
  return consensus::ffg::verify_bls(key, msg, a.signature);
}

// The tip's finality: on, and the lowest epoch that still counts.
std::pair<bool, uint64_t> finality_view(chain::Chain& c) {
  // A state that cannot be read gives the same answer as finality being off.
  auto s = chain::tip_ffg_state(c);
  if (!s || !(*s)->finality_since) return {false, 0};
  // One epoch below the start still counts: a start of 5 gives 4, and a start of 0 stays 0.
  return {true, saturating::sub<uint64_t>(*(*s)->finality_since, 1)};
}

}  // namespace

// Checks run from cheap to costly: the shape of the bits, the pool, the chain, and the signature
// last. The outcome's last field is true only when the vote was new and has been broadcast. The
// allowance is asked only for votes that take the conflicting path.
FinalityVoteOutcome Node::accept_finality_vote(const consensus::Attestation& a,
                                               const std::optional<BlsKey48>& signer,
                                               std::optional<uint64_t> sender,
                                               const std::function<bool()>& allowance) {
  if (a.bits.size() > kMaxVoteBits) return {O::Ignored, {}, false};
  const std::optional<uint64_t> position = single_member(a.bits);
  if (!position) return {O::Ignored, {}, false};
  // A vote already pooled ends here, before the chain lock and the signature check, and is not
  // relayed again.
  if (attestation_pool.with_lock(
          [&](AttestationPool& p) { return p.contains(a.committee, a.data, *position); }))
    return {O::Accepted, {}, false};

  chain::AttestationSigner member;
  bool conflicting = false;
  {
    // This scope must close before the conflicting path is entered, since that path takes the
    // chain lock itself. It also keeps signature checks out of the lock.
    Guarded<chain::Chain>::Lock c(chain);
    auto members = chain::check_attestation_at_tip(*c, a);
    if (!members) {
      const chain::BlockError& e = members.error();
      // Only a broken rule says something about the vote; any other error is the chain's own and
      // is reported as such.
      if (e.kind != chain::BlockError::Kind::Rule) return {O::ChainError, e.text(), false};
      auto state = chain::tip_ffg_state(*c);
      if (!state) return {O::ChainError, state.error().text(), false};
      // The maximum keeps an epoch length of zero from dividing by zero.
      const uint64_t tip_epoch = c->tip_height() / std::max<uint64_t>(params().ffg_epoch_length, 1);
      const auto& since = (*state)->finality_since;
      const uint64_t target = a.data.target_epoch;
      // A vote the tip refuses may still prove that its signer voted twice. It needs a named
      // signer, finality switched on and a target within both limits: with the tip in epoch 100
      // and finality since 95, targets 94 to 102 pass.
      bool second_road = signer && since && target >= saturating::sub<uint64_t>(*since, 1) &&
                         target <= tip_epoch + kEpochsAhead &&
                         target >= saturating::sub(tip_epoch, kEpochsBehind);
      if (second_road) {
        // The duty lookup comes after the plain comparisons, so votes outside the window never
        // cost it.
        auto duty = chain::epoch_duty_of(*c, *signer);
        if (!duty) return {O::ChainError, duty.error().text(), false};
        second_road = *duty;
      }
      if (!second_road) return {O::Invalid, e.rule->text(), false};
      conflicting = true;
    } else if (members->empty()) {
      // No rule was broken, but there is no member whose key could be checked.
      return {O::Ignored, {}, false};
    } else {
      member = members->front();
    }
  }
  if (conflicting) return accept_conflicting_finality_vote(a, *signer, sender, allowance);

  // A vote without a named signer skips this test and is checked against the key the tip gives for
  // its position.
  if (signer && *signer != member.key) return {O::WrongKey, {}, false};
  if (member.counted) return {O::Accepted, {}, false};
  if (!signature_holds(params(), member.key, a)) return {O::BadSignature, {}, false};
  // History and pool change under one lock. The history is recorded even when the insert reports
  // nothing new, and only the insert's answer decides the relay.
  const bool fresh = attestation_pool.with_lock([&](AttestationPool& p) {
    p.record_history(member.key, a.data);
    return p.insert(a, member.key, *position, uint64_t{a.bits.size()} * 8);
  });
  (void)evidence_from_vote({{member.key}, a.data, a.signature});
  if (fresh) broadcast(wire::Message(wire::msg::FinalityVote{a, member.key}), sender);
  return {O::Accepted, {}, fresh};
}

// Redundant votes are dropped first, so they use up neither the allowance nor a signature check. A
// vote is relayed only if it yields evidence.
FinalityVoteOutcome Node::accept_conflicting_finality_vote(const consensus::Attestation& a,
                                                           const BlsKey48& signer,
                                                           std::optional<uint64_t> sender,
                                                           const std::function<bool()>& allowance) {
  // The view is copied out, so the chain lock is free again before the evidence pool is locked.
  const auto [finality_on, floor] = chain.with_lock([](chain::Chain& c) { return finality_view(c); });
  if (evidence_pool.with_lock([&, on = finality_on, below = floor](EvidencePool& p) {
        return p.vote_is_redundant(signer, a.data, on, below);
      }))
    return {O::Accepted, {}, false};
  if (!allowance()) return {O::Accepted, {}, false};
  if (!signature_holds(params(), signer, a)) return {O::BadSignature, {}, false};
  attestation_pool.with_lock([&](AttestationPool& p) { p.record_history(signer, a.data); });
  if (!evidence_from_vote({{signer}, a.data, a.signature})) return {O::Accepted, {}, false};
  broadcast(wire::Message(wire::msg::FinalityVote{a, signer}), sender);
  return {O::Accepted, {}, true};
}

// With no signer named, a vote the tip refuses ends as invalid, so the allowance passed here is
// never asked.
FinalityVoteOutcome Node::submit_finality_vote(const consensus::Attestation& a) {
  return accept_finality_vote(a, std::nullopt, std::nullopt, [] { return true; });
}

Result<TipVoteStatus, chain::BlockError> Node::tip_vote_status() {
  Guarded<chain::Chain>::Lock c(chain);
  const TipVoters voters = TW_TRY(chain::tip_voters(*this, *c));
  TipVoteStatus out{voters.tip, {}};
  if (!voters.voters) return out;
  const chain::IndexEntry* e = c->index_entry(voters.tip);
  const uint64_t tip_time = e ? e->header.time : 0;
  // Voters come due in draw order as the tip ages, so this is the length of the window and not the
  // number of votes missing.
  const uint64_t due =
      consensus::vote::voter_count(tip_time, now(), uint64_t{voters.voters->size()}, params());
  Guarded<VotePool>::Lock pool(vote_pool);
  // Pooled and banned voters keep their place in the window and nobody moves up: with seven due
  // and one already pooled, six are listed.
  for (std::size_t i = 0; i < voters.voters->size() && i < due; ++i) {
    const consensus::StakeEntry& s = (*voters.voters)[i];
    if (pool->contains({voters.tip, s.outpoint})) continue;
    if (voters.banned && voters.banned->contains(s.finality_key)) continue;
    out.due.push_back(s);
  }
  return out;
}

Result<void, chain::BlockError> Node::choose_final(const BlockId& id) {
  bool moved = false;
  {
    Guarded<chain::Chain>::Lock c(chain);
    // A refused choice returns here, before the pools or the filter are touched.
    const chain::TipChange change = TW_TRY(chain::choose_final(*c, id));
    moved = true;
    // Done with the chain still locked, so the pool is matched to the very tip the change led to.
    mempool.with_lock(
        [&](Mempool& pool) { pool.refresh_after_block(change.connected, change.disconnected, *c); });
    // Refusals were judged on the old branch and may not hold on the new one.
    rejected_txs.with_lock([](RejectFilter& f) { f.clear(); });
    // The epoch of the next block, not of the tip: with epochs of 100 blocks, a tip at 199 gives
    // 2.
    const uint64_t epoch = (c->tip_height() + 1) / std::max<uint64_t>(params().ffg_epoch_length, 1);
    attestation_pool.with_lock([&](AttestationPool& p) { p.prune(epoch); });
  }
  if (moved) refresh_evidence_pool(true);
  if (auto notice = tip_ffg_message(*this)) broadcast(wire::Message(*notice));
  broadcast(wire::Message(wire::msg::TxInventory{{id}}));
  return {};
}

}  // namespace tallwick::node
