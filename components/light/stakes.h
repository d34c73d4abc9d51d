// The whole stake state at a period's first block, taken from a node only
// when it rebuilds the stake root in that block's header: the node's chain
// state is checked against the root first, then every page against the
// chunk hashes the chain state announced, and the finished lists rebuild the
// summary field by field. A pure computation: no file, no network, no lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "components/consensus/model/chunks.h"
#include "components/consensus/model/tx.h"
#include "components/consensus/stake/delegation.h"
#include "components/consensus/stake/ffg_state.h"
#include "components/consensus/stake/stake.h"
#include "components/light/headers.h"
#include "components/wire/chain_state.h"
#include "components/wire/message.h"

namespace tallwick::light {

// More stakes than this cannot exist.
inline constexpr std::size_t kMaxStakes = 2'200'000;
// Pages 0 .. 5,075; the last of them must say it is the last.
inline constexpr uint32_t kStakePageLimit = 5'076;

enum class StakeSetError : uint8_t { OutOfOrder, TooManyStakes, RootMismatch, TooBig };
// What follows "{node} sent a stake set ".
std::string_view stake_set_error_text(StakeSetError e);

// A chain state with its lists, each rebuilt into the root it was asked by.
struct CheckedStakeSet {
  wire::ChainState header;
  std::vector<consensus::StakeEntry> voters;  // the summary's voter set
  std::vector<consensus::StakeEntry> rest;
  consensus::DelegationState registry;
  consensus::FfgState ffg;
};

class StakeSetBuilder {
 public:
  // `root` is the stake root of the header the state is asked for.
  static Result<StakeSetBuilder, StakeSetError> start(const wire::ChainState& header, const Hash32& root,
                                                      std::size_t max_stakes);
  Result<void, StakeSetError> add_page(const wire::msg::StakePage& page);
  Result<CheckedStakeSet, StakeSetError> finish() &&;

 private:
  enum List : std::size_t {
    kVoters,
    kRest,
    kNodes,
    kPending,
    kTombs,
    kValidators,
    kFfgStakes,
    kUnbonding,
    kProven,
    kBanned,
    kLists
  };
  explicit StakeSetBuilder(const wire::ChainState& header);
  uint64_t expected(std::size_t list) const;
  uint64_t received(std::size_t list) const;
  bool complete(std::size_t list) const { return received(list) >= expected(list); }
  Result<void, StakeSetError> voter(const consensus::StakeEntry& e);
  // Lists 2 to 10: the item's bytes against the announced chunk hashes.
  Result<void, StakeSetError> push(std::size_t list, ByteView item);

  wire::ChainState header_;
  CheckedStakeSet out_;
  std::vector<consensus::stake_root::SumItem> chunk_;  // the voter chunk being filled
  std::vector<consensus::ChunkedList> lists_;          // lists 2 to 10, index list - 1
  std::vector<consensus::FfgValidator> validators_;
  std::vector<consensus::FfgStake> ffg_stakes_;
  std::vector<consensus::FfgUnbonding> unbonding_;
  std::vector<consensus::FfgProven> proven_;
  std::vector<BlsKey48> banned_;
  std::optional<Key33> last_node_, last_tomb_;
  std::optional<consensus::OutPoint> last_pending_;
};

// The period state at a period start of height `h` from a checked stake
// set: its stakes, its voter set with the stakes that sit the period out,
// its registry, finality state and minted total. `carried` is what the
// block at h mints.
PeriodState derive_from_pages(const CheckedStakeSet& set, uint64_t h, uint64_t carried,
                              const consensus::Params& params);

}  // namespace tallwick::light
