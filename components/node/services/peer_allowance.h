// What one peer address may cost the node: token buckets for the gossip it
// checks, byte windows for what it is served, what transactions it sends and
// the blocks it sends unasked and the headers it sends whose work is never
// borne out,
// the restarts of its header sync and the counters of its offences. Shared
// by every connection from the address through a node-wide table of at most
// 4,096 records. Beside it, the node's own record of whether its listening
// port was reached from outside, per address family.
//
// Thread contract. A PeerAllowance is shared by the connections of one
// address; each call takes the record's own lock alone. The table and the
// reachability records are plain values the node keeps under their own
// locks, each taken alone.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>

#include "base/checked.h"
#include "base/sync.h"
#include "components/node/store/lock_order.h"
#include "components/wire/peer_addr.h"

namespace tallwick::node {

using MonoTime = std::chrono::steady_clock::time_point;

// A refilling allowance: the level in billionths of a token.
struct TokenBucket {
  static constexpr uint64_t kUnit = 1'000'000'000;
  uint128_t level = 0;
  uint64_t rate = 0;      // tokens per second
  uint64_t capacity = 0;  // tokens
  MonoTime refilled{};

  static TokenBucket full(uint64_t rate, uint64_t capacity, MonoTime now);
  // Refills for the time since the last refill (never backwards), then
  // takes one token when there is one.
  bool take(MonoTime now);
};

// Bytes charged in a 60-second window against a limit.
struct ByteWindow {
  static constexpr uint64_t kLength = 60;
  uint64_t start = 0;  // unix seconds
  uint64_t charged = 0;
  uint64_t limit = 0;

  // Adds the cost within the window, else restarts it with the cost;
  // whether the charge stays within the limit.
  bool charge(uint64_t now, uint64_t bytes);
};

class PeerAllowance {
 public:
  enum Bucket : uint8_t { Votes, FinalityVotes, EvidenceChecks, FinalityChecks, UnaskedAddresses };
  static constexpr std::size_t kBuckets = 5;
  static constexpr uint64_t kServingLimit = 268'435'456;
  static constexpr uint64_t kTxLimit = 16'777'216;
  // Blocks the connection did not ask for (or no longer waits for).
  static constexpr uint64_t kUnaskedBlockLimit = 16'777'216;
  // Headers a presync followed whose work no proof or held block bore out.
  static constexpr uint64_t kUnprovenHeaderLimit = 4'000;
  static constexpr uint64_t kSyncRestartWindow = 3'600;
  static constexpr uint32_t kSyncRestarts = 6;

  explicit PeerAllowance(MonoTime now, uint64_t unix_now = 0);

  bool take_token(Bucket b, MonoTime now);
  bool take_finality_token(MonoTime now) { return take_token(FinalityChecks, now); }
  bool take_evidence_token(MonoTime now) { return take_token(EvidenceChecks, now); }
  // Whether the serving window stays within its limit; the last-seen time
  // becomes now.
  bool charge_serving(uint64_t now, uint64_t bytes);
  bool charge_transactions(uint64_t now, uint64_t bytes);
  bool charge_unasked_blocks(uint64_t now, uint64_t bytes);
  bool charge_unproven_headers(uint64_t now, uint64_t headers);
  // Whether the 11th (bad signatures) or 21st (invalid items) call wrapped
  // the counter.
  bool note_bad_signature();
  bool note_invalid_item();
  // Whether fewer than 6 restarts fell in the hour's window.
  bool allow_sync_restart(uint64_t now);

  uint64_t last_seen() const;
  void seen(uint64_t now);
  ByteWindow serving() const;
  ByteWindow transactions() const;

 private:
  struct State {
    std::array<TokenBucket, kBuckets> buckets;
    ByteWindow serving;
    ByteWindow transactions;
    ByteWindow unasked_blocks;
    ByteWindow unproven_headers;
    uint64_t restart_start = 0;
    uint32_t restarts = 0;
    uint8_t bad_signatures = 0;
    uint8_t invalid_items = 0;
    uint64_t last_seen = 0;
  };
  mutable Guarded<State> state_{locks::kPeerAllowance};
};

// The key of an address's record: the IP alone (an IPv4-mapped address as
// IPv4, port 0) for an inbound connection, the whole address for an
// outbound one. The ban key has the same form.
wire::SocketAddr allowance_key(const wire::SocketAddr& addr, bool inbound);

class AllowanceTable {
 public:
  static constexpr std::size_t kMaxRecords = 4'096;
  static constexpr uint64_t kIdle = 3'600;

  // The record of the key, made when missing, after the upkeep: at the cap,
  // records no connection holds and unseen for an hour go; if the table is
  // still at the cap the oldest seen go (held or not) until 4,095 remain.
  std::shared_ptr<PeerAllowance> acquire(const wire::SocketAddr& key, MonoTime mono, uint64_t now);
  std::size_t size() const { return records_.size(); }
  bool contains(const wire::SocketAddr& key) const { return records_.contains(key); }

 private:
  void upkeep(uint64_t now);
  std::map<wire::SocketAddr, std::shared_ptr<PeerAllowance>> records_;
};

// Whether the node's own listening port was reached, for one family.
struct ReachabilityEntry {
  enum State : uint8_t { NotReachable = 0, Reachable = 1, Mapped = 2 };
  uint64_t last_check = 0;  // unix seconds, 0 never
  uint8_t failures = 0;     // in a row, saturating
  uint8_t state = NotReachable;
};

struct ReachabilityState {
  ReachabilityEntry v4, v6;
  ReachabilityEntry& of(wire::SocketAddr::Family f) { return f == wire::SocketAddr::Family::V6 ? v6 : v4; }

  // IPv6 for an address that is not IPv4-mapped, else IPv4.
  static wire::SocketAddr::Family family_of(const wire::SocketAddr& peer);
  bool check_due(wire::SocketAddr::Family f, uint64_t now);
  void record(wire::SocketAddr::Family f, bool reached, uint64_t now);
  bool port_reachable(wire::SocketAddr::Family f);
};

}  // namespace tallwick::node
