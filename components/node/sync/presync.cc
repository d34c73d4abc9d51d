/*
 * Weighs a peer's branch in two passes and keeps the outcome in a PresyncSession. start opens the
 * session at a parent we hold. prepare_answer must then run before an answer is handled, because
 * it copies from our chain what the passes can't look up themselves. follow_headers extends the
 * session's branch and records ids, falling back to samples once the list is full. handle_headers
 * goes over the same heights with proofs, compares ids with those records and moves them from
 * pending to confirmed. It works on a copy, so a refused answer leaves the phase's branch and
 * queues as they were.
 */
#include "components/node/sync/presync.h"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>

#include "base/bytes.h"
#include "components/common/hash.h"
#include "components/consensus/pow/pow.h"
#include "components/consensus/rules/branch.h"
#include "components/pow-algos/kawpow_ref.h"

namespace tallwick::node::presync {

using consensus::BlockRuleError;
using Kind = PresyncError::Kind;

namespace {

constexpr uint64_t kFirstSeedChange = 2'113;
constexpr uint64_t kSeedLagPlusOne = 65;

PresyncError err(Kind k, std::string m) { return PresyncError::of(k, std::move(m)); }

// Rounds h minus 65 down to a multiple of the seed interval. The early return gives 0 for low
// heights and also keeps the unsigned subtraction from wrapping below 65. At 2113 the subtraction
// gives 2048; with an interval of 2048, heights 2113 to 4160 share seed height 2048 and 4161 moves
// on to 4096.
uint64_t seed_height_for(uint64_t h) {
  if (h < kFirstSeedChange) return 0;
  return (h - kSeedLagPlusOne) / consensus::branch::kSeedInterval * consensus::branch::kSeedInterval;
}

consensus::ChainLookup seed_lookup(const PresyncSession& s) {
  // The lambda holds a reference to the session, so it must not outlive it. A height that
  // prepare_answer didn't note gives nullopt, not an error.
  return [&s](uint64_t h) -> std::optional<BlockId> {
    auto it = s.seeds.find(h);
    if (it == s.seeds.end()) return std::nullopt;
    return it->second;
  };
}

// The id the first pass recorded for height h, when it kept one.
std::optional<BlockId> record_for(const PresyncSession& s, uint64_t h) {
  if (h <= s.fork_height) return std::nullopt;
  // Counts from 1 at the first header above the fork, hence the "- 1" in the index: with the fork
  // at 100, height 101 is recorded[0].
  const uint64_t above = h - s.fork_height;
  if (!s.overflow) {
    if (above - 1 < s.recorded.size()) return s.recorded[above - 1];
    return std::nullopt;
  }
  // The tip has a record even when it falls between two samples; without it the ids after the last
  // sample could not be confirmed.
  if (h == s.branch.tip_height) return s.branch.tip_id;
  const uint64_t every = s.limits.sample_interval;
  if (every == 0 || above % every != 0) return std::nullopt;
  // With the fork at 100 and an interval of 20, height 140 is 40 above, so it reads samples[1];
  // height 130 has no record.
  if (above / every - 1 < s.samples.size()) return s.samples[above / every - 1];
  return std::nullopt;
}

// Holds what one RandomX check needs once the loop over the answer is done, including the block id
// for the error message.
struct DeferredPowCheck {
  Bytes input;
  Hash32 seed{};
  uint256_t target = 0;
  BlockId block_id{};
};

// RandomX target checks are only noted here, to be run after the answer's
// loop in seed order; everything else goes to the engines at once.
class DeferringPowContext final : public consensus::PowCheckContext {
 public:
  DeferringPowContext(consensus::PowEngines& engines, std::vector<DeferredPowCheck>& deferred,
                      const BlockId& id)
      : engines_(engines), deferred_(deferred), id_(id) {}

  Result<pow_algos::RandomxLightVm*, BlockRuleError> randomx_vm(const Hash32& seed) override {
    return engines_.randomx_machine(seed);
  }
  Result<std::shared_ptr<const pow_algos::KawpowEpoch>, BlockRuleError> kawpow_epoch(
      uint64_t epoch) override {
    return engines_.kawpow_context(epoch);
  }
  Result<std::optional<Hash32>, BlockRuleError> check_randomx(const Hash32& seed, ByteView blob,
                                                              const uint256_t& target) override {
    defer_randomx_check(seed, blob, target);
    // An empty optional inside a success: no error, but no hash either, since the hashing comes
    // later in hash_checks.
    return std::optional<Hash32>();
  }
  void defer_randomx_check(const Hash32& seed, ByteView blob, const uint256_t& target) {
    // Copies the blob, because the view need not stay valid after this call.
    deferred_.push_back({Bytes(blob.begin(), blob.end()), seed, target, id_});
  }

 private:
  consensus::PowEngines& engines_;
  std::vector<DeferredPowCheck>& deferred_;
  BlockId id_;
};

// Keeps apart an engine that failed on our side (Unusable) and a proof that is wrong
// (ProofFailed).
PresyncError proof_error(const BlockRuleError& e) {
  if (e.kind == BlockRuleError::Kind::PowEngine) return err(Kind::Unusable, e.engine);
  return err(Kind::ProofFailed, e.text());
}

// Stable: equal seeds side by side, groups in the order their seed first
// appears, so each machine is fetched or built once per group.
void order_by_seed(std::vector<DeferredPowCheck>& checks) {
  std::map<Hash32, std::size_t> group;
  // emplace does nothing for a seed already present, so a seed keeps the number of its first
  // appearance. Seeds B, A, B give B 0 and A 1, and the sort yields B, B, A.
  for (const auto& c : checks) group.emplace(c.seed, group.size());
  std::stable_sort(checks.begin(), checks.end(), [&](const DeferredPowCheck& a, const DeferredPowCheck& b) {
    return group.at(a.seed) < group.at(b.seed);
  });
}

// Hashes the noted inputs and stops at the first one that misses its target. verified goes up per
// passed check, so the caller has the right count after a failure too. A seed the shared engines
// already hold is hashed there; otherwise the spare engines do it.
Result<void, PresyncError> hash_checks(std::vector<DeferredPowCheck>& checks, chain::SharedPow& shared,
                                       chain::SparePow& spare, uint64_t& verified) {
  order_by_seed(checks);
  const bool le = consensus::pow::compares_little_endian(consensus::Algo::RandomX);
  using EnginesLock = Guarded<consensus::PowEngines>::Lock;
  std::unique_ptr<EnginesLock> spare_lock;
  const Hash32* last_seed = nullptr;
  for (const DeferredPowCheck& c : checks) {
    std::optional<Hash32> hash;
    // While the spare lock is held for this same seed, the shared engines aren't asked again, so
    // the spare machine serves the rest of the group under one lock.
    if (!(spare_lock && last_seed && *last_seed == c.seed)) {
      // Must come before the shared lock is taken: the two engine locks are not to be held
      // together. The shared lock in turn ends with this block, before the spare one is taken
      // below.
      spare_lock.reset();
      EnginesLock engines(shared.engines);
      if (engines->has_randomx(c.seed)) {
        auto vm = engines->randomx_machine(c.seed);
        if (!vm) return fail(proof_error(vm.error()));
        hash = (*vm)->hash(c.input);
      }
    }
    if (!hash) {
      if (!spare_lock) spare_lock = std::make_unique<EnginesLock>(spare.engines);
      auto vm = (*spare_lock)->randomx_machine(c.seed);
      if (!vm) return fail(proof_error(vm.error()));
      hash = (*vm)->hash(c.input);
    }
    // Points into checks, which stays valid because the vector isn't changed after the sort.
    last_seed = &c.seed;
    if (!consensus::pow::hash_meets_target(*hash, le, c.target))
      return fail(err(Kind::ProofFailed,
                      "header " + hex::encode(c.block_id) + ": its proof of work doesn't meet its target"));
    ++verified;
  }
  return {};
}

// Moves the pending ids, up to the last one a first-pass record vouches
// for, to the confirmed queue.
Result<void, PresyncError> confirm(PresyncSession& s, chain::ProofPhase& phase, uint64_t first_height) {
  // The scan finishes before anything is moved, so a contradiction leaves both queues as they came
  // in. A match also vouches for the unrecorded ids before it, since the headers are linked by
  // prev_id.
  std::optional<std::size_t> last_match;
  for (std::size_t j = 0; j < phase.pending.size(); ++j) {
    const auto rec = record_for(s, first_height + j);
    if (!rec) continue;
    if (*rec != phase.pending[j])
      return fail(err(Kind::Contradicted, "headers that differ from the ones it sent before"));
    last_match = j;
  }
  if (!last_match) return {};
  // Ids after the last match stay pending for a later answer. With 50 ids from 101 and samples at
  // 120 and 140, last_match is 39: 40 ids move and 10 stay.
  const auto end = phase.pending.begin() + static_cast<std::ptrdiff_t>(*last_match + 1);
  phase.confirmed.insert(phase.confirmed.end(), phase.pending.begin(), end);
  phase.pending.erase(phase.pending.begin(), end);
  return {};
}

}  // namespace

// The proof is part of the key, so the same header with another proof isn't taken for one already
// verified.
Hash32 proof_key(const consensus::BlockHeader& header, const consensus::PowProof& proof) {
  Bytes b;
  consensus::block::encode_header_and_proof(b, header, proof);
  return common::hash::sha256d(b);
}

Result<PresyncSession, PresyncError> start(chain::Chain& chain, const BlockId& parent, PresyncLimits limits,
                                           uint64_t now) {
  const chain::IndexEntry* e = chain.index_entry(parent);
  if (!e) return fail(err(Kind::Unusable, "headers that connect to nothing we have"));
  if (e->invalid) return fail(err(Kind::Rejected, "headers on an invalid branch"));
  PresyncSession s;
  constexpr const char* kLeaves = "a branch leaving the release's checkpoint";
  if (const auto& cp = chain.params().assumed_checkpoint) {
    // Three cases: a parent at or above the checkpoint must descend from it; a parent below it is
    // refused if our active chain already holds the checkpoint, as the new branch would fork off
    // beneath it; otherwise follow_headers compares the id when the branch reaches that height.
    if (e->height >= cp->height) {
      if (chain.branch(parent, e->height).ancestor_at(cp->height) != cp->hash)
        return fail(err(Kind::Unusable, kLeaves));
    } else if (chain.tip_height() >= cp->height && chain.active()[cp->height] == cp->hash) {
      return fail(err(Kind::Unusable, kLeaves));
    } else {
      s.checkpoint_pending = true;
      s.checkpoint_height = cp->height;
      s.checkpoint_id = cp->hash;
    }
  }
  auto branch = chain::branch_work_check(chain, parent);
  if (!branch) {
    // Asks the chain again, to tell a parent that has vanished from another failure of the work
    // check.
    const bool gone = !chain.knows_block(parent);
    return fail(err(Kind::Unusable, gone ? "the fork point went missing" : branch.error().text()));
  }
  s.branch = std::move(*branch);
  s.limits = limits;
  s.fork_id = parent;
  s.fork_height = e->height;
  s.fork_work = e->chain_work;
  s.last_progress = now;
  return s;
}

// Call it before each answer with that answer's ids in order: invalid_branch and known describe
// one answer and are overwritten here, while seeds build up over the session.
void prepare_answer(PresyncSession& s, const chain::Chain& chain, const std::vector<BlockId>& ids) {
  s.invalid_branch = std::any_of(ids.begin(), ids.end(), [&](const BlockId& id) {
    const chain::IndexEntry* e = chain.index_entry(id);
    return e && e->invalid;
  });
  // The answer continues the proof pass if one is under way, else the first pass; the seed heights
  // depend on which.
  const uint64_t tip = s.proof ? s.proof->branch.tip_height : s.branch.tip_height;
  const chain::BranchView fork = chain.branch(s.fork_id, s.fork_height);
  for (uint64_t i = 0; i < ids.size(); ++i) {
    const uint64_t sh = seed_height_for(tip + 1 + i);
    // Seed heights don't fall as the height grows, so the later ones would be above the fork too,
    // where our own chain says nothing about the peer's branch.
    if (sh > s.fork_height) break;
    if (s.seeds.contains(sh)) continue;
    if (auto id = fork.ancestor_at(sh)) s.seeds.emplace(sh, *id);
  }
  if (s.proof) {
    s.proof->known.clear();
    for (const BlockId& id : ids) s.proof->known.push_back(chain.knows_block(id));
  }
}

// Applies headers one at a time to the session itself. On a refusal the ones before it stay
// applied, unlike in handle_headers.
Result<void, PresyncError> follow_headers(PresyncSession& s,
                                          const std::vector<consensus::HeaderWithHash>& headers, bool more,
                                          const consensus::Params& params, uint64_t now) {
  if (s.proof) return fail(err(Kind::Rejected, "headers without proofs where proofs were asked for"));
  if (s.invalid_branch) return fail(err(Kind::Rejected, "a branch through a block known to be invalid"));
  const consensus::ChainLookup lookup = seed_lookup(s);
  for (const auto& [header, proof_hash] : headers) {
    if (header.prev_id != s.branch.tip_id)
      return fail(err(Kind::Rejected, "headers that don't follow one another"));
    if (s.branch.count >= s.limits.max_branch_headers)
      return fail(err(Kind::Rejected, "a branch longer than a presync weighs"));
    auto added = consensus::branch::extend_branch(s.branch, header, proof_hash, now, params, lookup);
    if (!added) {
      switch (added.error().kind) {
        // Not a fault of the peer: the headers so far are kept, and clearing more_headers marks
        // the answer as the last one for now.
        case BlockRuleError::Kind::TimeTooNew:
          s.too_new = true;
          s.more_headers = false;
          return {};
        case BlockRuleError::Kind::PowEngine:
          return fail(err(Kind::Unusable, "a header this node can't check"));
        default:
          return fail(err(Kind::Rejected, added.error().text()));
      }
    }
    s.last_progress = now;
    const uint64_t h = s.branch.tip_height;
    if (s.checkpoint_pending && h == s.checkpoint_height) {
      if (s.branch.tip_id != s.checkpoint_id)
        return fail(err(Kind::Unusable, "a branch leaving the release's checkpoint"));
      s.checkpoint_pending = false;
    }
    const uint64_t above = h - s.fork_height;
    // Samples are taken from the start, before it is known whether the full list will overflow,
    // because the early ids are gone once it does.
    if (s.limits.sample_interval != 0 && above % s.limits.sample_interval == 0)
      s.samples.push_back(s.branch.tip_id);
    if (!s.overflow) {
      if (s.recorded.size() < s.limits.max_recorded_ids) {
        s.recorded.push_back(s.branch.tip_id);
      } else {
        // The header past the limit drops the whole list for good; with a limit of 50 that is the
        // 51st. From then on record_for uses samples and the tip.
        s.recorded.clear();
        s.recorded.shrink_to_fit();
        s.overflow = true;
      }
    }
  }
  s.more_headers = more;
  return {};
}

Result<void, PresyncError> handle_headers(PresyncSession& s,
                                          const std::vector<consensus::HeaderWithProof>& entries,
                                          chain::SharedPow& shared, chain::SparePow& spare,
                                          const consensus::Params& params, uint64_t now) {
  if (!s.proof) return fail(err(Kind::Rejected, "headers with proofs nobody asked for"));
  if (s.invalid_branch) return fail(err(Kind::Rejected, "a branch through a block known to be invalid"));
  chain::ProofPhase& phase = *s.proof;
  const uint64_t T = s.branch.tip_height;
  const uint64_t P = phase.branch.tip_height;
  if (entries.empty() && P < T) return fail(err(Kind::Contradicted, "no more headers of the branch it sent"));
  // Headers past the first pass's tip are ignored: with T at 200, P at 150 and 51 entries, n is
  // 50. The test of T > P keeps the subtraction from wrapping.
  const std::size_t n = std::min<uint64_t>(entries.size(), T > P ? T - P : 0);

  const consensus::ChainLookup lookup = seed_lookup(s);
  consensus::BranchState copy = phase.branch;
  std::vector<Hash32> keys;
  std::vector<BlockId> ids;
  std::vector<DeferredPowCheck> deferred;
  uint64_t verified = 0;

  // A lambda, so that an early return still reaches the line that adds the verified count to the
  // session.
  auto run = [&]() -> Result<void, PresyncError> {
    for (std::size_t i = 0; i < n; ++i) {
      const consensus::HeaderWithProof& entry = entries[i];
      const BlockId id = consensus::block::block_id_of_entry(entry);
      if (entry.header.prev_id != copy.tip_id)
        return fail(err(Kind::Rejected, "headers that don't follow one another"));
      // Compared before any proof is checked, so a differing header costs no proof work.
      if (const auto rec = record_for(s, copy.tip_height + 1); rec && *rec != id)
        return fail(err(Kind::Contradicted, "headers that differ from the ones it sent before"));
      // An index past the end of known counts as unknown, so its proof gets checked.
      const bool known = i < phase.known.size() && phase.known[i];
      std::optional<Hash32> key;
      if (!known) {
        const Hash32 k = proof_key(entry.header, entry.proof);
        if (!shared.verified.with_lock([&](const chain::VerifiedProofCache& c) { return c.contains(k); }))
          key = k;
      }
      std::optional<consensus::BranchState> snapshot;
      // The header is checked against the state before it, which extend_branch is about to change.
      // Blocks we hold and cached proofs need no copy.
      if (key) snapshot = copy;
      auto added =
          consensus::branch::extend_branch(copy, entry.header, entry.proof.hash(), now, params, lookup);
      if (!added) {
        const auto k = added.error().kind;
        if (k == BlockRuleError::Kind::TimeTooNew || k == BlockRuleError::Kind::PowEngine)
          return fail(err(Kind::Unusable, "a header this node can't check now"));
        return fail(err(Kind::Rejected, added.error().text()));
      }
      ids.push_back(id);
      if (!snapshot) continue;
      keys.push_back(*key);
      const std::size_t before = deferred.size();
      const bool kawpow_uncached = [&] {
        if (entry.header.algo != consensus::Algo::KawPow ||
            entry.proof.tag() != consensus::PowProof::Tag::Native)
          return false;
        // The header's own height is one above the snapshot's tip.
        const uint64_t epoch = (snapshot->tip_height + 1) / pow_algos::kKawpowEpochLength;
        return !shared.engines.with_lock([&](const consensus::PowEngines& e) { return e.has_kawpow(epoch); });
      }();
      auto check = [&](consensus::PowEngines& engines) {
        DeferringPowContext ctx(engines, deferred, id);
        return consensus::branch::check_branch_header(*snapshot, entry.header, entry.proof, ctx, params,
                                                      lookup);
      };
      // A KawPow epoch the shared engines lack goes to the spare ones, which leaves the shared
      // lock free for others meanwhile.
      auto checked = kawpow_uncached ? spare.engines.with_lock(check) : shared.engines.with_lock(check);
      if (!checked) return fail(proof_error(checked.error()));
      // A check that added to deferred isn't proven yet; hash_checks counts it once its hash meets
      // the target.
      if (deferred.size() == before) ++verified;
    }
    return hash_checks(deferred, shared, spare, verified);
  };
  auto outcome = run();
  s.proofs_verified += verified;
  if (!outcome) return outcome;

  // The pending ids are the last ones up to P. With P at 150 and 10 pending, the first is at 141.
  const uint64_t first_height = P + 1 - phase.pending.size();
  std::vector<BlockId> pending_before = phase.pending;
  std::deque<BlockId> confirmed_before = phase.confirmed;
  phase.pending.insert(phase.pending.end(), ids.begin(), ids.end());
  if (auto c = confirm(s, phase, first_height); !c) {
    phase.pending = std::move(pending_before);
    phase.confirmed = std::move(confirmed_before);
    return c;
  }
  // Keys are stored only after the proofs and the ids have passed, so a refused answer adds
  // nothing to the cache.
  shared.verified.with_lock([&](chain::VerifiedProofCache& c) {
    for (const Hash32& k : keys) c.insert(k);
  });
  if (n > 0) s.last_progress = now;
  phase.branch = std::move(copy);
  return {};
}

bool idle_expired(const PresyncSession& s, uint64_t now) {
  // The first comparison guards the unsigned subtraction when the clock has gone back.
  return now > s.last_progress && now - s.last_progress > s.limits.idle_timeout;
}

}  // namespace tallwick::node::presync
