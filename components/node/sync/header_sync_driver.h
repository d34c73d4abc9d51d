// One connection's header sync: the request it has out, the blocks it has
// in flight, held back or wants again, the presync session, and the steps
// the message loop hands to the driver: starting a sync, the header answers
// and what comes after the last block in flight. Blocks are claimed in the
// node's one set of blocks in flight (block_download.h) before they are
// asked for; those another peer fetches are waited for, parked.
//
// Thread contract: a SyncState belongs to one connection's thread. The
// driver reaches the rest of the node only through the SyncLink the loop
// gives it, on that thread; the link's calls take the chain lock or the
// blocks in flight, each alone.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string_view>
#include <variant>
#include <vector>

#include "base/sync.h"
#include "components/node/store/chain.h"
#include "components/node/sync/due_map.h"
#include "components/node/sync/presync.h"
#include "components/node/sync/sync_plan.h"
#include "components/node/sync/wanted_blocks.h"
#include "components/wire/message.h"

namespace tallwick::node {

using consensus::BlockId;

// The header request out on a connection; at most one at a time.
struct SyncRequest {
  std::vector<BlockId> locator;
  Instant sent{};
  uint32_t request_id = 0;
  bool proofs = false;  // GetProvenHeaders rather than GetHeaders
  uint32_t retries = 0;
};

struct SyncState {
  static constexpr std::size_t kMaxInFlight = 1'000;
  static constexpr std::size_t kMaxSetAside = 1'000;

  std::set<BlockId> in_flight;
  Instant last_progress{};
  std::set<BlockId> set_aside;
  WantedBlocks wanted;
  std::optional<SyncRequest> pending;
  std::optional<chain::PresyncSession> presync;
  uint32_t next_request_id = 1;
  bool halted = false;
  // Of the session's last block request, the ids this connection asked.
  std::set<BlockId> asked;
  // Nothing in flight here while other peers fetch the session's blocks.
  bool parked = false;

  uint32_t take_request_id() { return next_request_id++; }
  // Puts ids in flight; the last progress moves when the set was empty.
  void put_in_flight(const std::vector<BlockId>& ids, Instant now);
};

// Puts the id in the set, first emptying a set that holds the cap or more.
void insert_capped(std::set<BlockId>& set, const BlockId& id, std::size_t cap);

// What the driver may do with the connection it serves.
class SyncLink {
 public:
  virtual ~SyncLink() = default;
  virtual SyncState& sync_state() = 0;
  virtual Guarded<chain::Chain>& chain() = 0;
  virtual Instant mono_now() = 0;
  virtual uint64_t unix_now() = 0;
  // A peer that announced a client role: no header sync with it.
  virtual bool client_peer() const = 0;
  // Sends to the peer; false ends the connection with the send's error.
  virtual bool send(const wire::Message& m) = 0;
  // Bans the peer 600 s with the reason, then ends the connection.
  virtual void ban(std::string_view reason) = 0;
  // Bans the peer 24 h for a broken proof of work and ends the connection.
  virtual void ban_for_bad_proof() = 0;
  // Ends the connection with success after the message in hand.
  virtual void end() = 0;
  // The address's allowance of presync restarts.
  virtual bool allow_sync_restart() = 0;
  // Raises the node's height of proofs a presync verified, never lowers it.
  virtual void raise_presync_height(uint64_t height) = 0;
  // Puts in flight node-wide with this peer those of the ids no other peer
  // fetches (BlockDownload::claim); answers them.
  virtual std::vector<BlockId> claim_blocks(const std::vector<BlockId>& ids) = 0;
  // Marks the connection parked node-wide, or no longer.
  virtual void park(bool parked) = 0;
  // A presync may start: the address group runs fewer than its bound of
  // them and the address's allowance of unproven headers is not spent.
  enum class PresyncSlot : uint8_t { Taken, GroupFull, Spent };
  virtual PresyncSlot begin_presync() = 0;
  // The presync ended: its group slot goes back and `unproven` headers are
  // charged; false when the address's allowance is spent.
  virtual bool end_presync(uint64_t unproven) = 0;
};

// What a presync step came to: the planner's next step, or its error.
using SyncOutcome = std::variant<chain::PresyncPlan, PresyncError>;

// Records the request as the pending one (replacing any) under the next
// request id and sends GetHeaders, or GetProvenHeaders with `proofs`.
void request_headers(SyncLink& link, bool proofs, std::vector<BlockId> locator);
// A GetHeaders with the chain's locator under a new request id, for a node
// peer that is not halted and has no header request pending.
void start_header_sync(SyncLink& link);
// Ends the running session: the headers its first pass followed that no
// proof pass covered, when its branch tip is no block the chain holds, are
// charged to the address; over the allowance the connection ends.
void drop_presync(SyncLink& link);
// A Headers answer that matched the pending request (the loop has cleared
// it): the presync's first pass, then the driver. The chain lock is held
// only to start the session and note what the answer needs of the chain;
// the headers are followed without it.
void handle_headers(SyncLink& link, const wire::msg::Headers& m);
// A ProvenHeaders answer to `request` (cleared by the loop): the proof pass,
// run without the chain lock, then the driver.
void handle_proven_headers(SyncLink& link, const wire::msg::ProvenHeaders& m, const SyncRequest& request);
// The planner's next step for the running session; takes the chain lock.
chain::PresyncPlan plan_next_sync_step(SyncLink& link);
// Acts on a presync step's outcome: a request, blocks, a pause, a ban or
// the end of the connection (through the link).
void drive_sync(SyncLink& link, const SyncOutcome& outcome);
// The last block in flight arrived, or the connection was parked, and no
// request is pending: for a running session, first the blocks of its last
// request that are still missing (resume_blocks), then the planner's next
// step; else a new header sync.
void drive_sync(SyncLink& link);
// The blocks of the session's last request still missing: those this
// connection never asked and no other peer fetches are asked now. True
// while some are on their way (here or with other peers), so the planner
// waits; false sends the rest to the planner.
bool resume_blocks(SyncLink& link);
// Whether the presync session asked for this block; notes the progress
// (unix seconds).
bool presync_requested(SyncState& s, const BlockId& id, uint64_t now);
// Whether the session has been idle past its time-out (unix seconds).
bool presync_idle(const SyncState& s, uint64_t now);
// A TipNotice: the session's peer tip.
void presync_peer_tip(SyncState& s, const chain::AnnouncedTip& tip);

}  // namespace tallwick::node
