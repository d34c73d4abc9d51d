// The ban table: until which unix second each address is refused. Inbound
// peers are banned by IP alone (an IPv4-mapped address as IPv4), outbound
// ones by the exact address dialled. An IPv6 address is banned by its /48
// either way: one host holds countless addresses there, and banned one by
// one they would push every other ban out of the table. Expired bans are
// dropped whenever the table is looked up or grows, and it never holds more
// than kMaxBans, so a flood of bans cannot grow it without limit.
//
// Not synchronised: the connection layer holds it under its own lock.
#pragma once

#include <compare>
#include <cstdint>
#include <map>

#include "components/node/peers/addresses.h"

namespace tallwick::node {

struct BanKey {
  bool ip_only = true;
  wire::SocketAddr addr;  // port 0 when ip_only; an IPv6 /48 with zeros after

  // The address alone, or the whole address; a plain IPv6 address gives
  // its /48 for both.
  static BanKey ip(const wire::SocketAddr& a);
  static BanKey exact(const wire::SocketAddr& a);
  bool operator==(const BanKey&) const = default;
  auto operator<=>(const BanKey&) const = default;
};

inline constexpr uint64_t kBanSecs = 600;
inline constexpr uint64_t kBadProofBanSecs = 86'400;

class BanTable {
 public:
  static constexpr std::size_t kMaxBans = 16'384;

  // Bans the key until now + secs (the largest u64 when that passes it),
  // keeping a later end already set. When the table is full of live bans,
  // the one that ends first makes room.
  void ban(const BanKey& key, uint64_t secs, uint64_t now);
  // Drops every ban that ends at or before now, then looks the key up.
  bool is_banned(const BanKey& key, uint64_t now);
  std::size_t size() const { return until_.size(); }

 private:
  void prune(uint64_t now);
  std::map<BanKey, uint64_t> until_;
};

}  // namespace tallwick::node
