// The node-wide sets that discovery fills and the start of an outbound
// connection consults: the built-in seeds' addresses, the connections made
// to a seed only for the daily statistics sample, and the feelers under way
// (the last two with their start times).
//
// Thread contract. Any thread may call; each set has its own lock, taken
// alone.
#pragma once

#include <cstdint>
#include <map>
#include <set>

#include "base/sync.h"
#include "components/node/store/lock_order.h"
#include "components/wire/peer_addr.h"

namespace tallwick::node {

class DialSets {
 public:
  void add_seed(const wire::SocketAddr& a);
  bool is_seed(const wire::SocketAddr& a) const;
  void add_stats_dial(const wire::SocketAddr& a, uint64_t now);
  void add_feeler(const wire::SocketAddr& a, uint64_t now);
  // Removes the address; whether it was there.
  bool take_stats_dial(const wire::SocketAddr& a);
  bool take_feeler(const wire::SocketAddr& a);
  std::map<wire::SocketAddr, uint64_t> stats_dials() const;
  std::map<wire::SocketAddr, uint64_t> feelers() const;
  bool is_stats_dial(const wire::SocketAddr& a) const;
  // Forget the entries under way for more than 59 s.
  void drop_stale_feelers(uint64_t now);
  void drop_stale_stats_dials(uint64_t now);

 private:
  mutable Guarded<std::set<wire::SocketAddr>> seed_addresses_{locks::kDialSets};
  mutable Guarded<std::map<wire::SocketAddr, uint64_t>> stats_dials_{locks::kDialSets};
  mutable Guarded<std::map<wire::SocketAddr, uint64_t>> feelers_{locks::kDialSets};
};

}  // namespace tallwick::node
