// The core's one seam to the chain it works on: what it reads of the chain
// and the network around it, with a full node or the light client behind
// it, and the verbs only a full node has.
//
// Thread contract, for every implementation: any thread may call any member
// at any time, from several threads at once. The core calls with none of its
// locks held, but for the source: the wallet's sync step and the payment's
// hand-over read and submit through it under the wallet-state lock. Answers
// are copies of one state of the chain, taken during the call; two calls may
// see two states. A call may block on the node's chain lock or, for the
// light client, on a node's answer within the client's own bounds.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "apps/wallet/app-core/records.h"
#include "apps/wallet/app-core/settings.h"
#include "base/result.h"
#include "components/chain-source/chain_source.h"
#include "components/consensus/model/block.h"
#include "components/consensus/model/params.h"
#include "components/consensus/model/vote_record.h"
#include "components/consensus/stake/stake.h"

namespace tallwick::app_core {

// The best block as the core's chain access sees it.
struct ChainTip {
  consensus::BlockId id{};
  uint64_t height = 0;
  uint64_t time = 0;  // 0 when unknown
};

// The supply figures at the tip: counted from the chain itself by a full
// node, or the figures the light client's nodes agree on (which carry no
// issued or staked totals).
struct SupplySummary {
  std::optional<uint64_t> issued;
  std::optional<uint64_t> staked;
  uint64_t voting_stake = 0;
  uint64_t liquidity_pool = 0;
  uint64_t dev_fund = 0;
  uint64_t yield_bps = 0;
  bool from_chain = false;
};

struct ClockLagView {
  bool lagging = false;
  uint64_t lag = 0;  // seconds
};

// The voters drawn for the tip; empty while voting is not active there.
struct TipVoterList {
  consensus::BlockId tip{};
  std::vector<consensus::StakeEntry> voters;
};

// The verbs only a full node has: blocks made and taken in for development
// mining, the tip's stake votes, and the helper node on this computer.
class FullNodeControl {
 public:
  virtual ~FullNodeControl() = default;
  // The next block on the tip paying `payout`; a refusal as its text.
  virtual Result<consensus::Block, std::string> block_template(const Hash32& payout) = 0;
  virtual Result<void, std::string> accept_block(const consensus::Block& block) = 0;
  virtual Result<TipVoterList, std::string> tip_voters() = 0;
  // True when the node took the vote as a new one.
  virtual bool cast_vote(const consensus::Vote& vote) = 0;
  virtual bool helper_running() = 0;
  virtual void stop_helper() = 0;
};

class ChainAccess {
 public:
  virtual ~ChainAccess() = default;

  virtual Mode mode() const = 0;
  virtual const consensus::Params& params() const = 0;
  // What the wallet follows and submits through.
  virtual chain_source::ChainSource& source() = 0;

  virtual Result<ChainTip, std::string> tip() = 0;
  // Whether the chain holds the block (on any branch).
  virtual bool knows_block(const consensus::BlockId& id) = 0;
  // The latest final checkpoint's height on the active chain; 0 when none.
  virtual uint64_t final_height() = 0;
  // None when no summary is known yet.
  virtual Result<std::optional<SupplySummary>, std::string> supply_summary() = 0;
  // Two conflicting final checkpoints were seen.
  virtual bool finality_conflict() = 0;
  // The final checkpoint lags the tip by more than a reorganisation may undo.
  virtual bool finality_gap() = 0;
  // The node's clock against the blocks' times.
  virtual ClockLagView clock_lag() = 0;

  // The connected peers (the light client's nodes), in no set order.
  virtual std::vector<PeerLine> peers() = 0;
  virtual uint64_t waiting_transactions() = 0;
  // An unconfirmed transaction the source holds.
  virtual std::optional<consensus::Transaction> pending_transaction(const consensus::Txid& txid) = 0;
  // The node's own key in hex; none without one.
  virtual std::optional<std::string> own_key() = 0;

  // The full node's verbs; null for the light client.
  virtual FullNodeControl* full() = 0;
};

}  // namespace tallwick::app_core
