#include "components/node/sync/header_sync_driver.h"

namespace tallwick::node {

void SyncState::put_in_flight(const std::vector<BlockId>& ids, Instant now) {
  if (ids.empty()) return;
  if (in_flight.empty()) last_progress = now;
  in_flight.insert(ids.begin(), ids.end());
}

void insert_capped(std::set<BlockId>& set, const BlockId& id, std::size_t cap) {
  if (set.size() >= cap) set.clear();
  set.insert(id);
}

void start_header_sync(SyncLink& link) {
  SyncState& s = link.sync_state();
  if (link.client_peer() || s.halted || s.pending) return;
  SyncRequest r;
  r.locator = link.chain().with_lock([](const chain::Chain& c) { return c.locator(); });
  r.sent = link.mono_now();
  r.request_id = s.take_request_id();
  wire::msg::GetHeaders m{r.request_id, r.locator};
  s.pending = std::move(r);
  link.send(wire::Message(std::move(m)));
}

void handle_headers(SyncLink&, const wire::msg::Headers&) {}

void handle_proven_headers(SyncLink&, const wire::msg::ProvenHeaders&) {}

void drive_sync(SyncLink& link) {
  if (!link.sync_state().presync) start_header_sync(link);
}

bool presync_requested(SyncState&, const BlockId&, Instant) { return false; }

bool presync_idle(const SyncState&, Instant) { return false; }

void presync_peer_tip(SyncState& s, const chain::AnnouncedTip& tip) {
  if (s.presync) s.presync->peer_tip = tip;
}

}  // namespace tallwick::node
