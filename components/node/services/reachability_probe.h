// The answering side of a peer's question whether its listening port can
// be reached: a plain TCP connection back to the asker's address, at most
// one per address group a minute, at most 16 under way.
//
// Thread contract: any connection thread; the slot table has its own lock,
// taken alone and released before the connection attempt, which blocks the
// caller for up to the connect time-out.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>

#include "base/bytes.h"
#include "base/sync.h"
#include "components/node/store/lock_order.h"
#include "components/wire/peer_addr.h"

namespace tallwick::node {

enum class ProbeAnswer : uint8_t { Unreachable, Reachable, Refused };

class ReachabilityProber {
 public:
  static constexpr uint64_t kWindowSecs = 59;  // older entries are dropped
  static constexpr std::size_t kTableLimit = 4'096;
  static constexpr std::size_t kPerV6Slash48 = 2;
  static constexpr std::size_t kPerV6Slash32 = 16;
  static constexpr uint64_t kMaxInFlight = 16;
  static constexpr std::chrono::seconds kConnectTimeout{5};

  // Whether a TCP connection to the address opens within the time-out.
  using Connect = std::function<bool(const wire::SocketAddr&, std::chrono::milliseconds)>;

  // An empty function connects for real.
  explicit ReachabilityProber(Connect connect = {});

  ProbeAnswer check_reachable(const wire::SocketAddr& asker, uint16_t port, uint64_t now);

  // The key an asker's address is limited by: its IPv4 /16 or IPv6 /64.
  static Bytes group_key(const wire::SocketAddr& a);
  uint64_t in_flight() const { return in_flight_.load(); }

 private:
  bool take_slot(const wire::SocketAddr& asker, uint64_t now);

  Connect connect_;
  Guarded<std::map<Bytes, uint64_t>> slots_{locks::kProbeSlots};
  std::atomic<uint64_t> in_flight_{0};
};

}  // namespace tallwick::node
