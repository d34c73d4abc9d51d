/*
 * Holds the addresses discovery hands to the dialling code, each operation being one short step
 * under the lock of the set it touches. A dial is entered with its start time and leaves through a
 * take or, once too old, through a drop.
 */
#include "components/node/peers/dial_sets.h"

namespace tallwick::node {

void DialSets::add_seed(const wire::SocketAddr& a) {
  seed_addresses_.with_lock([&](std::set<wire::SocketAddr>& s) { s.insert(a); });
}

bool DialSets::is_seed(const wire::SocketAddr& a) const {
  return seed_addresses_.with_lock([&](const std::set<wire::SocketAddr>& s) { return s.contains(a); });
}

void DialSets::add_stats_dial(const wire::SocketAddr& a, uint64_t now) {
  // A second entry for the same address overwrites the time, so its life starts again.
  stats_dials_.with_lock([&](std::map<wire::SocketAddr, uint64_t>& s) { s[a] = now; });
}

void DialSets::add_feeler(const wire::SocketAddr& a, uint64_t now) {
  feelers_.with_lock([&](std::map<wire::SocketAddr, uint64_t>& s) { s[a] = now; });
}

bool DialSets::take_stats_dial(const wire::SocketAddr& a) {
  // Test and removal share one lock hold, so of two threads taking the same address one gets true.
  return stats_dials_.with_lock([&](std::map<wire::SocketAddr, uint64_t>& s) { return s.erase(a) > 0; });
}

bool DialSets::take_feeler(const wire::SocketAddr& a) {
  return feelers_.with_lock([&](std::map<wire::SocketAddr, uint64_t>& s) { return s.erase(a) > 0; });
}

std::map<wire::SocketAddr, uint64_t> DialSets::stats_dials() const {
  // Copied under the lock, so the caller can iterate without holding it.
  return stats_dials_.with_lock([](const std::map<wire::SocketAddr, uint64_t>& s) { return s; });
}

std::map<wire::SocketAddr, uint64_t> DialSets::feelers() const {
  return feelers_.with_lock([](const std::map<wire::SocketAddr, uint64_t>& s) { return s; });
}

bool DialSets::is_stats_dial(const wire::SocketAddr& a) const {
  return stats_dials_.with_lock([&](const std::map<wire::SocketAddr, uint64_t>& s) { return s.contains(a); });
}

namespace {
constexpr uint64_t kDialLife = 59;
void drop_older(std::map<wire::SocketAddr, uint64_t>& under_way, uint64_t now) {
  // The first test keeps the unsigned subtraction from wrapping when the clock has stepped back.
  // An entry from 100 stays at 159 and goes at 160.
  std::erase_if(under_way, [&](const auto& e) { return now > e.second && now - e.second > kDialLife; });
}
}  // namespace

void DialSets::drop_stale_feelers(uint64_t now) {
  feelers_.with_lock([&](std::map<wire::SocketAddr, uint64_t>& s) { drop_older(s, now); });
}

void DialSets::drop_stale_stats_dials(uint64_t now) {
  stats_dials_.with_lock([&](std::map<wire::SocketAddr, uint64_t>& s) { drop_older(s, now); });
}

}  // namespace tallwick::node
