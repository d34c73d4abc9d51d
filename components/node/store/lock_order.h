// The node's locks, named once, and the order in which they are taken.
//
// The chain lock comes first, but for the service-node slot, which is held
// while a starting service node reads the tip. While the chain lock is held,
// one of these may be taken after it, and nothing else under that one: the
// mempool, the evidence pool, the vote pool, the attestation pool, the voter
// cache, the supply summary cache, the node-wide blocks in flight (also
// taken alone), the proof-of-work engines or their kept
// results (the seed allowance nests inside the engines), and a service
// node's status or thread record. The peer table and the known node keys are
// taken alone, as are the clock samples: never while the chain lock is held
// or waited for; the only
// lock taken under the peer table is a peer's own. The day token's file lock
// is taken only under the day token's own; the address book, the statistics
// recorder and the port-mapping slot are taken alone. Proof-of-work checks of
// a block from a peer run without the chain lock.
//
// Node declares its members in this order with ACQUIRED_AFTER, which clang
// checks; debug and test builds check every lock at run time (base/sync.h).
#pragma once

namespace tallwick::node::locks {

inline constexpr const char* kChain = "chain";
inline constexpr const char* kMempool = "mempool";
// Taken inside the mempool lock, nothing under it.
inline constexpr const char* kWorkStore = "work store";
inline constexpr const char* kEvidencePool = "evidence pool";
inline constexpr const char* kVotePool = "vote pool";
inline constexpr const char* kAttestationPool = "attestation pool";
inline constexpr const char* kVoterCache = "voter cache";
inline constexpr const char* kSummaryCache = "summary cache";
// The blocks in flight across the connections; nothing under it.
inline constexpr const char* kBlockDownload = "block download";
inline constexpr const char* kPowEngines = "pow engines";
inline constexpr const char* kSparePowEngines = "spare pow engines";
inline constexpr const char* kPowRecords = "pow records";
inline constexpr const char* kSeedAllowance = "seed allowance";
inline constexpr const char* kVerifiedProofs = "verified proofs";
inline constexpr const char* kServiceNodeSlot = "service-node slot";
inline constexpr const char* kServiceNodeStatus = "service-node status";
inline constexpr const char* kServiceNodeThread = "service-node thread";
inline constexpr const char* kClock = "clock samples";
inline constexpr const char* kPeers = "peer table";
inline constexpr const char* kPeer = "peer";
inline constexpr const char* kKnownNodeKeys = "known node keys";
inline constexpr const char* kDayToken = "day token";
inline constexpr const char* kDayTokenFile = "day token file";
inline constexpr const char* kStatsRecorder = "statistics recorder";
inline constexpr const char* kAddressBook = "address book";
inline constexpr const char* kPortMapping = "port mapping";
// Taken alone.
inline constexpr const char* kAuxPayout = "merged-mining payout";
// The message dispatcher's node-wide records, each taken alone but for the
// rejected transactions, which choose_final clears under the chain lock.
inline constexpr const char* kPeerAllowance = "peer allowance";
inline constexpr const char* kAllowances = "allowance table";
inline constexpr const char* kReachabilityState = "reachability state";
inline constexpr const char* kRejectedTxs = "rejected transactions";
inline constexpr const char* kInboundSeedAllowance = "inbound seed allowance";
inline constexpr const char* kDialSets = "dial sets";
inline constexpr const char* kServingCache = "serving cache";
inline constexpr const char* kProbeSlots = "probe slots";
// The header presyncs running per address group; taken alone.
inline constexpr const char* kPresyncGroups = "presync groups";

}  // namespace tallwick::node::locks
