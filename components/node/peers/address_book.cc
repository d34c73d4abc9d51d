/*
 * Keeps the peer addresses a node has heard of (new) or reached (tried), each in a slot set by a
 * keyed hash, and picks which to dial or pass on. Records are named by id; the cells, the address
 * index, the group and source counts and the sorted orders all refer to them. A record must
 * therefore leave the counts and orders before its address, source group or table changes, and
 * rejoin them afterwards. A bulk load postpones that work until end_load. Selection counts through
 * the sorted orders instead of walking the whole book.
 */
#define OPENSSL_SUPPRESS_DEPRECATED  // SHA-256 block by block from kept midstates
#include "components/node/peers/address_book.h"

#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>

#include "components/node/peers/addresses.h"
#include "components/node/services/tip_services.h"

namespace tallwick::node {

namespace {

// Seconds passed, and 0 when t lies in the future, so the unsigned difference cannot wrap.
uint64_t since(uint64_t now, uint64_t t) { return now > t ? now - t : 0; }

ByteArray<8> le64(uint64_t v) {
  ByteArray<8> out;
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
  return out;
}

// Refuses private, loopback, link-local, shared, documentation, multicast and reserved ranges. The
// masks cover runs of the second byte: 0xf0 matches 172.16 to 172.31, and 0xc0 matches 100.64 to
// 100.127.
bool routable_v4(const uint8_t* ip) {
  const uint8_t a = ip[0], b = ip[1], c = ip[2];
  if (a == 0 || a == 10 || a == 127 || a >= 224) return false;
  if (a == 172 && (b & 0xf0) == 16) return false;
  if (a == 192 && b == 168) return false;
  if (a == 169 && b == 254) return false;
  if (a == 100 && (b & 0xc0) == 64) return false;
  if (a == 192 && b == 0 && c == 2) return false;
  if (a == 198 && b == 51 && c == 100) return false;
  if (a == 203 && b == 0 && c == 113) return false;
  return true;
}

// A new-table entry still worth its slot: heard of within 30 days and not
// failing (a never-reached address gets two tries, a reached one nine).
bool holds_its_slot(const AddrEntry& x, uint64_t now) {
  // Age and failures do not count against a tried entry here.
  if (x.tried) return true;
  if (since(now, x.time) > addrbook::kHorizon) return false;
  return x.last_success == 0 ? x.attempts <= 2 : x.attempts < 10;
}

bool v6_allowed(const SocketAddr& a, bool ipv6_ok) { return ipv6_ok || addrbook::is_ipv4_like(a); }

// net_group's bytes packed into a number, for counting and lookups that
// must not allocate per entry.
uint64_t group_code(ByteView g) {
  // The length goes into the top byte, so groups of different length cannot share a code: {4, 8,
  // 8} becomes 0x0300000000040808. This holds for groups of up to 7 bytes.
  uint64_t v = 0;
  for (uint8_t b : g) v = v << 8 | b;
  return v | uint64_t{g.size()} << 56;
}

// Must agree with the code of net_group's bytes: select looks up groups given as bytes in counts
// kept by this overload. A mapped IPv4 address falls into the same group as the plain one.
uint64_t group_code(const SocketAddr& a) {
  const auto& o = a.octets;
  if (a.family == SocketAddr::Family::V4) return group_code(ByteView(std::array<uint8_t, 3>{4, o[0], o[1]}));
  if (is_v4_mapped(a)) return group_code(ByteView(std::array<uint8_t, 3>{4, o[12], o[13]}));
  return group_code(ByteView(std::array<uint8_t, 5>{6, o[0], o[1], o[2], o[3]}));
}

}  // namespace

namespace addrbook {

bool is_ipv4_like(const SocketAddr& a) { return a.family == SocketAddr::Family::V4 || is_v4_mapped(a); }

Bytes net_group(const SocketAddr& a) { return discovery_group(a); }

// Address bytes, then the port with its low byte first. A mapped IPv4 address keeps its 16 bytes
// here, so it hashes differently from the plain form although both share a group.
Bytes address_bytes(const SocketAddr& a) {
  const std::size_t n = a.family == SocketAddr::Family::V4 ? 4 : 16;
  Bytes out(a.octets.begin(), a.octets.begin() + n);
  out.push_back(static_cast<uint8_t>(a.port));
  out.push_back(static_cast<uint8_t>(a.port >> 8));
  return out;
}

// Port 0 cannot be dialled. Mapped addresses are judged by the IPv4 address in their last four
// bytes.
bool is_routable(const SocketAddr& a) {
  if (a.port == 0) return false;
  if (a.family == SocketAddr::Family::V4) return routable_v4(a.octets.data());
  if (is_v4_mapped(a)) return routable_v4(a.octets.data() + 12);
  const auto& ip = a.octets;
  // The unspecified address :: and the loopback ::1.
  if (std::all_of(ip.begin(), ip.begin() + 15, [](uint8_t b) { return b == 0; }) && ip[15] <= 1) return false;
  if (ip[0] == 0x20 && ip[1] == 0x01 && ip[2] == 0x0d && ip[3] == 0xb8) return false;
  // Unique local addresses, fc00::/7; the next line refuses link-local fe80::/10.
  if ((ip[0] & 0xfe) == 0xfc) return false;
  if (ip[0] == 0xfe && (ip[1] & 0xc0) == 0x80) return false;
  if (ip[0] == 0xff) return false;
  return true;
}

}  // namespace addrbook

namespace addrbook::detail {

namespace {
// Each step can be undone (a shift xored in, a product with an odd number), so different inputs
// give different results.
uint64_t mix(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9;
  x ^= x >> 27;
  x *= 0x94d049bb133111eb;
  return x ^ (x >> 31);
}
}  // namespace

// The seed enters first and every part passes through mix. Port and family take separate bits, so
// they cannot cancel each other out.
uint64_t SeededHash::operator()(const SocketAddr& a) const {
  uint64_t lo, hi;
  std::memcpy(&lo, a.octets.data(), 8);
  std::memcpy(&hi, a.octets.data() + 8, 8);
  return mix(mix(mix(lo ^ seed) ^ hi) ^ (a.port | uint64_t{static_cast<uint8_t>(a.family)} << 16));
}

// The bytes are padded with zeros, so the length is mixed in as well; otherwise {1} and {1, 0}
// would hash alike.
uint64_t SeededHash::operator()(const GroupBytes& g) const {
  uint8_t buf[24] = {};
  std::memcpy(buf, g.data(), g.size());
  uint64_t w[3];
  std::memcpy(w, buf, 24);
  return mix(mix(mix(w[0] ^ seed) ^ w[1]) ^ w[2] ^ uint64_t{g.size()} << 56);
}

uint64_t SeededHash::operator()(uint64_t v) const { return mix(v ^ seed); }

}  // namespace addrbook::detail

// ---- Views ----

const SocketAddr* SlotView::find(const Slot& s) const { return book_->occupant(AddrBook::cell_of(s)); }

const SocketAddr& SlotView::at(const Slot& s) const {
  const SocketAddr* a = find(s);
  if (!a) throw std::out_of_range("no address in that slot");
  return *a;
}

std::size_t SlotView::size() const { return book_->cells_used_; }

// Compares addresses cell by cell, not record ids, so two books filled in a different order can
// still be equal.
bool SlotView::operator==(const SlotView& o) const {
  if (size() != o.size()) return false;
  for (std::size_t i = 0; i < AddrBook::kCells; ++i) {
    const SocketAddr *a = book_->occupant(i), *b = o.book_->occupant(i);
    if ((a == nullptr) != (b == nullptr) || (a && *a != *b)) return false;
  }
  return true;
}

// The iterator merges two sorted orders, new in [0] and tried in [1]. The smaller address comes
// next, and when one order is used up the other supplies the rest.
bool EntryView::iterator::from_tried() const {
  const auto& n = book_->order_[0];
  const auto& t = book_->order_[1];
  if (i_[0] == n.size()) return true;
  if (i_[1] == t.size()) return false;
  return AddrLess{}(book_->recs_[t[i_[1]]].addr, book_->recs_[n[i_[0]]].addr);
}

EntryView::value_type EntryView::iterator::operator*() const {
  const bool t = from_tried();
  const auto& r = book_->recs_[book_->order_[t][i_[t]]];
  return {r.addr, r.e};
}

EntryView::iterator& EntryView::iterator::operator++() {
  // Decided before the step, because moving either position can change the answer.
  const bool t = from_tried();
  ++i_[t];
  // Records lie in the order they came, not in address order: fetch ahead.
  constexpr std::size_t kAhead = 8;
  const auto& order = book_->order_[t];
  if (i_[t] + kAhead < order.size()) __builtin_prefetch(&book_->recs_[order[i_[t] + kAhead]]);
  return *this;
}

EntryView::iterator EntryView::begin() const { return iterator(book_, 0, 0); }
// Both orders used up; this is where the merge ends.
EntryView::iterator EntryView::end() const {
  return iterator(book_, book_->order_[0].size(), book_->order_[1].size());
}
std::size_t EntryView::size() const { return book_->size(); }

// ---- The book ----

namespace {
// Folds bytes 0 to 7 and 16 to 23 of the key into one number for the in-memory tables.
uint64_t seed_of(const Hash32& key) {
  uint64_t s = 0;
  for (int i = 0; i < 8; ++i) s = s << 8 | (key[i] ^ key[16 + i]);
  return s;
}
}  // namespace

AddrBook::AddrBook(const Hash32& key, uint16_t port, bool allow_local)
    : index_(Hash{seed_of(key)}),
      cells_(kCells, kNone),
      key_(key),
      by_group_(Hash{seed_of(key) ^ 1}),
      from_source_(Hash{seed_of(key) ^ 2}),
      port_(port),
      allow_local_(allow_local) {
  // The tag's 16 bytes and the key's 32 make up the 48-byte prefix of every keyed hash.
  const std::string_view tag = "TLWK/addrbook/v1";
  std::copy(tag.begin(), tag.end(), prefix_.begin());
  std::copy(key_.begin(), key_.end(), prefix_.begin() + 16);
  // "pos", the table and the bucket's length fill the first block exactly,
  // so a position needs one compression more.
  for (uint8_t t = 0; t < 2; ++t) {
    uint8_t block[64];
    std::copy(prefix_.begin(), prefix_.end(), block);
    // The same layout keyed_hash writes, a little-endian length before each item: 3 and "pos", 1
    // and the table, 8 for the bucket that follows. 48 + 16 bytes make exactly one block.
    const uint8_t head[16] = {3, 0, 0, 0, 'p', 'o', 's', 1, 0, 0, 0, t, 8, 0, 0, 0};
    std::copy(head, head + 16, block + 48);
    SHA256_CTX c;
    SHA256_Init(&c);
    SHA256_Transform(&c, block);
    // The state after that block, kept per table, is where position picks up.
    std::copy(c.h, c.h + 8, pos_h_[t].begin());
  }
}

namespace {

// The first 8 digest bytes, little-endian, of a message whose blocks
// before `tail` are already in `h`; `total` is the message's whole length.
uint64_t finish_hash(const std::array<uint32_t, 8>& h, const uint8_t* tail, std::size_t n, uint64_t total) {
  uint8_t block[128] = {};
  std::memcpy(block, tail, n);
  block[n] = 0x80;
  // The 0x80 byte and the 8-byte length need 9 bytes: a tail of 55 still fits one block, 56 needs
  // two.
  const std::size_t blocks = n + 9 <= 64 ? 1 : 2;
  // The length counts the whole message, including blocks already in h, or the digest would differ
  // from a plain SHA-256.
  const uint64_t bits = total * 8;
  for (int i = 0; i < 8; ++i) block[blocks * 64 - 1 - i] = static_cast<uint8_t>(bits >> (8 * i));
  SHA256_CTX c;
  SHA256_Init(&c);
  std::copy(h.begin(), h.end(), c.h);
  for (std::size_t b = 0; b < blocks; ++b) SHA256_Transform(&c, block + 64 * b);
  // Digest bytes 0..7 are h0 and h1 big-endian; read back little-endian.
  const uint64_t be = uint64_t{c.h[0]} << 32 | c.h[1];
  return __builtin_bswap64(be);
}

// SHA-256's standard starting state, for messages hashed from their first byte.
constexpr std::array<uint32_t, 8> kInitial = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                              0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// net_group and address_bytes into a caller's buffer.
std::size_t group_into(const SocketAddr& a, uint8_t* out) {
  // Writes at most 5 bytes. They have to match net_group, since slots are computed from these and
  // from stored source groups.
  const auto& o = a.octets;
  if (a.family == SocketAddr::Family::V4 || is_v4_mapped(a)) {
    const std::size_t at = a.family == SocketAddr::Family::V4 ? 0 : 12;
    out[0] = 4, out[1] = o[at], out[2] = o[at + 1];
    return 3;
  }
  out[0] = 6, out[1] = o[0], out[2] = o[1], out[3] = o[2], out[4] = o[3];
  return 5;
}

// Writes at most 18 bytes, in address_bytes' layout.
std::size_t address_into(const SocketAddr& a, uint8_t* out) {
  const std::size_t n = a.family == SocketAddr::Family::V4 ? 4 : 16;
  std::copy(a.octets.begin(), a.octets.begin() + n, out);
  out[n] = static_cast<uint8_t>(a.port);
  out[n + 1] = static_cast<uint8_t>(a.port >> 8);
  return n + 2;
}

}  // namespace

uint64_t AddrBook::keyed_hash(std::initializer_list<ByteView> items) const {
  uint8_t buf[48 + 128];
  std::copy(prefix_.begin(), prefix_.end(), buf);
  std::size_t n = 48;
  for (ByteView item : items) {
    const auto len = static_cast<uint32_t>(item.size());
    // The length before each item keeps the boundaries apart: "ab", "c" and "a", "bc" give
    // different messages.
    for (int i = 0; i < 4; ++i) buf[n++] = static_cast<uint8_t>(len >> (8 * i));
    std::copy(item.begin(), item.end(), buf + n);
    n += item.size();
  }
  // Every item list here fits two blocks (at most 71 bytes of items).
  if (n + 9 > 128) throw std::length_error("keyed hash items too long");
  return finish_hash(kInitial, buf, n, n);
}

uint8_t AddrBook::position(uint8_t table, uint16_t bucket, const SocketAddr& a) const {
  // After the shared first block: the bucket, then the address bytes with
  // their length.
  uint8_t buf[8 + 4 + 18];
  for (int i = 0; i < 8; ++i) buf[i] = static_cast<uint8_t>(uint64_t{bucket} >> (8 * i));
  const std::size_t len = address_into(a, buf + 12);
  for (int i = 0; i < 4; ++i) buf[8 + i] = static_cast<uint8_t>(len >> (8 * i));
  // At most 30 bytes are left after the shared block, so one more compression is enough. The total
  // counts that block's 64 bytes too.
  return static_cast<uint8_t>(finish_hash(pos_h_[table ? 1 : 0], buf, 12 + len, 64 + 12 + len) %
                              addrbook::kBucketSize);
}

Slot AddrBook::new_slot(const SocketAddr& a, ByteView source_group) const {
  uint8_t g[5];
  const std::size_t gn = group_into(a, g);
  // The address's group and the source's group give one of 32 values, and the bucket depends only
  // on that value and the source's group. One source group can thus reach at most 32 new buckets,
  // however many addresses it sends.
  const uint64_t h = keyed_hash({as_bytes("new1"), ByteView(g, gn), source_group}) % 32;
  const auto bucket =
      static_cast<uint16_t>(keyed_hash({as_bytes("new2"), source_group, le64(h)}) % addrbook::kNewBuckets);
  return {0, bucket, position(0, bucket, a)};
}

Slot AddrBook::tried_slot(const SocketAddr& a) const {
  uint8_t g[5], ab[18];
  const std::size_t gn = group_into(a, g), an = address_into(a, ab);
  // The address gives one of 8 values, and the bucket follows from that and the address's group,
  // so one group can reach at most 8 tried buckets.
  const uint64_t h = keyed_hash({as_bytes("tried1"), ByteView(ab, an)}) % 8;
  const auto bucket = static_cast<uint16_t>(keyed_hash({as_bytes("tried2"), ByteView(g, gn), le64(h)}) %
                                            addrbook::kTriedBuckets);
  return {1, bucket, position(1, bucket, a)};
}

// The index holds ids and compares through the records, so a record's address must stay as it is
// while the id is indexed.
uint32_t AddrBook::id_of(const SocketAddr& a) const {
  return index_.find(a, [this](uint32_t id) -> const SocketAddr& { return recs_[id].addr; });
}

const SocketAddr* AddrBook::occupant(std::size_t cell) const {
  const uint32_t id = cells_[cell];
  return id == kNone ? nullptr : &recs_[id].addr;
}

// Lists a record whose attempts or last try may be set; the selections look at these one by one.
// The flag keeps a record from being listed again and again.
void AddrBook::touch(uint32_t id) const {
  auto& r = const_cast<Rec&>(recs_[id]);
  if (r.touched) return;
  r.touched = true;
  touched_.push_back(id);
}

// The caller may change the counters through the pointer, so the record is listed beforehand. The
// const overload lists nothing.
AddrEntry* AddrBook::find(const SocketAddr& a) {
  const uint32_t id = id_of(a);
  if (id == kNone) return nullptr;
  touch(id);
  return &recs_[id].e;
}

const AddrEntry* AddrBook::find(const SocketAddr& a) const {
  const uint32_t id = id_of(a);
  return id == kNone ? nullptr : &recs_[id].e;
}

// From here to end_load, inserts skip both the lookup for a known address and the counts and
// orders. The caller must add only addresses the book does not have.
void AddrBook::begin_load(std::size_t n) {
  recs_.reserve(recs_.size() + n);
  index_.reserve(index_.size() + n);
  loading_ = true;
}

void AddrBook::end_load() {
  if (!loading_) return;
  loading_ = false;
  // Everything was indexed before the load began or is indexed here.
  for (auto& o : order_) o.clear();
  for (auto& o : order_v6_) o.clear();
  by_group_ = addrbook::detail::FlatMap<uint64_t, uint32_t, Hash>(Hash{seed_of(key_) ^ 1});
  from_source_ = addrbook::detail::FlatMap<GroupBytes, uint32_t, Hash>(Hash{seed_of(key_) ^ 2});
  // The flags go before the list is emptied, or touch would take these records for listed ones.
  for (const uint32_t id : touched_) recs_[id].touched = false;
  touched_.clear();
  // The two counts are scattered lookups into tables larger than a core's
  // cache: each is built on a thread of its own, fetching a few records
  // ahead, while the orders (read in sequence) are built here. They write
  // disjoint members.
  const auto n = static_cast<uint32_t>(recs_.size());
  constexpr uint32_t kAhead = 16;
  // Sized for what each will hold (at most one group per entry, one source
  // per new entry), so that neither grows nor spreads wider than needed.
  uint32_t live = 0, fresh = 0;
  for (uint32_t id = 0; id < n; ++id) {
    // Freed records stay in the vector with live unset and must not be counted.
    live += recs_[id].live;
    fresh += recs_[id].live && !recs_[id].e.tried;
  }
  auto count_groups = [&] {
    by_group_.reserve(live);
    for (uint32_t id = 0; id < n; ++id) {
      if (id + kAhead < n) by_group_.prefetch(group_code(recs_[id + kAhead].addr));
      if (recs_[id].live) ++by_group_.get(group_code(recs_[id].addr));
    }
  };
  auto count_sources = [&] {
    from_source_.reserve(fresh);
    for (uint32_t id = 0; id < n; ++id) {
      if (id + kAhead < n && !recs_[id + kAhead].e.tried)
        from_source_.prefetch(recs_[id + kAhead].e.source_group);
      if (recs_[id].live && !recs_[id].e.tried) ++from_source_.get(recs_[id].e.source_group);
    }
  };
  auto orders = [&] {
    for (uint32_t id = 0; id < n; ++id) {
      const Rec& r = recs_[id];
      if (!r.live) continue;
      order_insert(order_[r.e.tried], id);
      if (!addrbook::is_ipv4_like(r.addr)) order_insert(order_v6_[r.e.tried], id);
      // Entries loaded with earlier attempts have to be listed, or their waiting time would be
      // overlooked.
      if (r.e.attempts != 0 || r.e.last_try != 0) touch(id);
    }
  };
  addrbook::detail::in_parallel(3, 1, [&](std::size_t from, std::size_t to) {
    // A worker may be handed more than one task, hence the loop over its range.
    for (std::size_t task = from; task < to; ++task) {
      if (task == 0) orders();
      if (task == 1) count_groups();
      if (task == 2) count_sources();
    }
  });
}

// Only filling an empty cell raises the count; replacing an id leaves it as it is.
void AddrBook::set_cell(const Slot& s, uint32_t id) {
  uint32_t& c = cells_[cell_of(s)];
  cells_used_ += c == kNone;
  c = id;
}

void AddrBook::clear_cell(const Slot& s, uint32_t id) {
  uint32_t& c = cells_[cell_of(s)];
  // The cell may already belong to another record, which must not lose it.
  if (c != id) return;
  c = kNone;
  --cells_used_;
}

// Writes the record and its indexes but not the cell: callers pass the returned id to set_cell.
uint32_t AddrBook::insert_entry(const SocketAddr& a, AddrEntry entry) {
  // A load adds only addresses it found absent.
  uint32_t id = loading_ ? kNone : id_of(a);
  const bool known = id != kNone;
  if (known) {
    // A slot never names a record that no longer holds it.
    if (recs_[id].e.slot != entry.slot) clear_cell(recs_[id].e.slot, id);
    // Has to come before the record is overwritten, as it reads the old address, table and source
    // group.
    index_erase(id);
  } else if (!free_.empty()) {
    // Ids of removed records are used again, so the vector grows only when none is free.
    id = free_.back();
    free_.pop_back();
  } else {
    id = static_cast<uint32_t>(recs_.size());
    recs_.emplace_back();
  }
  Rec& r = recs_[id];
  r.addr = a;
  r.e = std::move(entry);
  r.live = true;
  if (!known) index_.insert(a, id);
  index_add(id);
  return id;
}

// The indexes are left while the address is still in the record. The cell is the caller's to
// clear. The id may stay in touched_ until the next sweep, and once reused it can be listed twice;
// the selections drop such repeats.
void AddrBook::free_rec(uint32_t id) {
  Rec& r = recs_[id];
  index_erase(id);
  index_.erase(r.addr, id);
  r.live = false;
  r.touched = false;
  free_.push_back(id);
}

// The number of entries below a, which is also where a stands or would be inserted.
std::size_t AddrBook::rank(const std::vector<uint32_t>& order, const SocketAddr& a) const {
  return std::lower_bound(order.begin(), order.end(), a,
                          [&](uint32_t id, const SocketAddr& x) { return AddrLess{}(recs_[id].addr, x); }) -
         order.begin();
}

// Calls f with the id of each record of the group, new and tried. f must not change the orders,
// which are being walked.
template <class F>
void AddrBook::for_group(ByteView group, F&& f) const {
  const uint64_t code = group_code(group);
  auto run = [&](const SocketAddr& lo, const SocketAddr& hi) {
    for (const auto& order : order_) {
      const std::size_t end =
          std::upper_bound(order.begin(), order.end(), hi,
                           [&](const SocketAddr& x, uint32_t id) { return AddrLess{}(x, recs_[id].addr); }) -
          order.begin();
      // The range can hold strangers: that of the IPv6 group 0:0 also spans the mapped IPv4
      // addresses. The code check leaves them out.
      for (std::size_t i = rank(order, lo); i < end; ++i)
        if (group_code(recs_[order[i]].addr) == code) f(order[i]);
    }
  };
  ByteArray<16> lo{}, hi{};
  if (group.size() == 3 && group[0] == 4) {
    lo[0] = hi[0] = group[1];
    lo[1] = hi[1] = group[2];
    hi[2] = hi[3] = 0xff;
    run(SocketAddr{SocketAddr::Family::V4, lo, 0}, SocketAddr{SocketAddr::Family::V4, hi, 0xffff});
    // ::ffff:a.b.0.0 to ::ffff:a.b.255.255
    ByteArray<16> mlo{}, mhi{};
    mlo[10] = mlo[11] = mhi[10] = mhi[11] = 0xff;
    mlo[12] = mhi[12] = group[1];
    mlo[13] = mhi[13] = group[2];
    mhi[14] = mhi[15] = 0xff;
    run(SocketAddr{SocketAddr::Family::V6, mlo, 0}, SocketAddr{SocketAddr::Family::V6, mhi, 0xffff});
  } else if (group.size() == 5 && group[0] == 6) {
    hi.fill(0xff);
    for (int i = 0; i < 4; ++i) lo[i] = hi[i] = group[1 + i];
    run(SocketAddr{SocketAddr::Family::V6, lo, 0}, SocketAddr{SocketAddr::Family::V6, hi, 0xffff});
  }
}

void AddrBook::order_insert(std::vector<uint32_t>& order, uint32_t id) {
  const SocketAddr& a = recs_[id].addr;
  // Loads come in address order: appending is the common case.
  if (order.empty() || AddrLess{}(recs_[order.back()].addr, a)) {
    order.push_back(id);
    return;
  }
  order.insert(order.begin() + static_cast<std::ptrdiff_t>(rank(order, a)), id);
}

void AddrBook::order_erase(std::vector<uint32_t>& order, uint32_t id) {
  const std::size_t at = rank(order, recs_[id].addr);
  // The position is only where the address would stand, so the id is compared first; an id not in
  // the order changes nothing.
  if (at < order.size() && order[at] == id) order.erase(order.begin() + static_cast<std::ptrdiff_t>(at));
}

// Must mirror index_erase: what is counted here is taken back there from the same fields. Sources
// are counted for new entries only.
void AddrBook::index_add(uint32_t id) {
  if (loading_) return;
  Rec& r = recs_[id];
  ++by_group_.get(group_code(r.addr));
  if (!r.e.tried) ++from_source_.get(r.e.source_group);
  order_insert(order_[r.e.tried], id);
  if (!addrbook::is_ipv4_like(r.addr)) order_insert(order_v6_[r.e.tried], id);
  if (r.e.attempts != 0 || r.e.last_try != 0) touch(id);
}

void AddrBook::index_erase(uint32_t id) {
  if (loading_) return;
  Rec& r = recs_[id];
  const uint64_t code = group_code(r.addr);
  // A count that reaches zero is removed, so finding a group in the table means the book holds an
  // address of it.
  if (uint32_t* n = by_group_.find(code); n && --*n == 0) by_group_.erase(code);
  if (!r.e.tried)
    if (uint32_t* n = from_source_.find(r.e.source_group); n && --*n == 0)
      from_source_.erase(r.e.source_group);
  order_erase(order_[r.e.tried], id);
  if (!addrbook::is_ipv4_like(r.addr)) order_erase(order_v6_[r.e.tried], id);
}

// A book made with port 0 takes any port but 0. Allowing local addresses lifts the range check,
// not the port checks.
bool AddrBook::accepts(const SocketAddr& a) const {
  if (a.port == 0) return false;
  if (port_ != 0 && a.port != port_) return false;
  return allow_local_ || addrbook::is_routable(a);
}

// Puts the address into its new slot. An occupant still worth the slot stays and the newcomer is
// dropped; otherwise the occupant leaves the book and is handed back in the result.
AddrBook::PlaceResult AddrBook::place_new(const SocketAddr& a, AddrEntry entry, uint64_t now,
                                          std::optional<Slot> slot) {
  const Slot s = slot ? *slot : new_slot(a, entry.source_group);
  PlaceResult result{Placed::Placed, std::nullopt};
  if (const SocketAddr* held = occupant(cell_of(s))) {
    // Copied, because the insert below can reuse the very record that held points into.
    const SocketAddr x = *held;
    if (holds_its_slot(recs_[cells_[cell_of(s)]].e, now)) return {Placed::Kept, std::nullopt};
    result = {Placed::Evicted, std::make_pair(x, *remove(x))};
  }
  entry.slot = s;
  entry.tried = false;
  const uint32_t id = insert_entry(a, std::move(entry));
  set_cell(s, id);
  return result;
}

std::vector<TimedAddr> AddrBook::add(const std::vector<TimedAddr>& items, const SocketAddr& source,
                                     uint64_t now) {
  const GroupBytes source_group = addrbook::net_group(source);
  std::vector<TimedAddr> added;
  for (const auto& [addr, time] : items) {
    if (!accepts(addr)) continue;
    // A time in the future counts as now, so nobody can make an address look fresher than that.
    const uint64_t t = std::min(time, now);
    if (since(now, t) > addrbook::kHorizon) continue;
    if (const uint32_t known = id_of(addr); known != kNone) {
      // A known address only has its time moved forward; its slot, source and counters stay.
      recs_[known].e.time = std::max(recs_[known].e.time, t);
      continue;
    }
    // At most 32 addresses of one group and 512 new entries from one source group. Both counts are
    // read again for each item, as the placements before it have changed them.
    if (const uint32_t* g = by_group_.find(group_code(addr)); g && *g > 31) continue;
    if (const uint32_t* from = from_source_.find(source_group); from && *from > 511) continue;
    AddrEntry e;
    e.source_group = source_group;
    e.time = t;
    PlaceResult placed = place_new(addr, std::move(e), now);
    if (placed.outcome == Placed::Kept) continue;
    added.emplace_back(addr, t);
  }
  return added;
}

std::vector<TimedAddr> AddrBook::add_advertised(const std::vector<TimedAddr>& items, const SocketAddr& peer,
                                                uint64_t now) {
  std::vector<TimedAddr> aged;
  aged.reserve(items.size());
  // Sets the claimed time back two hours, not below 0: with now at 100000, a claim of 200000
  // becomes 92800.
  for (const auto& [addr, time] : items) aged.emplace_back(addr, since(std::min(time, now), 7200));
  return add(aged, peer, now);
}

void AddrBook::mark_good(const SocketAddr& a, uint64_t now) {
  if (!accepts(a)) return;
  if (!find(a)) {
    AddrEntry e;
    // An address met directly counts as its own source.
    e.source_group = addrbook::net_group(a);
    e.time = e.last_try = e.last_success = now;
    // A copy goes in, so e can still be used when the slot is refused.
    if (place_new(a, e, now).outcome == Placed::Kept) {
      const Slot t = tried_slot(a);
      if (occupant(cell_of(t))) return;
      e.slot = t;
      // With its new slot taken, the address goes straight into its free tried cell, still marked
      // as new; move_to_tried below finishes the change.
      set_cell(t, insert_entry(a, std::move(e)));
    }
  }
  AddrEntry& e = *find(a);
  e.attempts = 0;
  e.time = e.last_try = e.last_success = now;
  if (e.tried) return;
  const Slot t = tried_slot(a);
  const SocketAddr* held = occupant(cell_of(t));
  // The occupant can be the address itself, placed there a few lines up.
  if (!held || *held == a) {
    move_to_tried(a, t);
  } else if (collisions_.size() < 16) {
    // Waits for resolve_collisions, at most 16 at a time; an address already waiting keeps its
    // first time.
    collisions_.try_emplace(a, now);
  }
}

void AddrBook::move_to_tried(const SocketAddr& a, const Slot& t) {
  const uint32_t id = id_of(a);
  if (id == kNone) return;
  // Cleared first, so the count of used cells stays right even when the old and the new cell are
  // the same.
  clear_cell(recs_[id].e.slot, id);
  if (!recs_[id].e.tried) {
    // The flag decides which order and count hold the record, so it changes only while the record
    // is in neither.
    index_erase(id);
    recs_[id].e.tried = true;
    index_add(id);
  }
  recs_[id].e.slot = t;
  set_cell(t, id);
  collisions_.erase(a);
}

// Does not push anyone out: with the slot taken it returns false and leaves the book as it was.
bool AddrBook::restore_tried(const SocketAddr& a, AddrEntry entry, std::optional<Slot> slot) {
  const Slot t = slot ? *slot : tried_slot(a);
  if (occupant(cell_of(t))) return false;
  entry.slot = t;
  entry.tried = true;
  set_cell(t, insert_entry(a, std::move(entry)));
  return true;
}

std::optional<AddrEntry> AddrBook::remove(const SocketAddr& a) {
  const uint32_t id = id_of(a);
  if (id == kNone) return std::nullopt;
  // Copied before the record is freed, since callers may put the entry back.
  AddrEntry e = recs_[id].e;
  clear_cell(e.slot, id);
  free_rec(id);
  collisions_.erase(a);
  return e;
}

void AddrBook::attempt(const SocketAddr& a, uint64_t now) {
  AddrEntry* e = find(a);
  if (!e) return;
  if (e->attempts < 255) ++e->attempts;
  e->last_try = now;
  // A new entry goes at its fourth attempt without success, a tried one at its eleventh; mark_good
  // sets the count back to 0.
  if (e->attempts > (e->tried ? 10 : 3)) remove(a);
}

void AddrBook::resolve_collisions(uint64_t now) {
  // A copy, because the loop erases from collisions_.
  const auto waiting = collisions_;
  for (const auto& [a, noted] : waiting) {
    // The const overload, so that looking does not list the record as touched.
    const AddrEntry* e = std::as_const(*this).find(a);
    if (!e || e->tried) {
      collisions_.erase(a);
      continue;
    }
    const Slot t = tried_slot(a);
    const SocketAddr* held = occupant(cell_of(t));
    if (!held) {
      move_to_tried(a, t);
      continue;
    }
    const SocketAddr x = *held;
    const AddrEntry* xe = std::as_const(*this).find(x);
    // The occupant answered within the last four hours and keeps the slot; the waiting address
    // stays in the new table.
    if (since(now, xe->last_success) < 14'400) {
      collisions_.erase(a);
      continue;
    }
    bool evict;
    // An occupant tried since the collision gets a minute to answer, and an answer would have
    // ended in the branch above. Tried at 1100 it is kept at 1159 and evicted at 1160. Without
    // such a try it goes once the collision is 2400 seconds old.
    if (xe->last_try >= noted && since(now, xe->last_try) <= 2399)
      evict = since(now, xe->last_try) > 59;
    else
      evict = since(now, noted) >= 2400;
    if (!evict) continue;
    // The loser goes back to the new table, or out of the book if its slot there is held. It has
    // to leave first to free the tried cell.
    AddrEntry back = *remove(x);
    place_new(x, std::move(back), now);
    move_to_tried(a, t);
  }
}

// Unlists records that were freed or carry no attempt and no last try, so the selections meet only
// live ones. Clearing the flag lets touch list them again.
void AddrBook::drop_untouched() const {
  std::erase_if(touched_, [&](uint32_t id) {
    auto& r = const_cast<Rec&>(recs_[id]);
    if (r.live && (r.e.attempts != 0 || r.e.last_try != 0)) return false;
    r.touched = false;
    return true;
  });
}

// Returns the candidate at a position drawn from r. The excluded addresses must be in the chosen
// table, and with IPv6 off must hold no IPv6 address: those are subtracted as a whole, and one in
// both would be subtracted twice.
std::optional<SocketAddr> AddrBook::pick(bool tried, std::vector<SocketAddr>& excluded, bool ipv6_ok,
                                         uint64_t r, bool halve) const {
  std::sort(excluded.begin(), excluded.end(), AddrLess{});
  excluded.erase(std::unique(excluded.begin(), excluded.end()), excluded.end());
  const auto& all = order_[tried];
  const auto& v6 = order_v6_[tried];
  const std::size_t v6_out = ipv6_ok ? 0 : v6.size();
  const std::size_t n = all.size() - v6_out - excluded.size();
  if (n == 0) return std::nullopt;
  // select spends the lowest bit of r on the table, so halving keeps that bit from steering the
  // position too.
  const std::size_t want = (halve ? r / 2 : r) % n;
  // The smallest position whose prefix holds want + 1 candidates.
  auto taken = [&](std::size_t m) {
    const SocketAddr& x = recs_[all[m]].addr;
    std::size_t out = std::upper_bound(excluded.begin(), excluded.end(), x, AddrLess{}) - excluded.begin();
    if (!ipv6_ok) out += rank(v6, x) + (addrbook::is_ipv4_like(x) ? 0 : 1);
    // The candidates at positions 0 to m: all of them less the excluded and, with IPv6 off, the
    // IPv6 entries up to x.
    return m + 1 - out;
  };
  // The answer is the least m with m = want + (refused up to m): from
  // m = want that step only climbs and stops there, reading one record a
  // step, so the few refusals of a call cost a few reads.
  std::size_t m = want;
  for (int step = 0; step < 8 && m < all.size(); ++step) {
    // With want 2 and positions 1 and 3 refused, m goes from 2 to 3 to 4 and stops; the candidates
    // are 0, 2 and 4.
    const std::size_t next = want + (m + 1 - taken(m));
    if (next == m) return recs_[all[m]].addr;
    m = next;
  }
  // After eight steps without an answer, a binary search ends it; it works because taken does not
  // fall as m grows.
  std::size_t lo = 0, hi = all.size() - 1;
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (taken(mid) >= want + 1)
      hi = mid;
    else
      lo = mid + 1;
  }
  return recs_[all[lo]].addr;
}

std::optional<SocketAddr> AddrBook::select(const AddrSet& skip, const std::set<Bytes>& groups, uint64_t now,
                                           uint64_t r, bool ipv6_ok) const {
  // Only the few entries some filter may refuse are visited; the rest are
  // counted through the kept orders.
  std::vector<SocketAddr> out[2];
  auto refuse_id = [&](uint32_t id) {
    const Rec& x = recs_[id];
    // A disallowed IPv6 address is left out here, as pick subtracts that whole order.
    if (v6_allowed(x.addr, ipv6_ok)) out[x.e.tried].push_back(x.addr);
  };
  for (const SocketAddr& a : skip)
    if (const uint32_t id = id_of(a); id != kNone) refuse_id(id);
  for (const Bytes& g : groups)
    if (by_group_.find(group_code(g))) for_group(g, refuse_id);
  drop_untouched();
  for (const uint32_t id : touched_) {
    const AddrEntry& e = recs_[id].e;
    // Ten minutes of waiting per attempt since the last try: after 3 attempts, 1800 seconds.
    if (since(now, e.last_try) < uint64_t{e.attempts} * 600) refuse_id(id);
  }
  const std::size_t v6_out[2] = {ipv6_ok ? 0 : order_v6_[0].size(), ipv6_ok ? 0 : order_v6_[1].size()};
  for (auto& o : out) {
    std::sort(o.begin(), o.end(), AddrLess{});
    o.erase(std::unique(o.begin(), o.end()), o.end());
  }
  const std::size_t fresh = order_[0].size() - v6_out[0] - out[0].size();
  const std::size_t tried = order_[1].size() - v6_out[1] - out[1].size();
  // An even r takes a tried address and an odd one a new address, unless that table has no
  // candidate. With both empty, pick finds none and returns nothing.
  const bool use_tried = tried != 0 && !((r & 1) && fresh != 0);
  return pick(use_tried, out[use_tried], ipv6_ok, r, true);
}

std::optional<SocketAddr> AddrBook::select_feeler(const AddrSet& skip, uint64_t now, uint64_t r,
                                                  bool ipv6_ok) const {
  auto may_feel = [&](const SocketAddr& a, const AddrEntry& e) {
    return v6_allowed(a, ipv6_ok) && !skip.contains(a) &&
           since(now, e.last_try) >= uint64_t{std::max<uint8_t>(e.attempts, 1)} * 600;
  };
  // Occupants of contested tried slots come first, since trying one is what lets
  // resolve_collisions decide early.
  for (const auto& [a, noted] : collisions_) {
    const uint32_t id = cells_[cell_of(tried_slot(a))];
    if (id != kNone && may_feel(recs_[id].addr, recs_[id].e)) return recs_[id].addr;
  }
  if (now < 600) {
    // So early even a never-tried entry waits: walk them all.
    std::vector<uint32_t> candidates;
    for (const uint32_t id : order_[0])
      if (may_feel(recs_[id].addr, recs_[id].e)) candidates.push_back(id);
    if (candidates.empty()) return std::nullopt;
    return recs_[candidates[r % candidates.size()]].addr;
  }
  // Untouched entries have never been tried, so only skip and the touched
  // ones can be refused.
  std::vector<SocketAddr> out;
  auto refuse_id = [&](uint32_t id) {
    const Rec& x = recs_[id];
    // The draw is from the new table only, so excluding a tried entry would spoil pick's count.
    if (!x.e.tried && v6_allowed(x.addr, ipv6_ok)) out.push_back(x.addr);
  };
  for (const SocketAddr& a : skip)
    if (const uint32_t id = id_of(a); id != kNone) refuse_id(id);
  drop_untouched();
  for (const uint32_t id : touched_)
    if (!may_feel(recs_[id].addr, recs_[id].e)) refuse_id(id);
  // No bit of r went into choosing a table, so it is used whole.
  return pick(false, out, ipv6_ok, r, false);
}

std::vector<TimedAddr> AddrBook::sample(std::size_t max, uint64_t now, uint64_t seed) const {
  std::vector<TimedAddr> out;
  // Only entries heard of within seven days are passed on.
  for (const auto& [addr, e] : entries())
    if (since(now, e.time) <= 604'800) out.emplace_back(addr, e.time);
  // The generator below would stay at 0 for ever if started there, so the lowest bit is set.
  uint64_t x = seed | 1;
  // Shuffles from the last place down to the second; an empty or single-entry list skips the loop.
  for (std::size_t i = out.size(); i-- > 1;) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::swap(out[i], out[x % (i + 1)]);
  }
  // Cut after the shuffle: the entries came in address order, and an earlier cut would favour the
  // lowest addresses.
  if (out.size() > max) out.resize(max);
  return out;
}

void AddrBook::prune(uint64_t now) {
  // Collected first, because remove changes the orders that entries() walks. Tried entries age out
  // as well.
  std::vector<SocketAddr> old;
  for (const auto& [addr, e] : entries())
    if (since(now, e.time) > addrbook::kHorizon) old.push_back(addr);
  for (const auto& a : old) remove(a);
}

}  // namespace tallwick::node
