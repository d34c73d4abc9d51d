/*
 * Tells a peer whether its port can be reached by connecting back to the address the question came
 * from. check_reachable first takes a slot for the asker's address group, then a place among the
 * checks under way, and only then connects. The place is given back once the connection attempt
 * returns, while a slot lapses only by age.
 */
#include "components/node/services/reachability_probe.h"

#include <algorithm>

#include "components/transport/socket.h"

namespace tallwick::node {

namespace {

// First byte of an IPv6 key. IPv4 keys start with 4, so the two kinds can share one map without
// colliding.
constexpr uint8_t kV6Tag = 100;

// An IPv4 address, or an IPv6 one of the IPv4-mapped form, as its four bytes.
std::optional<ByteArray<4>> v4_of(const wire::SocketAddr& a) {
  const auto& o = a.octets;
  if (a.family == wire::SocketAddr::Family::V4) return ByteArray<4>{o[0], o[1], o[2], o[3]};
  const bool mapped = std::all_of(o.begin(), o.begin() + 10, [](uint8_t b) { return b == 0; }) &&
                      o[10] == 0xff && o[11] == 0xff;
  if (!mapped) return std::nullopt;
  return ByteArray<4>{o[12], o[13], o[14], o[15]};
}

bool connect_for_real(const wire::SocketAddr& to, std::chrono::milliseconds timeout) {
  transport::ConnectOptions opts;
  opts.timeout = timeout;
  return transport::TcpSocket::connect(to, opts).has_value();
}

}  // namespace

ReachabilityProber::ReachabilityProber(Connect connect)
    : connect_(connect ? std::move(connect) : Connect(connect_for_real)) {}

Bytes ReachabilityProber::group_key(const wire::SocketAddr& a) {
  if (auto v4 = v4_of(a)) return {4, (*v4)[0], (*v4)[1]};
  Bytes key{kV6Tag};
  key.insert(key.end(), a.octets.begin(), a.octets.begin() + 8);
  return key;
}

bool ReachabilityProber::take_slot(const wire::SocketAddr& asker, uint64_t now) {
  return slots_.with_lock([&](std::map<Bytes, uint64_t>& slots) {
    // The first test keeps the unsigned subtraction from wrapping when now is behind the stored
    // time. A slot taken at 100 still holds at 159 and is dropped at 160.
    std::erase_if(slots, [&](const auto& e) { return now > e.second && now - e.second > kWindowSecs; });
    const Bytes key = group_key(asker);
    if (slots.contains(key) || slots.size() >= kTableLimit) return false;
    if (key[0] == kV6Tag) {
      std::size_t same32 = 0, same48 = 0;
      for (const auto& [k, t] : slots) {
        // Key bytes 1 to 4 are the /32; bytes 5 and 6, compared below, complete the /48.
        if (k.size() != 9 || k[0] != kV6Tag || !std::equal(k.begin() + 1, k.begin() + 5, key.begin() + 1))
          continue;
        ++same32;
        if (std::equal(k.begin() + 5, k.begin() + 7, key.begin() + 5)) ++same48;
      }
      if (same32 >= kPerV6Slash32 || same48 >= kPerV6Slash48) return false;
    }
    slots.emplace(key, now);
    return true;
  });
}

ProbeAnswer ReachabilityProber::check_reachable(const wire::SocketAddr& asker, uint16_t port, uint64_t now) {
  if (port == 0) return ProbeAnswer::Unreachable;
  if (!take_slot(asker, now)) return ProbeAnswer::Refused;
  // The slot stays taken even when too many checks are under way.
  if (in_flight_.fetch_add(1) >= kMaxInFlight) {
    // fetch_add returned the count before this check, so the seventeenth sees 16 and must take
    // back its own addition, or the count would never return to zero.
    in_flight_.fetch_sub(1);
    return ProbeAnswer::Refused;
  }
  wire::SocketAddr to = asker;
  to.port = port;
  const bool reached = connect_(to, kConnectTimeout);
  in_flight_.fetch_sub(1);
  return reached ? ProbeAnswer::Reachable : ProbeAnswer::Unreachable;
}

}  // namespace tallwick::node
