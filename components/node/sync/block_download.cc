/*
 * Keeps two maps of the same flights in step: from block to the peer that fetches it, and from
 * peer to its blocks and last progress. A peer's entry goes with its last block, so an idle peer
 * carries no old stall clock.
 */
#include "components/node/sync/block_download.h"

namespace tallwick::node {

std::vector<consensus::BlockId> BlockDownload::claim(uint64_t peer,
                                                     const std::vector<consensus::BlockId>& ids,
                                                     Instant now) {
  std::vector<consensus::BlockId> out;
  for (const consensus::BlockId& id : ids) {
    auto it = flights_.find(id);
    if (it != flights_.end()) {
      if (it->second == peer) continue;
      // A block's parent must be stored before it: nothing after a block
      // a live peer still brings is asked ahead of it.
      auto holder = peers_.find(it->second);
      if (holder != peers_.end() && !stalled(holder->second, now)) break;
      // Leaves the former holder's clock alone, so its next block in the list counts as stalled
      // too.
      drop_flight(id);
    }
    PeerFlights& mine = peers_[peer];
    // The clock starts with a peer's first flight; claiming more while some are pending doesn't
    // put off its stall.
    if (mine.ids.empty()) mine.last_progress = now;
    mine.ids.insert(id);
    flights_.emplace(id, peer);
    out.push_back(id);
  }
  return out;
}

bool BlockDownload::arrived(uint64_t peer, const consensus::BlockId& id, Instant now) {
  auto it = flights_.find(id);
  if (it == flights_.end()) return false;
  const bool mine = it->second == peer;
  // Comes before the drop, which may erase this peer's entry.
  if (mine) peers_[peer].last_progress = now;
  drop_flight(id);
  return mine;
}

bool BlockDownload::release(uint64_t peer) {
  parked_.erase(peer);
  auto it = peers_.find(peer);
  if (it == peers_.end()) return false;
  const bool had = !it->second.ids.empty();
  // Erases from the map directly, since drop_flight would change the set being walked.
  for (const consensus::BlockId& id : it->second.ids) flights_.erase(id);
  peers_.erase(it);
  return had;
}

std::vector<uint64_t> BlockDownload::take_parked() {
  std::vector<uint64_t> out(parked_.begin(), parked_.end());
  parked_.clear();
  return out;
}

std::size_t BlockDownload::in_flight_with(uint64_t peer) const {
  auto it = peers_.find(peer);
  return it == peers_.end() ? 0 : it->second.ids.size();
}

void BlockDownload::drop_flight(const consensus::BlockId& id) {
  auto it = flights_.find(id);
  if (it == flights_.end()) return;
  auto p = peers_.find(it->second);
  if (p != peers_.end()) {
    p->second.ids.erase(id);
    if (p->second.ids.empty()) peers_.erase(p);
  }
  flights_.erase(it);
}

}  // namespace tallwick::node
