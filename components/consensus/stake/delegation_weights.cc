#include "components/consensus/stake/delegation_weights.h"

#include <limits>
#include "base/checked.h"

namespace tallwick::consensus {

namespace {
uint64_t get(const DelegationWeights::Weights& m, const Key33& key) {
  const uint64_t* v = m.find(key);
  return v ? *v : 0;
}
}  // namespace

uint64_t DelegationWeights::self_weight(const Key33& key) const { return get(self_, key); }

uint64_t DelegationWeights::delegated_weight(const Key33& key) const { return get(delegated_, key); }

uint64_t DelegationWeights::node_weight(const Key33& key) const {
  return saturating::add(self_weight(key), delegated_weight(key));
}

// A zero weight is kept as no entry, so that a rollback gives back maps equal
// to the ones the log was opened on.
void DelegationWeights::store(Weights& m, const Key33& key, uint64_t v) {
  if (v == 0)
    m.erase(key);
  else
    m.set(key, v);
}

void DelegationWeights::adjust(Which which, const Key33& key, uint64_t amount, Direction direction) {
  Weights& m = map(which);
  const uint64_t old = get(m, key);
  if (log_) log_->push_back({which, key, old});
  uint64_t v;
  if (direction == Direction::Add) {
    v = saturating::add(old, amount);
  } else {
    v = saturating::sub(old, amount);
  }
  store(m, key, v);
}

void DelegationWeights::apply_pending(const StakeInfo& stake, const PendingDelegation& value,
                                      Direction direction) {
  if (!value.has_current())
    adjust(Which::Self, stake.voting_key, stake.amount, direction);
  else
    adjust(Which::Delegated, value.current, stake.amount, direction);
  // A stake on its way to another node counts for both until the move takes effect.
  if (value.change == PendingChange::Delegate && value.target != value.current)
    adjust(Which::Delegated, value.target, stake.amount, direction);
}

void DelegationWeights::add_new_stake(const StakeInfo& stake) {
  apply_pending(stake, PendingDelegation{}, Direction::Add);
}

void DelegationWeights::begin_changes() { log_.emplace(); }

void DelegationWeights::commit_changes() { log_.reset(); }

void DelegationWeights::rollback_changes() {
  if (!log_) return;
  for (auto it = log_->rbegin(); it != log_->rend(); ++it) store(map(it->which), it->key, it->old);
  log_.reset();
}

}  // namespace tallwick::consensus
