// The core's chain access over the built-in full node: the node's chain
// source, its tip, pools and services, and its full-node verbs. Every read
// of the node's chain lock the core makes is here.
//
// Thread contract: ChainAccess's. The peer list comes from a snapshot
// function set once by the program (the node's connections), none meaning
// no peers.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "apps/wallet/app-core/chain_access.h"
#include "apps/wallet/app-core/lock_order.h"
#include "base/sync.h"
#include "components/node/services/node.h"
#include "components/node/services/node_chain_source.h"

namespace tallwick::app_core {

class FullAccess final : public ChainAccess, public FullNodeControl {
 public:
  using PeerSnapshot = std::function<std::vector<PeerLine>()>;

  explicit FullAccess(std::shared_ptr<node::Node> node);

  void set_peer_snapshot(PeerSnapshot snapshot);
  const std::shared_ptr<node::Node>& node() const { return node_; }

  Mode mode() const override { return Mode::Full; }
  const consensus::Params& params() const override { return node_->params(); }
  chain_source::ChainSource& source() override { return source_; }
  Result<ChainTip, std::string> tip() override;
  bool knows_block(const consensus::BlockId& id) override;
  uint64_t final_height() override;
  Result<std::optional<SupplySummary>, std::string> supply_summary() override;
  bool finality_conflict() override;
  bool finality_gap() override;
  ClockLagView clock_lag() override;
  std::vector<PeerLine> peers() override;
  uint64_t waiting_transactions() override;
  std::optional<consensus::Transaction> pending_transaction(const consensus::Txid& txid) override;
  std::optional<std::string> own_key() override;
  FullNodeControl* full() override { return this; }

  Result<consensus::Block, std::string> block_template(const Hash32& payout) override;
  Result<void, std::string> accept_block(const consensus::Block& block) override;
  Result<TipVoterList, std::string> tip_voters() override;
  bool cast_vote(const consensus::Vote& vote) override;
  bool helper_running() override;
  void stop_helper() override;

 private:
  const std::shared_ptr<node::Node> node_;
  node::NodeChainSource source_;
  Guarded<PeerSnapshot> peer_snapshot_{locks::kPeerSnapshot};
};

}  // namespace tallwick::app_core
