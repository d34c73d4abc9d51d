// The message loop of one registered peer: the start of the connection
// (allowance record, tip notice, the outbound steps with the address book,
// the statistics sample, feelers and the reachability check, the header
// sync), then one message at a time with the timers run between messages,
// each message handed to the part of the node that owns it; and the bans
// that misbehaviour earns.
//
// Thread contract. The loop runs on the connection's own thread; its
// ConnectionState belongs to that thread. It takes, each alone and only for
// the step named: the allowance table and record, the chain lock (never
// across a proof-of-work check of a peer's block), the mempool and the
// pools through the node's calls, the rejected-transaction memory, the
// address book, the reachability state, the ban table, the dial sets and
// the statistics locks, the node's blocks in flight (alone or under the
// chain lock). Broadcasts queue after every lock is released.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/sync.h"
#include "components/node/peers/address_book.h"
#include "components/node/peers/connections.h"
#include "components/node/peers/dial_sets.h"
#include "components/node/services/netstats.h"
#include "components/node/sync/header_sync_driver.h"

namespace tallwick::node {

// The node-wide parts the loop reaches beside the Node; any may be absent.
struct DispatchServices {
  std::shared_ptr<Guarded<AddrBook>> address_book;
  std::shared_ptr<DayToken> stats_reporter;
  std::shared_ptr<NetStatsRecorder> stats_collector;
  std::shared_ptr<DialSets> dial_sets;
  // The port the node listens on for a family; 0 for none.
  std::function<uint16_t(wire::SocketAddr::Family)> listen_port;
  // Tries the peer's IP at the port for its reachability check: none when
  // it was not tried, else whether the port answered.
  std::function<std::optional<bool>(const wire::SocketAddr& at)> check_reachable;
  // The monotonic clock of the token buckets and the sync timers; empty
  // is the steady clock (a test may hold it still).
  std::function<Instant()> mono_clock;
};

struct ConnectionState {
  struct PendingCheck {
    uint16_t port = 0;
    uint64_t asked = 0;  // unix seconds
  };

  SyncState sync;
  bool addrs_asked = false;
  bool addrs_answered = false;
  bool listen_port_received = false;
  // Reachability checks and samples go only to seeds at protocol 31.
  bool checks_allowed = false;
  std::optional<PendingCheck> pending_check;
  uint64_t last_check_asked = 0;
  uint64_t last_check_answered = 0;
  std::optional<uint64_t> sample_day;
  std::optional<netstats::Key> sample_token;
  std::optional<chain::AnnouncedTip> announced_tip;
  // New RandomX seeds this outbound peer's blocks may have caches built
  // for; inbound peers share the node's.
  chain::SeedAllowance seed_allowance;
};

// What the dispatch of one message works with.
class LoopContext final : public SyncLink {
 public:
  LoopContext(Connections& net, uint64_t peer_id, std::shared_ptr<Peer> peer,
              const DispatchServices& services, std::shared_ptr<PeerAllowance> allowance);

  Connections& net;
  Node& node;
  const uint64_t peer_id;
  const std::shared_ptr<Peer> peer;
  const DispatchServices& services;
  const std::shared_ptr<PeerAllowance> allowance;
  ConnectionState state;
  // Set when the connection is to end after the message in hand.
  bool ending = false;

  SyncState& sync_state() override { return state.sync; }
  Guarded<chain::Chain>& chain() override { return node.chain; }
  Instant mono_now() override;
  uint64_t unix_now() override { return node.now(); }
  bool client_peer() const override { return peer->client; }
  bool send(const wire::Message& m) override;
  void ban(std::string_view reason) override;
  void ban_for_bad_proof() override;
  void end() override { ending = true; }
  bool allow_sync_restart() override { return allowance->allow_sync_restart(node.now()); }
  void raise_presync_height(uint64_t height) override;
  std::vector<BlockId> claim_blocks(const std::vector<BlockId>& ids) override;
  void park(bool parked) override;
  PresyncSlot begin_presync() override;
  bool end_presync(uint64_t unproven) override;

 private:
  bool holds_presync_slot_ = false;
};

// Header presyncs that may run at once from one address group.
inline constexpr uint32_t kPresyncsPerGroup = 2;

// Ends the connection's blocks in flight, here and node-wide, and wakes the
// connections parked on other peers' blocks so that they claim them.
void drop_in_flight(LoopContext& ctx);
// Pings every parked connection's peer: its answer runs the connection's
// timers, which look at the blocks it waits for again.
void wake_parked(Node& node, uint32_t magic);

// Bans the connection's address 600 s (the ban key is the allowance key)
// and says so on standard error, with the address only when the node shows
// peer addresses.
void ban_peer(Connections& net, const Peer& peer, std::string_view reason);

// The start of a connection; false when it ends there. A statistics dial
// reads its probe answers from `in`.
bool start_connection(LoopContext& ctx, transport::EncryptedReceiver& in);
// The timers of passes 4 to 8, run before each message is dispatched.
void run_timers(LoopContext& ctx, const wire::Message& m);
// One message by its kind.
void dispatch(LoopContext& ctx, const wire::Message& m);

// The loop for Connections, over the given node-wide parts.
MessageLoop message_loop(DispatchServices services);

}  // namespace tallwick::node
