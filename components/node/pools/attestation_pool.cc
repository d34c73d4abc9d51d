#include "components/node/pools/attestation_pool.h"

#include <algorithm>

#include "components/node/switch/chain_switch.h"

namespace tallwick::node {

void AttestationPool::add(PoolAttestation entry) {
  if (std::find(entries_.begin(), entries_.end(), entry) == entries_.end())
    entries_.push_back(std::move(entry));
}

void AttestationPool::prune_to_epoch(uint64_t epoch) {
  std::erase_if(entries_, [&](const PoolAttestation& e) { return e.attestation.data.target_epoch < epoch; });
}

namespace attestation_pool {

std::vector<consensus::Attestation> keep_for_template(std::vector<PoolAttestation>& entries,
                                                      chain::Chain& chain, std::size_t limit) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < entries.size() && kept < limit; ++i) {
    auto signers = chain::check_attestation_at_tip(chain, entries[i].attestation);
    if (!signers || signers->empty() || signers->size() != entries[i].keys.size()) continue;
    bool same = true, brings_new = false;
    for (std::size_t k = 0; k < signers->size(); ++k) {
      same = same && (*signers)[k].key == entries[i].keys[k];
      brings_new = brings_new || !(*signers)[k].counted;
    }
    if (!same || !brings_new) continue;
    if (kept != i) entries[kept] = std::move(entries[i]);
    ++kept;
  }
  entries.resize(kept);
  std::vector<consensus::Attestation> out;
  out.reserve(kept);
  for (const PoolAttestation& e : entries) out.push_back(e.attestation);
  return out;
}

}  // namespace attestation_pool
}  // namespace tallwick::node
