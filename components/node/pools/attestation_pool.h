// The finality votes the node gathered one committee member at a time,
// grouped by what they attest, bounded in number, pruned by epoch and
// aggregated only when a block template asks; and per finality key, what
// that key was recently seen signing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "components/consensus/model/attestation.h"

namespace tallwick::node {

namespace chain {
class Chain;
}

// An aggregated attestation with its members' finality keys, in position order.
struct PoolAttestation {
  consensus::Attestation attestation;
  std::vector<BlsKey48> keys;
  bool operator==(const PoolAttestation&) const = default;
};

// The committee position of the only set bit, least significant bit first;
// none when no bit or more than one is set.
std::optional<uint64_t> single_member(const Bytes& bits);

class AttestationPool {
 public:
  static constexpr uint64_t kMaxVotes = 50'000;
  static constexpr std::size_t kHistoryPerKey = 16;

  struct Member {
    BlsKey48 key{};
    BlsSig96 signature{};
  };
  using MemberFilter = std::function<bool(const BlsKey48&)>;

  bool contains(uint32_t slot, const consensus::AttestationData& data, uint64_t position) const;
  // Adds one member's vote; false when the pool holds kMaxVotes or the
  // group has a vote at that position already.
  bool insert(const consensus::Attestation& attestation, const BlsKey48& key, uint64_t position,
              uint64_t committee_bits);
  // Drops the key's votes from every group of that data, whatever its slot.
  void remove_included(const BlsKey48& key, const consensus::AttestationData& data);
  // Keeps the newest sixteen data per key, in the data's field order.
  void record_history(const BlsKey48& key, const consensus::AttestationData& data);
  // Groups whose target epoch is below `pool_epoch` - 1 go, and history
  // below `pool_epoch` - 4.
  void prune(uint64_t pool_epoch);
  // One attestation per group with a member passing the filter, in group
  // order; a group whose signatures do not aggregate is left out.
  std::vector<PoolAttestation> aggregate(const MemberFilter& keep) const;
  // Every member as a single-member attestation with its key, in group
  // order and then position order.
  std::vector<std::pair<consensus::Attestation, BlsKey48>> all_votes() const;
  std::vector<consensus::AttestationData> history_of(const BlsKey48& key) const;
  uint64_t total() const { return total_; }
  std::size_t groups() const { return groups_.size(); }

 private:
  // (target epoch, slot, then the data's fields in order).
  using GroupKey = std::tuple<uint64_t, uint32_t, uint64_t, uint64_t, Hash32, uint64_t, Hash32>;
  using DataKey = std::tuple<uint64_t, uint64_t, Hash32, uint64_t, Hash32>;
  struct Group {
    uint64_t committee_bits = 0;
    std::map<uint64_t, Member> members;
  };
  static GroupKey group_key(uint32_t slot, const consensus::AttestationData& d);
  static consensus::AttestationData data_of(const GroupKey& k);

  std::map<GroupKey, Group> groups_;
  uint64_t total_ = 0;
  std::map<BlsKey48, std::set<DataKey>> history_;
};

namespace attestation_pool {

// The aggregates, in pool order and at most `limit`, that still check at the
// tip with exactly the same members and bring a vote the tip does not count.
std::vector<consensus::Attestation> keep_for_template(const std::vector<PoolAttestation>& aggregates,
                                                      chain::Chain& chain, std::size_t limit);

}  // namespace attestation_pool
}  // namespace tallwick::node
