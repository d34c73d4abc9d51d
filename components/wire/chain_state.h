// Consensus state that light clients download from a full node: the five
// finality lists, the three registry lists and the chain state kept with an
// indexed block. Each reader bounds its lists before reading any item; the
// finality and registry lists share one budget per record.
#pragma once

#include <cstdint>
#include <vector>

#include "base/bytes.h"
#include "components/common/codec.h"
#include "components/consensus/model/chunks.h"
#include "components/consensus/model/tx.h"
#include "components/consensus/stake/delegation.h"
#include "components/consensus/stake/ffg_state.h"
#include "components/consensus/stake/stake_root.h"

namespace tallwick::wire {

// 48-byte items in 1,000,000 bytes, shared by the five finality lists.
inline constexpr std::size_t kFfgSetsBudget = 20'833;
// 37-byte tombstones in 1,000,000 bytes, shared by the three registry lists.
inline constexpr std::size_t kDelegationStateBudget = 27'027;
inline constexpr std::size_t kMaxStakeChunkItems = 8'192;

struct FfgSets {
  std::vector<consensus::FfgValidator> validators;
  std::vector<consensus::FfgStake> stakes;
  std::vector<consensus::FfgUnbonding> unbonding;
  std::vector<consensus::FfgProven> proven;
  std::vector<BlsKey48> banned;

  void encode(Bytes& out) const;
  static common::codec::CodecResult<FfgSets> decode(common::codec::Reader& r);
  bool operator==(const FfgSets& o) const;
};

struct ServiceNodeItem {
  Key33 key{};
  consensus::ServiceNodeEntry entry;
  bool operator==(const ServiceNodeItem&) const = default;
};

struct PendingItem {
  consensus::OutPoint stake;
  consensus::PendingDelegation delegation;
  bool operator==(const PendingItem&) const = default;
};

struct TombstoneItem {
  Key33 key{};
  uint32_t sequence = 0;
  bool operator==(const TombstoneItem&) const = default;
};

// The registry's three lists as they travel; the order is the sender's.
struct DelegationState {
  std::vector<ServiceNodeItem> nodes;
  std::vector<PendingItem> pending;
  std::vector<TombstoneItem> tombstones;

  void encode(Bytes& out) const;
  static common::codec::CodecResult<DelegationState> decode(common::codec::Reader& r);
  bool operator==(const DelegationState&) const = default;
};

// A stake root summary with what lets a light client check each part of it.
struct ChainState {
  consensus::stake_root::StakeRoot stake_root;
  std::vector<consensus::stake_root::SumItem> stake_chunks;  // one per 1,024 `top` stakes
  consensus::ChunkSummary rest;
  consensus::RegistrySummary registry;
  consensus::FfgCheckpointState ffg_checkpoint;
  consensus::FfgComponentRoots ffg_lists;

  void encode(Bytes& out) const;
  static common::codec::CodecResult<ChainState> decode(common::codec::Reader& r);
  bool operator==(const ChainState&) const = default;
};

namespace chain_state {

// The 157-byte summary; an `active` byte other than 0 or 1 is refused.
common::codec::CodecResult<consensus::stake_root::StakeRoot> decode_stake_root(common::codec::Reader& r);

}  // namespace chain_state
}  // namespace tallwick::wire
