// The node's one set of blocks in flight, across all its connections: each
// block is asked of one peer at a time. Headers stay with each connection's
// presync; its blocks are claimed here before they are asked for, and a
// connection whose blocks another peer is fetching waits (parked) until
// they arrive or that peer drops out. A peer that made no progress for the
// stall time-out loses its blocks to the next connection that claims them.
//
// Thread contract: a plain value; the node keeps it under its own lock
// (lock_order.h), which every call runs under.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "components/consensus/model/block.h"
#include "components/node/sync/due_map.h"

namespace tallwick::node {

class BlockDownload {
 public:
  // Without a block from a peer for this long, its blocks may go to another.
  static constexpr std::chrono::seconds kStall{301};

  // Puts in flight with `peer` the ids no peer has in flight, and those of
  // a peer that stalled, in the given order (a chain's order), up to the
  // first id a live peer fetches; answers them. Blocks are stored parent
  // first, so one asked ahead of another peer's would come unconnectable.
  std::vector<consensus::BlockId> claim(uint64_t peer, const std::vector<consensus::BlockId>& ids,
                                        Instant now);
  // The block is here, whoever brought it: its flight ends. Whether `peer`
  // had it in flight.
  bool arrived(uint64_t peer, const consensus::BlockId& id, Instant now);
  // Ends every flight of the peer (its connection ended or its sync
  // started over) and unparks it; whether it had any flight.
  bool release(uint64_t peer);

  // A connection waiting for blocks other peers fetch, to be woken when a
  // peer's blocks are released.
  void park(uint64_t peer) { parked_.insert(peer); }
  void unpark(uint64_t peer) { parked_.erase(peer); }
  // The parked connections, now no longer parked.
  std::vector<uint64_t> take_parked();

  bool in_flight(const consensus::BlockId& id) const { return flights_.contains(id); }
  std::size_t in_flight_with(uint64_t peer) const;
  std::size_t size() const { return flights_.size(); }

 private:
  struct PeerFlights {
    std::set<consensus::BlockId> ids;
    Instant last_progress{};
  };
  bool stalled(const PeerFlights& p, Instant now) const { return now - p.last_progress >= kStall; }
  void drop_flight(const consensus::BlockId& id);

  std::map<consensus::BlockId, uint64_t> flights_;
  std::map<uint64_t, PeerFlights> peers_;
  std::set<uint64_t> parked_;
};

}  // namespace tallwick::node
