// The node's peer address book: a new table of addresses heard of and a
// tried table of addresses connected to, placed by a keyed hash so that one
// peer cannot choose where its addresses land, and one network group or one
// source only reaches a bounded share of either table.
//
// Thread contract. The book has no lock of its own: the node holds it behind
// one mutex, and every call here is made with that mutex held. All times are
// Unix seconds passed in by the caller; differences of times saturate at 0.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "components/common/hash.h"
#include "components/wire/peer_addr.h"

namespace tallwick::node {

using wire::SocketAddr;

// IPv4 before IPv6, then the address bytes, then the port.
struct AddrLess {
  bool operator()(const SocketAddr& a, const SocketAddr& b) const;
};
using AddrSet = std::set<SocketAddr, AddrLess>;
using TimedAddr = std::pair<SocketAddr, uint64_t>;

namespace addrbook {
// The byte 4 and the first two octets for IPv4 and ::ffff:0:0/96 (a /16);
// the byte 6 and the first four bytes for other IPv6 (a /32).
Bytes net_group(const SocketAddr& a);
// The IP as held (4 or 16 bytes), then the port little-endian.
Bytes address_bytes(const SocketAddr& a);
// IPv4, or IPv6 of the form ::ffff:a.b.c.d.
bool is_ipv4_like(const SocketAddr& a);
bool is_routable(const SocketAddr& a);

inline constexpr uint64_t kHorizon = 2'592'000;  // 30 days
inline constexpr std::size_t kNewBuckets = 256, kTriedBuckets = 64, kBucketSize = 64;
}  // namespace addrbook

struct Slot {
  uint8_t table = 0;  // 0 new, 1 tried
  uint16_t bucket = 0;
  uint8_t position = 0;

  uint32_t packed() const { return bucket | uint32_t{position} << 16 | uint32_t{table} << 24; }
  auto operator<=>(const Slot&) const = default;
};

struct AddrEntry {
  Bytes source_group;  // at most 17 bytes
  uint64_t time = 0;
  uint64_t last_try = 0;
  uint64_t last_success = 0;
  Slot slot;
  bool tried = false;
  uint8_t attempts = 0;
  bool operator==(const AddrEntry&) const = default;
};

// The occupant of each slot of both tables, looked up by position.
class SlotTable {
 public:
  SlotTable() : cells_(kCells) {}
  const SocketAddr* find(const Slot& s) const {
    const auto& c = cells_[index(s)];
    return c ? &*c : nullptr;
  }
  bool contains(const Slot& s) const { return find(s) != nullptr; }
  const SocketAddr& at(const Slot& s) const { return cells_.at(index(s)).value(); }
  void set(const Slot& s, const SocketAddr& a) {
    auto& c = cells_[index(s)];
    used_ += !c;
    c = a;
  }
  void erase(const Slot& s) {
    auto& c = cells_[index(s)];
    used_ -= c.has_value();
    c.reset();
  }
  std::size_t size() const { return used_; }
  bool empty() const { return used_ == 0; }
  bool operator==(const SlotTable&) const = default;

 private:
  static constexpr std::size_t kNewCells = addrbook::kNewBuckets * addrbook::kBucketSize;
  static constexpr std::size_t kCells = kNewCells + addrbook::kTriedBuckets * addrbook::kBucketSize;
  static std::size_t index(const Slot& s) {
    return (s.table ? kNewCells : 0) + std::size_t{s.bucket} * addrbook::kBucketSize + s.position;
  }
  std::vector<std::optional<SocketAddr>> cells_;
  std::size_t used_ = 0;
};

// Addresses of one table in AddrLess order, with rank lookups.
class AddrOrder {
 public:
  AddrOrder();
  AddrOrder(const AddrOrder& o);
  AddrOrder& operator=(const AddrOrder& o);
  AddrOrder(AddrOrder&&) noexcept;
  AddrOrder& operator=(AddrOrder&&) noexcept;
  ~AddrOrder();
  void insert(const SocketAddr& a);
  void erase(const SocketAddr& a);
  std::size_t size() const;
  // How many held addresses sort before `a`.
  std::size_t rank(const SocketAddr& a) const;
  const SocketAddr& nth(std::size_t i) const;

 private:
  struct Tree;
  std::unique_ptr<Tree> tree_;
};

class AddrBook {
 public:
  using Entries = std::map<SocketAddr, AddrEntry, AddrLess>;

  // port 0 accepts any port; allow_local accepts what is_routable refuses.
  AddrBook(const Hash32& key, uint16_t port, bool allow_local);

  // Addresses (with the times they were heard of) that a peer at `source`
  // reported; returns those that became new entries.
  std::vector<TimedAddr> add(const std::vector<TimedAddr>& items, const SocketAddr& source, uint64_t now);
  // As add, with each time taken two hours older than it claims.
  std::vector<TimedAddr> add_advertised(const std::vector<TimedAddr>& items, const SocketAddr& peer,
                                        uint64_t now);
  // A confirmed outbound connection: the address moves to its tried slot, or
  // waits in the collision list while another address holds it.
  void mark_good(const SocketAddr& a, uint64_t now);
  // An address chosen for a connection: one more attempt; too many
  // (above 10 tried, above 3 new) remove it.
  void attempt(const SocketAddr& a, uint64_t now);
  void resolve_collisions(uint64_t now);
  // An address for a regular outbound connection, outside `skip` and
  // `groups`; an odd r prefers the new table.
  std::optional<SocketAddr> select(const AddrSet& skip, const std::set<Bytes>& groups, uint64_t now,
                                   uint64_t r, bool ipv6_ok) const;
  // An address for a test connection: the holder of a wanted tried slot
  // first, else a new-table entry.
  std::optional<SocketAddr> select_feeler(const AddrSet& skip, uint64_t now, uint64_t r, bool ipv6_ok) const;
  // Up to `max` addresses heard of within 7 days, shuffled by `seed`.
  std::vector<TimedAddr> sample(std::size_t max, uint64_t now, uint64_t seed) const;
  // Drops every entry last heard of more than 30 days ago.
  void prune(uint64_t now);
  std::optional<AddrEntry> remove(const SocketAddr& a);

  Slot new_slot(const SocketAddr& a, ByteView source_group) const;
  Slot tried_slot(const SocketAddr& a) const;
  uint8_t position(uint8_t table, uint16_t bucket, const SocketAddr& a) const;

  enum class Placed : uint8_t { Placed, Kept, Evicted };
  struct PlaceResult {
    Placed outcome;
    std::optional<std::pair<SocketAddr, AddrEntry>> evicted;
  };
  // Puts an entry into its new-table slot unless a good address holds it.
  PlaceResult place_new(const SocketAddr& a, AddrEntry entry, uint64_t now);
  void move_to_tried(const SocketAddr& a, const Slot& t);
  // Restores an entry loaded from file into the tried slot it earned; false
  // when that slot is taken.
  bool restore_tried(const SocketAddr& a, AddrEntry entry);

  // Entries may be changed in place (times, attempts) under the book's lock.
  // The writable entry is good until the next call on the book.
  AddrEntry* find(const SocketAddr& a);
  const AddrEntry* find(const SocketAddr& a) const;
  const Entries& entries() const { return entries_; }
  const SlotTable& slots() const { return slots_; }
  const std::map<SocketAddr, uint64_t, AddrLess>& collisions() const { return collisions_; }
  const Hash32& key() const { return key_; }
  uint16_t port() const { return port_; }
  bool allow_local() const { return allow_local_; }
  std::size_t size() const { return entries_.size(); }

 private:
  uint64_t keyed_hash(std::initializer_list<ByteView> items) const;
  bool accepts(const SocketAddr& a) const;
  std::map<SocketAddr, AddrEntry, AddrLess>::iterator insert_entry(const SocketAddr& a, AddrEntry entry);
  // Forgets touched entries whose attempts and last try are zero again.
  void drop_untouched() const;
  void index_add(const SocketAddr& a, const AddrEntry& e);
  void index_erase(const SocketAddr& a, const AddrEntry& e);
  // The index-th address of one table that passes the per-call filters,
  // skipping `excluded` (sorted, all in that table) and, unless ipv6_ok,
  // every address that is not IPv4-like.
  std::optional<SocketAddr> pick(bool tried, std::vector<SocketAddr>& excluded, bool ipv6_ok, uint64_t r,
                                 bool halve) const;

  Entries entries_;
  SlotTable slots_;
  std::map<SocketAddr, uint64_t, AddrLess> collisions_;
  Hash32 key_;
  common::hash::Sha256 keyed_;  // the hash's state after the tag and the key
  // Kept on every change so that no call walks the whole book: entries by
  // network group, new entries by source group, each table (and its
  // non-IPv4 part) in address order, and every entry whose attempts or
  // last try may be non-zero (find hands out a writable entry).
  std::map<uint64_t, std::vector<SocketAddr>> by_group_;
  std::map<Bytes, uint32_t> from_source_;
  AddrOrder order_[2], order_v6_[2];
  mutable AddrSet touched_;
  uint16_t port_;
  bool allow_local_;
};

}  // namespace tallwick::node
