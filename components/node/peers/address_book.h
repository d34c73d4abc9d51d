// The node's peer address book: a new table of addresses heard of and a
// tried table of addresses connected to, placed by a keyed hash so that one
// peer cannot choose where its addresses land, and one network group or one
// source only reaches a bounded share of either table.
//
// Thread contract. The book has no lock of its own: the node holds it behind
// one mutex, and every call here is made with that mutex held. All times are
// Unix seconds passed in by the caller; differences of times saturate at 0.
#pragma once

#include <algorithm>
#include <array>
#include <compare>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "components/common/hash.h"
#include "components/wire/peer_addr.h"

namespace tallwick::node {

using wire::SocketAddr;

// IPv4 before IPv6, then the address bytes, then the port.
struct AddrLess {
  bool operator()(const SocketAddr& a, const SocketAddr& b) const {
    if (a.family != b.family) return a.family < b.family;
    const uint64_t ah = be64(a.octets.data()), bh = be64(b.octets.data());
    if (ah != bh) return ah < bh;
    const uint64_t al = be64(a.octets.data() + 8), bl = be64(b.octets.data() + 8);
    if (al != bl) return al < bl;
    return a.port < b.port;
  }

 private:
  static uint64_t be64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return __builtin_bswap64(v);
  }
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

// A network group of at most 17 bytes, held in place so that an entry
// allocates nothing of its own.
class GroupBytes {
 public:
  static constexpr std::size_t kMax = 17;
  GroupBytes() = default;
  // Bytes past the 17th are not kept; a loaded file never gives more.
  GroupBytes(ByteView b) : n_(static_cast<uint8_t>(std::min(b.size(), kMax))) {
    std::copy_n(b.begin(), n_, b_.begin());
  }
  GroupBytes(const Bytes& b) : GroupBytes(ByteView(b)) {}
  GroupBytes(std::initializer_list<uint8_t> b) : GroupBytes(ByteView(b.begin(), b.size())) {}
  operator ByteView() const { return {b_.data(), n_}; }
  const uint8_t* data() const { return b_.data(); }
  const uint8_t* begin() const { return b_.data(); }
  const uint8_t* end() const { return b_.data() + n_; }
  std::size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  bool operator==(const GroupBytes& o) const { return n_ == o.n_ && std::equal(begin(), end(), o.begin()); }
  friend bool operator==(const GroupBytes& a, const Bytes& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
  }

 private:
  std::array<uint8_t, kMax> b_{};
  uint8_t n_ = 0;
};

struct AddrEntry {
  GroupBytes source_group;
  uint64_t time = 0;
  uint64_t last_try = 0;
  uint64_t last_success = 0;
  Slot slot;
  bool tried = false;
  uint8_t attempts = 0;
  bool operator==(const AddrEntry&) const = default;
};

namespace addrbook::detail {

// An open-addressing table with linear probing and backward-shift removal:
// one array, no node per key. Hash gives a u64 for a key.
template <class K, class V, class Hash>
class FlatMap {
 public:
  explicit FlatMap(Hash h = {}) : hash_(h) {}
  V* find(const K& k) {
    if (cells_.empty()) return nullptr;
    for (std::size_t i = home(k);; i = (i + 1) & mask()) {
      Cell& c = cells_[i];
      if (!c.used) return nullptr;
      if (c.key == k) return &c.value;
    }
  }
  const V* find(const K& k) const { return const_cast<FlatMap*>(this)->find(k); }
  // The value of k, made with V{} when absent.
  V& get(const K& k) {
    if ((used_ + 1) * 5 > cells_.size() * 3) grow();
    std::size_t i = home(k);
    for (; cells_[i].used; i = (i + 1) & mask())
      if (cells_[i].key == k) return cells_[i].value;
    cells_[i] = {k, V{}, true};
    ++used_;
    return cells_[i].value;
  }
  void erase(const K& k) {
    if (cells_.empty()) return;
    std::size_t i = home(k);
    for (;; i = (i + 1) & mask()) {
      if (!cells_[i].used) return;
      if (cells_[i].key == k) break;
    }
    // Pull later keys of the run back over the hole.
    for (std::size_t j = (i + 1) & mask(); cells_[j].used; j = (j + 1) & mask()) {
      const std::size_t h = home(cells_[j].key);
      if (((j - h) & mask()) >= ((j - i) & mask())) {
        cells_[i] = std::move(cells_[j]);
        i = j;
      }
    }
    cells_[i].used = false;
    --used_;
  }
  std::size_t size() const { return used_; }
  void reserve(std::size_t n) {
    if (n * 5 <= cells_.size() * 3) return;
    std::size_t want = cells_.empty() ? 64 : cells_.size();
    while (n * 5 > want * 3) want *= 2;
    rehash(want);
  }
  void prefetch(const K& k) const {
    if (!cells_.empty()) __builtin_prefetch(&cells_[home(k)]);
  }

 private:
  struct Cell {
    K key{};
    V value{};
    bool used = false;
  };
  std::size_t mask() const { return cells_.size() - 1; }
  std::size_t home(const K& k) const { return static_cast<std::size_t>(hash_(k)) & mask(); }
  void grow() { rehash(cells_.empty() ? 64 : cells_.size() * 2); }
  void rehash(std::size_t size) {
    std::vector<Cell> old = std::exchange(cells_, std::vector<Cell>(size));
    used_ = 0;
    for (Cell& c : old)
      if (c.used) get(c.key) = std::move(c.value);
  }
  std::vector<Cell> cells_;
  std::size_t used_ = 0;
  Hash hash_;
};

// Runs work(from, to) over [0, n) in up to eight chunks on their own threads;
// where no thread can be had the rest runs on the caller's.
template <class Work>
void in_parallel(std::size_t n, std::size_t per_thread, Work&& work) {
  if (n == 0) return;
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t threads = std::min({std::size_t{8}, cores, (n + per_thread - 1) / per_thread});
  const std::size_t chunk = (n + threads - 1) / threads;
  std::vector<std::thread> helpers;
  std::size_t from = chunk;
  try {
    for (; from < n; from += chunk)
      helpers.emplace_back([&work, from, to = std::min(n, from + chunk)] { work(from, to); });
  } catch (const std::system_error&) {
    work(from, n);
  }
  try {
    work(0, std::min(n, chunk));
  } catch (...) {
    for (auto& h : helpers) h.join();
    throw;
  }
  for (auto& h : helpers) h.join();
}

// Keyed by the book's secret, so that no peer can aim addresses at one run
// of a table.
struct SeededHash {
  uint64_t seed = 0;
  uint64_t operator()(const SocketAddr& a) const;
  uint64_t operator()(const GroupBytes& g) const;
  uint64_t operator()(uint64_t v) const;
};

// Record ids by address, one 8-byte cell each: the id and the high half of
// the address's hash, which also picks the home cell, so that most probes
// settle without reading a record and growing reads none.
class IdIndex {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;
  explicit IdIndex(SeededHash h) : hash_(h) {}
  // addr_of(id) gives the address a record holds.
  template <class AddrOf>
  uint32_t find(const SocketAddr& a, const AddrOf& addr_of) const {
    if (cells_.empty()) return kNone;
    const uint32_t tag = tag_of(a);
    for (std::size_t i = tag & mask();; i = (i + 1) & mask()) {
      const uint64_t c = cells_[i];
      if (c == kEmpty) return kNone;
      if (static_cast<uint32_t>(c >> 32) == tag && addr_of(static_cast<uint32_t>(c)) == a)
        return static_cast<uint32_t>(c);
    }
  }
  // `a` must not be held yet.
  void insert(const SocketAddr& a, uint32_t id) {
    if ((used_ + 1) * 5 > cells_.size() * 3) grow();
    place(uint64_t{tag_of(a)} << 32 | id);
    ++used_;
  }
  void erase(const SocketAddr& a, uint32_t id) {
    if (cells_.empty()) return;
    const uint64_t want = uint64_t{tag_of(a)} << 32 | id;
    std::size_t i = (want >> 32) & mask();
    for (; cells_[i] != want; i = (i + 1) & mask())
      if (cells_[i] == kEmpty) return;
    for (std::size_t j = (i + 1) & mask(); cells_[j] != kEmpty; j = (j + 1) & mask()) {
      const std::size_t h = (cells_[j] >> 32) & mask();
      if (((j - h) & mask()) >= ((j - i) & mask())) {
        cells_[i] = cells_[j];
        i = j;
      }
    }
    cells_[i] = kEmpty;
    --used_;
  }
  void prefetch(const SocketAddr& a) const {
    if (!cells_.empty()) __builtin_prefetch(&cells_[tag_of(a) & mask()]);
  }
  void reserve(std::size_t n) {
    if (n * 5 <= cells_.size() * 3) return;
    std::size_t want = cells_.empty() ? 64 : cells_.size();
    while (n * 5 > want * 3) want *= 2;
    rehash(want);
  }
  std::size_t size() const { return used_; }

 private:
  static constexpr uint64_t kEmpty = UINT64_MAX;
  uint32_t tag_of(const SocketAddr& a) const { return static_cast<uint32_t>(hash_(a) >> 32); }
  std::size_t mask() const { return cells_.size() - 1; }
  void place(uint64_t cell) {
    std::size_t i = (cell >> 32) & mask();
    while (cells_[i] != kEmpty) i = (i + 1) & mask();
    cells_[i] = cell;
  }
  void grow() { rehash(cells_.empty() ? 64 : cells_.size() * 2); }
  void rehash(std::size_t size) {
    std::vector<uint64_t> old = std::exchange(cells_, std::vector<uint64_t>(size, kEmpty));
    for (const uint64_t c : old)
      if (c != kEmpty) place(c);
  }
  std::vector<uint64_t> cells_;
  std::size_t used_ = 0;
  SeededHash hash_;
};

}  // namespace addrbook::detail

class AddrBook;

// The occupant of each slot of both tables.
class SlotView {
 public:
  const SocketAddr* find(const Slot& s) const;
  bool contains(const Slot& s) const { return find(s) != nullptr; }
  const SocketAddr& at(const Slot& s) const;
  std::size_t size() const;
  bool empty() const { return size() == 0; }
  // Equal when every slot holds the same address.
  bool operator==(const SlotView& o) const;

 private:
  friend class AddrBook;
  explicit SlotView(const AddrBook* b) : book_(b) {}
  const AddrBook* book_;
};

// Every entry of the book in address order, as (address, entry) pairs.
class EntryView {
 public:
  using value_type = std::pair<const SocketAddr&, const AddrEntry&>;
  class iterator {
   public:
    value_type operator*() const;
    struct Arrow {
      value_type v;
      const value_type* operator->() const { return &v; }
    };
    Arrow operator->() const { return {**this}; }
    iterator& operator++();
    bool operator==(const iterator& o) const { return i_[0] == o.i_[0] && i_[1] == o.i_[1]; }

   private:
    friend class EntryView;
    iterator(const AddrBook* b, std::size_t n, std::size_t t) : book_(b), i_{n, t} {}
    bool from_tried() const;
    const AddrBook* book_;
    std::size_t i_[2];
  };
  iterator begin() const;
  iterator end() const;
  std::size_t size() const;

 private:
  friend class AddrBook;
  explicit EntryView(const AddrBook* b) : book_(b) {}
  const AddrBook* book_;
};

class AddrBook {
 public:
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
  // Puts an entry into its new-table slot unless a good address holds it;
  // `slot`, when given, is new_slot's answer worked out beforehand.
  PlaceResult place_new(const SocketAddr& a, AddrEntry entry, uint64_t now, std::optional<Slot> slot = {});
  void move_to_tried(const SocketAddr& a, const Slot& t);
  // Restores an entry loaded from file into the tried slot it earned; false
  // when that slot is taken.
  bool restore_tried(const SocketAddr& a, AddrEntry entry, std::optional<Slot> slot = {});
  // A load of n entries: room made for them, and the lookups that only the
  // running book needs are built once at the end instead of per entry.
  // Until end_load only addresses the book does not hold may be added.
  void begin_load(std::size_t n);
  void end_load();

  // Entries may be changed in place (times, attempts) under the book's lock.
  // The writable entry is good until the next call on the book.
  AddrEntry* find(const SocketAddr& a);
  const AddrEntry* find(const SocketAddr& a) const;
  EntryView entries() const { return EntryView(this); }
  SlotView slots() const { return SlotView(this); }
  const std::map<SocketAddr, uint64_t, AddrLess>& collisions() const { return collisions_; }
  const Hash32& key() const { return key_; }
  uint16_t port() const { return port_; }
  bool allow_local() const { return allow_local_; }
  std::size_t size() const { return index_.size(); }

 private:
  friend class SlotView;
  friend class EntryView;
  static constexpr uint32_t kNone = UINT32_MAX;
  static constexpr std::size_t kNewCells = addrbook::kNewBuckets * addrbook::kBucketSize;
  static constexpr std::size_t kCells = kNewCells + addrbook::kTriedBuckets * addrbook::kBucketSize;
  static std::size_t cell_of(const Slot& s) {
    return (s.table ? kNewCells : 0) + std::size_t{s.bucket} * addrbook::kBucketSize + s.position;
  }

  // One entry in the record array; its id is its index.
  struct Rec {
    SocketAddr addr;
    AddrEntry e;
    bool live = false;
    bool touched = false;
  };
  using Hash = addrbook::detail::SeededHash;

  uint64_t keyed_hash(std::initializer_list<ByteView> items) const;
  bool accepts(const SocketAddr& a) const;
  uint32_t id_of(const SocketAddr& a) const;
  const SocketAddr* occupant(std::size_t cell) const;
  void set_cell(const Slot& s, uint32_t id);
  // Frees the slot when it names `id`.
  void clear_cell(const Slot& s, uint32_t id);
  // Stores the entry (replacing an earlier one of the address) and indexes it.
  uint32_t insert_entry(const SocketAddr& a, AddrEntry entry);
  void free_rec(uint32_t id);
  void touch(uint32_t id) const;
  // Forgets touched entries whose attempts and last try are zero again.
  void drop_untouched() const;
  void index_add(uint32_t id);
  void index_erase(uint32_t id);
  void order_insert(std::vector<uint32_t>& order, uint32_t id);
  void order_erase(std::vector<uint32_t>& order, uint32_t id);
  std::size_t rank(const std::vector<uint32_t>& order, const SocketAddr& a) const;
  // Calls f(id) for every entry of the network group (a group's addresses
  // lie in at most two runs of each table's address order).
  template <class F>
  void for_group(ByteView group, F&& f) const;
  // The index-th address of one table that passes the per-call filters,
  // skipping `excluded` (sorted, all in that table) and, unless ipv6_ok,
  // every address that is not IPv4-like.
  std::optional<SocketAddr> pick(bool tried, std::vector<SocketAddr>& excluded, bool ipv6_ok, uint64_t r,
                                 bool halve) const;

  std::vector<Rec> recs_;
  std::vector<uint32_t> free_;
  addrbook::detail::IdIndex index_;
  std::vector<uint32_t> cells_;  // slot -> record id
  std::size_t cells_used_ = 0;
  std::map<SocketAddr, uint64_t, AddrLess> collisions_;  // at most 16
  Hash32 key_;
  // The tag and the key that start every hash, and for positions the state
  // after the whole first block, which is the same for every address of a
  // table.
  ByteArray<48> prefix_{};
  std::array<uint32_t, 8> pos_h_[2]{};
  // Kept on every change so that no call walks the whole book: the entry
  // count of each network group, new entries by source group, each table (and its
  // non-IPv4 part) as record ids in address order, and every entry whose
  // attempts or last try may be non-zero (find hands out a writable entry).
  addrbook::detail::FlatMap<uint64_t, uint32_t, Hash> by_group_;
  addrbook::detail::FlatMap<GroupBytes, uint32_t, Hash> from_source_;
  std::vector<uint32_t> order_[2], order_v6_[2];
  mutable std::vector<uint32_t> touched_;
  uint16_t port_;
  bool allow_local_;
  bool loading_ = false;

 public:
  // Starts fetching what a lookup of `a` reads, for loops that know their
  // next addresses ahead.
  void prefetch(const SocketAddr& a) const { index_.prefetch(a); }
};

}  // namespace tallwick::node
