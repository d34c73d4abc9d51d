// Per-key weights at one chain position, with an undo log so that the
// changes of a refused block can be taken back.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "components/consensus/stake/delegation.h"
#include "platform/persistent/map.h"

namespace tallwick::consensus {

// What the weights need of one stake.
struct StakeInfo {
  uint64_t amount = 0;
  Key33 voting_key{};
  bool operator==(const StakeInfo&) const = default;
};

class DelegationWeights {
 public:
  using Weights = platform::persistent::PersistentMap<Key33, uint64_t>;
  enum class Direction : uint8_t { Add, Remove };

  // The amounts of the key's own stakes that have no current node; 0 when absent.
  uint64_t self_weight(const Key33& key) const;
  // Delegated to the key as a node, current or pending.
  uint64_t delegated_weight(const Key33& key) const;
  // Self weight plus delegated weight, saturating.
  uint64_t node_weight(const Key33& key) const;

  void apply_pending(const StakeInfo& stake, const PendingDelegation& value, Direction direction);
  // A stake with no pending value counts as self weight of its voting key.
  void add_new_stake(const StakeInfo& stake);

  // Opens an empty undo log, dropping any earlier one.
  void begin_changes();
  void commit_changes();
  // Restores every logged change, newest first, then closes the log.
  void rollback_changes();
  bool logging() const { return log_.has_value(); }

  const Weights& self_weights() const { return self_; }
  const Weights& delegated_weights() const { return delegated_; }
  bool operator==(const DelegationWeights& o) const { return self_ == o.self_ && delegated_ == o.delegated_; }

 private:
  enum class Which : uint8_t { Self, Delegated };
  struct Undo {
    Which which;
    Key33 key;
    uint64_t old;
  };

  Weights& map(Which w) { return w == Which::Self ? self_ : delegated_; }
  void adjust(Which which, const Key33& key, uint64_t amount, Direction direction);
  static void store(Weights& m, const Key33& key, uint64_t v);

  Weights self_;
  Weights delegated_;
  std::optional<std::vector<Undo>> log_;
};

}  // namespace tallwick::consensus
