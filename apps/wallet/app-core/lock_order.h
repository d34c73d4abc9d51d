// The core's locks, named once, and the order in which they are taken.
//
// The wallet-operation lock comes first and is held for the whole of a
// create, restore, unlock, change of password or close; the wallet-state
// lock is taken under it, never the other way round, and only for short
// steps. The rollback backend's lock is taken only under the wallet-operation
// lock. The notice list and the activity log are taken alone, the activity
// log last of all: a step that holds the wallet-state lock may add a line.
// The diagnostics' locks belong to the diagnostics alone: the log lock is
// never taken while another of them is held, and the watchdog holds at most
// one stage lock at a time, never with the command table's. The updates
// state's locks are taken one at a time.
//
// Debug and test builds check every lock at run time (base/sync.h).
#pragma once

namespace tallwick::app_core::locks {

inline constexpr const char* kWalletOperation = "wallet operation";
inline constexpr const char* kWalletState = "wallet state";
inline constexpr const char* kRollbackBackend = "rollback backend";
inline constexpr const char* kNotices = "notices";
inline constexpr const char* kActivityLog = "activity log";
inline constexpr const char* kPeerConnector = "peer connector";
// The sync round's own state, each taken alone; the vote cache too.
inline constexpr const char* kCatchUp = "catch-up wait";
inline constexpr const char* kStepTotals = "step totals";
inline constexpr const char* kLastSyncError = "last sync error";
inline constexpr const char* kLastSync = "last sync";
inline constexpr const char* kNotedPeers = "noted peers";
inline constexpr const char* kPeerSnapshot = "peer snapshot";
inline constexpr const char* kVoteCache = "vote cache";
// Taken alone too; the chain walk behind it holds only the node's chain lock.
inline constexpr const char* kLaneFigures = "lane figures";

inline constexpr const char* kDiagLog = "diag log";
inline constexpr const char* kThreadRegistry = "thread registry";
inline constexpr const char* kStage = "stage";
inline constexpr const char* kCommandTable = "command table";

inline constexpr const char* kUpdatesConfig = "updates config";
inline constexpr const char* kUpdatesFile = "updates file";

}  // namespace tallwick::app_core::locks
