// The candidate branch a follow step works on, and the small pure checks it
// makes over the header store: walking a tip back to the active chain past
// no invalid mark, two headers within six blocks of one line, the network
// groups vouching for a tip, and whether the followed tip has gone stale.
// None writes to the store or asks a node.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "components/consensus/model/attestation.h"
#include "components/consensus/model/block.h"
#include "components/consensus/model/block_body.h"
#include "components/consensus/model/vote_record.h"
#include "components/consensus/stake/ffg_epoch.h"
#include "components/light/headers.h"
#include "components/wire/peer_addr.h"

namespace tallwick::light {

class LightSource;

// A branch above its fork point: the ids from just above the fork up to the
// tip, lowest first, with table `active` standing below it.
struct CandidateBranch {
  std::vector<BlockId> ids;
  BlockId tip{};
  uint64_t tip_height = 0;
  uint64_t fork_height = 0;  // the last height shared with the active chain

  // At or below the fork height from the active chain, above it from the list.
  LightResult<std::optional<BlockId>> id_at(HeaderStore& store, uint64_t height) const;
  // From the list alone, for heights above the fork.
  std::optional<BlockId> above_fork(uint64_t height) const;
  bool operator==(const CandidateBranch&) const = default;
};

// One block of an elapsed voter period, as the period derivation takes it.
struct PeriodTail {
  uint64_t height = 0;
  BlockId id{};
  Hash32 draw_seed{};
  bool cancelled = false;  // its child's vote-check outcome is 2
  consensus::StakeChanges stake_changes;
  std::vector<consensus::Vote> votes;  // carried by its child
  std::vector<consensus::Attestation> attestations;
  std::vector<consensus::Evidence> evidence;
};

// A node's address with the tip it reported.
struct NodeReport {
  wire::SocketAddr addr;
  BlockId tip{};
};

namespace branch {

// Nothing when a header of the branch is marked invalid.
LightResult<std::optional<CandidateBranch>> find_branch(HeaderStore& store, const BlockId& tip);
LightResult<bool> within_six(HeaderStore& store, const BlockId& a, const BlockId& b);
// 4 and the first two octets for IPv4 (mapped IPv6 too), 6 and the first
// four bytes for any other IPv6 address.
Bytes net_group(const wire::SocketAddr& addr);
LightResult<std::size_t> count_net_groups(HeaderStore& store, std::span<const NodeReport> reports,
                                          const BlockId& tip);
bool tip_is_stale(uint64_t time, uint64_t now, const Params& params);

}  // namespace branch

// The finality checks' view of the branch being derived: block ids and draw
// seeds, each lookup under the store lock. The first store error is kept
// for the caller, which lets it replace the derivation's result.
//
// One thread only (the follow step's).
class FfgView final : public consensus::FfgChainView {
 public:
  FfgView(LightSource& source, CandidateBranch branch) : source_(source), branch_(std::move(branch)) {}
  std::optional<BlockId> ancestor_at(uint64_t height) const override { return active_hash_at(height); }
  std::optional<Hash32> draw_seed_at(uint64_t height) const override;
  std::optional<BlockId> active_hash_at(uint64_t height) const;
  const std::optional<LightError>& error() const { return error_; }

 private:
  std::optional<BlockId> lookup(HeaderStore& s, uint64_t height) const;
  void keep(LightError e) const {
    if (!error_) error_ = std::move(e);
  }

  LightSource& source_;
  CandidateBranch branch_;
  mutable std::optional<LightError> error_;
};

}  // namespace tallwick::light
