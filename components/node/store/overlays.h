// The records a plan of a change of tip holds before it is committed, as the
// store's readers take them beside what is stored.
#pragma once

#include <map>
#include <memory>
#include <optional>

#include "components/consensus/stake/stake.h"
#include "components/node/store/finality_tracker.h"
#include "components/node/store/undo_records.h"

namespace tallwick::node::chain {

// Outpoint to the coin it now holds, or none for a spent coin.
using CoinOverlay = std::map<OutPoint, std::optional<CoinEntry>>;

// The records of a plan's blocks that are not in the store yet, by block id.
struct PendingOverlay {
  std::map<BlockId, std::shared_ptr<const BlockUndo>> undo;
  std::map<BlockId, FfgRecordPtr> ffg;
  std::map<BlockId, std::shared_ptr<const consensus::StakeSet>> snapshots;
};

}  // namespace tallwick::node::chain
