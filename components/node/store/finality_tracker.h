// A block's finality record, and the bounded cache the chain keeps of such
// records and of attestation committees. Everything cached depends only on
// the chain up to its block (or on its epoch and seed), so nothing is ever
// invalidated; what the bounds push out is replayed again from the store.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "components/common/codec.h"
#include "components/consensus/stake/ffg_changes.h"
#include "components/consensus/stake/ffg_state.h"
#include "components/node/store/records.h"

namespace tallwick::node::chain {

// A block's finality state after it, with the stake changes and burns a
// cancelling child takes back.
struct FfgRecord {
  consensus::FfgState state;
  consensus::FfgDiff diff;
  std::vector<consensus::FfgBurn> burns;

  Bytes encoded() const;
  static common::codec::CodecResult<FfgRecord> decode(ByteView value);
};
using FfgRecordPtr = std::shared_ptr<const FfgRecord>;

// Committees of one epoch, each a list of validator positions.
using CommitteeList = std::vector<std::vector<uint32_t>>;
using CommitteeListPtr = std::shared_ptr<const CommitteeList>;

class FinalityTracker {
 public:
  static constexpr uint64_t kWeightLimit = 1'000'000;
  static constexpr std::size_t kMaxRecords = 128;
  static constexpr std::size_t kMaxCommittees = 16;

  explicit FinalityTracker(uint64_t weight_limit = kWeightLimit) : weight_limit_(weight_limit) {}

  // The entries a record pins: validators and the four keyed collections, at least 1.
  static uint64_t weight(const FfgRecord& record);

  FfgRecordPtr find(const BlockId& id) const;
  // Inserts or replaces; then the oldest records go while more than one is
  // held and either more than 128 are or the weight is over the limit.
  void record(const BlockId& id, FfgRecordPtr record);

  CommitteeListPtr committees(uint64_t epoch, const Hash32& seed) const;
  // Inserts or replaces; the oldest lists go beyond 16.
  void insert_committees(uint64_t epoch, const Hash32& seed, CommitteeListPtr list);

  std::size_t size() const { return records_.size(); }
  uint64_t total_weight() const { return total_weight_; }
  std::size_t committee_count() const { return committees_.size(); }

 private:
  struct Held {
    FfgRecordPtr record;
    uint64_t weight = 0;
  };
  std::deque<BlockId> order_;
  std::map<BlockId, Held> records_;
  uint64_t total_weight_ = 0;
  uint64_t weight_limit_;
  std::deque<std::pair<uint64_t, Hash32>> committee_order_;
  std::map<std::pair<uint64_t, Hash32>, CommitteeListPtr> committees_;
};

}  // namespace tallwick::node::chain
