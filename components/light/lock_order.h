// The light client's locks, named once, and the orders in which they nest.
//
// Each is taken for one short step and released before the next, except:
// the node-name map before the connection list (replacing the node list);
// the follow lock before any other; the key-changed list before the store
// (trusting a key writes its pin); the pending view before the store
// (merging asks which transactions are confirmed); the store before the
// approvals and the node tips (the follow step reads them while it judges a
// branch). A connection pass releases the store
// before it touches the key-changed list, so the two never nest the other
// way. No lock but the follow lock is held while a node is asked. A peer's
// writer is taken alone.
#pragma once

namespace tallwick::light::locks {

inline constexpr const char* kFollow = "light follow";
inline constexpr const char* kStore = "light store";
inline constexpr const char* kConfigured = "light configured nodes";
inline constexpr const char* kConnectedNames = "light connected names";
inline constexpr const char* kConnected = "light connected";
inline constexpr const char* kDroppedBad = "light dropped bad";
inline constexpr const char* kDroppedFailed = "light dropped failed";
inline constexpr const char* kKeyChanged = "light key changed";
inline constexpr const char* kLastSync = "light last sync";
inline constexpr const char* kNodeTips = "light node tips";
inline constexpr const char* kTipSummary = "light tip summary";
inline constexpr const char* kStatus = "light status";
inline constexpr const char* kApproved = "light approved branches";
inline constexpr const char* kFilterCache = "light filter cache";
inline constexpr const char* kPendingView = "light pending view";
inline constexpr const char* kDeriveRetry = "light derive retry";
inline constexpr const char* kTriedRoots = "light tried finality roots";
inline constexpr const char* kFinalityPeriods = "light finality periods";
inline constexpr const char* kStakeMismatch = "light stake mismatch";
inline constexpr const char* kNodesWithoutState = "light nodes without state";
inline constexpr const char* kStakeRefusal = "light stake refusal";
inline constexpr const char* kPeerWriter = "light peer writer";

}  // namespace tallwick::light::locks
