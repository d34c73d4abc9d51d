// How many sockets may be open at each stage before any cryptographic work:
// outbound connections, inbound ones per address and in all, and the
// inbound handshakes still pending, per network group and in all (a new
// one past the total pushes out the oldest of the most crowded group).
//
// Not synchronised: the connection layer holds it under its own lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "components/node/peers/addresses.h"
#include "components/transport/socket.h"

namespace tallwick::node {

struct PendingHandshake {
  // Shut down when the entry is pushed out, so its handshake fails at once.
  std::shared_ptr<transport::Socket> socket;
  Bytes group;
};

class ConnectionSlots {
 public:
  static constexpr uint64_t kMaxOutbound = 16;
  static constexpr uint64_t kMaxInboundPerIp = 16;
  static constexpr uint64_t kMaxInbound = 152;
  static constexpr std::size_t kMaxPendingPerGroup = 4;
  static constexpr std::size_t kMaxPending = 32;

  bool reserve_outbound();
  // The new pending key, or none when a limit refuses the connection. The
  // socket of a pending entry pushed out to make room is shut down here.
  std::optional<uint64_t> reserve_inbound(const IpAddr& ip, std::shared_ptr<transport::Socket> socket);
  // The handshake of this pending entry is over; its handle goes.
  void admitted(uint64_t pending_key);
  void release_inbound(const IpAddr& ip, std::optional<uint64_t> pending_key);
  void release_outbound();

  uint64_t outbound() const { return outbound_; }
  uint64_t inbound() const;
  std::size_t pending() const { return pending_.size(); }

 private:
  std::map<IpAddr, uint64_t> inbound_per_ip_;
  uint64_t outbound_ = 0;
  std::map<uint64_t, PendingHandshake> pending_;
  uint64_t next_pending_key_ = 0;
};

}  // namespace tallwick::node
