/*
 * Serializes finality records and keeps two first-in, first-out caches, one of records by block id
 * and one of committee lists by epoch and seed. Each cache pairs a map for lookup with a deque
 * holding the same keys in insertion order. Lookups change neither, so being read does not keep an
 * entry longer.
 */
#include "components/node/store/finality_tracker.h"

#include <algorithm>

#include "components/consensus/stake/ffg_records.h"

namespace tallwick::node::chain {

namespace codec = common::codec;

Bytes FfgRecord::encoded() const {
  Bytes out;
  consensus::ffg_state::encode_state(out, state);
  consensus::ffg_state::encode_undo(out, diff);
  consensus::ffg_state::encode_burn_list(out, burns);
  return out;
}

codec::CodecResult<FfgRecord> FfgRecord::decode(ByteView value) {
  return codec::decode_all(value, [](codec::Reader& r) -> codec::CodecResult<FfgRecord> {
    FfgRecord rec;
    rec.state = TW_TRY(consensus::ffg_state::decode_state(r));
    rec.diff = TW_TRY(consensus::FfgDiff::decode(r));
    rec.burns = TW_TRY(consensus::ffg_state::decode_burn_list(r));
    return rec;
  });
}

uint64_t FinalityTracker::weight(const FfgRecord& record) {
  const consensus::FfgState& s = record.state;
  const uint64_t w =
      s.validators.size() + s.stakes.size() + s.unbonding.size() + s.proven.size() + s.banned.size();
  return std::max<uint64_t>(w, 1);
}

FfgRecordPtr FinalityTracker::find(const BlockId& id) const {
  auto it = records_.find(id);
  return it == records_.end() ? nullptr : it->second.record;
}

void FinalityTracker::record(const BlockId& id, FfgRecordPtr record) {
  const uint64_t w = weight(*record);
  // A replaced record gives back its old weight and keeps its place in the queue; queuing its id
  // twice would leave an id whose map entry is already gone.
  auto [it, added] = records_.try_emplace(id);
  if (added)
    order_.push_back(id);
  else
    total_weight_ -= it->second.weight;
  it->second = Held{std::move(record), w};
  total_weight_ += w;
  // With limit 10 and weights 2, 2, 2, 6 the total is 12, so the first goes and 10 stays.
  while (records_.size() > 1 && (records_.size() > kMaxRecords || total_weight_ > weight_limit_)) {
    auto old = records_.find(order_.front());
    total_weight_ -= old->second.weight;
    records_.erase(old);
    order_.pop_front();
  }
}

CommitteeListPtr FinalityTracker::committees(uint64_t epoch, const Hash32& seed) const {
  auto it = committees_.find({epoch, seed});
  return it == committees_.end() ? nullptr : it->second;
}

void FinalityTracker::insert_committees(uint64_t epoch, const Hash32& seed, CommitteeListPtr list) {
  // Only a new key is queued, so both containers hold the same keys.
  if (committees_.insert_or_assign({epoch, seed}, std::move(list)).second)
    committee_order_.emplace_back(epoch, seed);
  while (committee_order_.size() > kMaxCommittees) {
    committees_.erase(committee_order_.front());
    committee_order_.pop_front();
  }
}

}  // namespace tallwick::node::chain
