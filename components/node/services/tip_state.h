// What the node keeps beside its chain for the tip services: the peers as
// the agreement measures read them, and the one-entry caches of the voters
// drawn for the tip and of the tip's supply summary.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "base/bytes.h"
#include "base/sync.h"
#include "components/consensus/stake/stake.h"
#include "components/node/store/lock_order.h"
#include "components/wire/peer_addr.h"

namespace tallwick::node {

using consensus::BlockId;

// The tip a peer last announced: a flag byte and the tip id.
struct TipReport {
  uint8_t flag = 0;
  BlockId tip{};
  bool operator==(const TipReport&) const = default;
};

// One entry of the peer table, as far as the tip measures read it.
class PeerHandle {
 public:
  PeerHandle(Hash32 node_key, wire::SocketAddr address) : node_key_(node_key), address_(address) {}
  // The connection layer's peers derive from it.
  virtual ~PeerHandle() = default;

  const Hash32& node_key() const { return node_key_; }
  const wire::SocketAddr& address() const { return address_; }
  // Neither closed nor closing.
  bool live() const { return !closing_.load(); }
  void close() { closing_.store(true); }
  // A frame encoded once for many peers, queued without waiting; a bare
  // handle has no connection and drops it.
  virtual bool send_frame(Bytes) { return false; }
  // A light or relay client, which hears block ids only.
  virtual bool is_client() const { return false; }
  // A relay client, which never hears addresses.
  virtual bool is_relay_client() const { return false; }
  // The protocol agreed in the Hello; none for a bare handle.
  virtual std::optional<uint32_t> peer_protocol() const { return std::nullopt; }
  // Closes the send queue and shuts the connection down.
  virtual void drop() { close(); }

  std::optional<TipReport> report() const {
    return report_.with_lock([](const std::optional<TipReport>& r) { return r; });
  }
  void set_report(TipReport r) {
    report_.with_lock([&](std::optional<TipReport>& held) { held = r; });
  }

 private:
  Hash32 node_key_;
  wire::SocketAddr address_;
  std::atomic<bool> closing_{false};
  mutable Guarded<std::optional<TipReport>> report_{locks::kPeer};
};

using PeerTable = std::map<uint64_t, std::shared_ptr<PeerHandle>>;

// The voters drawn for the tip: none while voting is not active there.
struct TipVoters {
  BlockId tip{};
  std::shared_ptr<const std::vector<consensus::StakeEntry>> voters;
  std::shared_ptr<const std::set<BlsKey48>> banned;
};

struct TipSummary {
  uint64_t issued = 0;
  uint64_t staked = 0;
  BlockId tip{};
  uint64_t height = 0;
  uint64_t dev_fund = 0;
  uint64_t liquidity_pool = 0;
  uint64_t yield_bps = 0;
  uint64_t voting_stake = 0;
  bool voting_active = false;
  bool operator==(const TipSummary&) const = default;
};

}  // namespace tallwick::node
