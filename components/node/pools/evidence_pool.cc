#include "components/node/pools/evidence_pool.h"

#include <algorithm>

#include "components/consensus/stake/attestation_rules.h"
#include "components/consensus/stake/ffg_changes.h"
#include "components/node/store/chain.h"
#include "components/node/store/ffg_store.h"

namespace tallwick::node {

using consensus::Evidence;

uint64_t epoch_floor(const Evidence& e) {
  return std::min(e.first.data.target_epoch, e.second.data.target_epoch);
}

std::vector<BlsKey48> double_signing_keys(const Evidence& e) {
  std::vector<BlsKey48> out;
  const auto& b = e.second.keys;  // sorted
  for (const BlsKey48& k : e.first.keys)
    if (b.size() == 1 ? b.front() == k : std::binary_search(b.begin(), b.end(), k)) out.push_back(k);
  return out;
}

bool EvidencePool::add(const Evidence& e) {
  bool added = false;
  for (const BlsKey48& k : double_signing_keys(e)) {
    auto& list = candidates_[k];
    if (std::find(list.begin(), list.end(), e) != list.end()) continue;
    list.push_back(e);
    added = true;
  }
  return added;
}

std::vector<Evidence> EvidencePool::select(const KeyFilter& filter, bool finality_on, uint64_t epoch_bound,
                                           std::size_t maximum) const {
  std::vector<Evidence> out;
  if (!finality_on) return out;
  for (auto it = candidates_.rbegin(); it != candidates_.rend() && out.size() < maximum; ++it) {
    if (!filter(it->first)) continue;
    for (const Evidence& e : it->second) {
      if (out.size() >= maximum) break;
      if (epoch_floor(e) < epoch_bound || std::find(out.begin(), out.end(), e) != out.end()) continue;
      out.push_back(e);
    }
  }
  return out;
}

void EvidencePool::drop_rejected(const consensus::BlockId& tip, const std::vector<Evidence>& rejected) {
  for (const Evidence& e : rejected) {
    for (const BlsKey48& k : double_signing_keys(e)) {
      auto it = candidates_.find(k);
      if (it == candidates_.end()) continue;
      std::erase(it->second, e);
      if (it->second.empty()) candidates_.erase(it);
    }
    rejected_[tip].push_back(e);
  }
}

std::size_t EvidencePool::size() const {
  std::size_t n = 0;
  for (const auto& [k, list] : candidates_) n += list.size();
  return n;
}

namespace chain {

ChainResult<EvidenceBatch> check_evidence_batch(Chain& chain, const std::vector<Evidence>& candidates) {
  const consensus::Params& p = chain.params();
  // The state the next block applies its evidence to: past the epoch step
  // when that block opens an epoch.
  const auto tip = TW_TRY(tip_ffg_state(chain));
  consensus::FfgState working = *tip;
  const consensus::FfgDiff accumulators;
  const uint64_t next = chain.active().size();
  EvidenceBatch out;
  for (const Evidence& e : candidates) {
    if (out.accepted.size() >= p.max_block_evidence) break;
    if (!consensus::ffg::check_evidence_list({}, std::span<const Evidence>(&e, 1), 0, p)) {
      out.rejected.push_back(e);
      continue;
    }
    const auto keys = double_signing_keys(e);
    if (std::none_of(keys.begin(), keys.end(),
                     [&](const BlsKey48& k) { return !working.banned.contains(k); })) {
      out.rejected.push_back(e);
      continue;
    }
    consensus::FfgState copy = working;
    if (!consensus::ffg_state::apply_evidence(copy, p, next, e, accumulators, true)) {
      out.rejected.push_back(e);
      continue;
    }
    working = std::move(copy);
    out.accepted.push_back(e);
  }
  return out;
}

}  // namespace chain

std::vector<Evidence> evidence_for_template(Guarded<EvidencePool>& pool, chain::Chain& chain) {
  bool finality_on = false;
  uint64_t bound = 0;
  if (auto state = chain::tip_ffg_state(chain)) {
    if (const auto since = (*state)->finality_since) {
      finality_on = true;
      bound = *since > 0 ? *since - 1 : 0;
    }
  }
  // A key counts while the tip's epoch may still burn it; an error counts as no.
  const auto filter = [&](const BlsKey48& k) {
    const auto duty = chain::epoch_duty_of(chain, k);
    return duty && *duty;
  };
  const std::vector<Evidence> candidates = pool.with_lock(
      [&](EvidencePool& p) { return p.select(filter, finality_on, bound, kTemplateEvidenceCandidates); });
  if (candidates.empty()) return {};
  auto batch = chain::check_evidence_batch(chain, candidates);
  if (!batch) return {};
  pool.with_lock([&](EvidencePool& p) { p.drop_rejected(chain.tip(), batch->rejected); });
  return std::move(batch->accepted);
}

}  // namespace tallwick::node
