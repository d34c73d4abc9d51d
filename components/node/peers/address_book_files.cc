/*
 * Turns the peer address book and the anchor list into file bytes and back. On save, the whole
 * file image is built in memory and handed to write_replace. On load, the bytes are decoded into
 * plain records first, and only a file that decodes completely reaches restore, which filters the
 * records and places them in a book. A slot depends on the book's key, so the key must be settled
 * before restore runs: it comes from the file for format 2 and from the random source otherwise.
 */
#include "components/node/peers/address_book_files.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

namespace tallwick::node {

namespace codec = common::codec;
namespace fs = common::fs;

std::string AddrBookError::text() const { return "the random source failed"; }

namespace addrbook {

namespace {

constexpr std::string_view kMagic = "TAB2";

// A time ahead of now gives age 0 instead of wrapping round to a huge value, so a record dated in
// the future passes the horizon test in restore.
uint64_t since(uint64_t now, uint64_t t) { return now > t ? now - t : 0; }

wire::PeerAddr on_disk(const SocketAddr& a, uint64_t time) { return {a, time}; }

// Least significant byte first: the bytes 2c 01 with n = 2 give 0x01, then 0x012c, which is 300.
uint64_t get_le(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = n; i-- > 0;) v = v << 8 | p[i];
  return v;
}

// A whole format-2 record read in place; none when the bytes left do not
// hold one, so that the field-by-field reader says what is wrong.
std::optional<PeerRecord> whole_record(codec::Reader& r) {
  // The head is the address, port and time plus the group's u32 length; the tail is the tried
  // byte, the attempts byte and the u64 last success.
  constexpr std::size_t kHead = wire::kPeerAddrLen + 4, kTail = 10;
  if (r.remaining() < kHead) return std::nullopt;
  const uint8_t* p = r.position();
  const uint64_t len = get_le(p + wire::kPeerAddrLen, 4);
  // The length is bounded before it is used in the sum or to build a GroupBytes. Nothing has been
  // taken from the reader yet, so after a refusal the slower reader starts at the same record.
  if (len > GroupBytes::kMax || r.remaining() < kHead + len + kTail) return std::nullopt;
  (void)r.take(kHead + len + kTail, p);
  ByteArray<16> ip;
  std::memcpy(ip.data(), p, 16);
  const auto port = static_cast<uint16_t>(p[16] << 8 | p[17]);
  // Ten zero bytes and then ff ff mark an IPv4 address in mapped form. It must come back as V4,
  // the reverse of put_record, or the same peer would count as a different address.
  const bool mapped = std::all_of(ip.begin(), ip.begin() + 10, [](uint8_t b) { return b == 0; }) &&
                      ip[10] == 0xff && ip[11] == 0xff;
  PeerRecord rec;
  rec.addr.addr = mapped ? SocketAddr::v4({ip[12], ip[13], ip[14], ip[15]}, port) : SocketAddr::v6(ip, port);
  rec.addr.extra = get_le(p + 18, 8);
  const uint8_t* tail = p + kHead + len;
  rec.source_group = GroupBytes(ByteView(p + kHead, len));
  rec.tried = tail[0] != 0;
  rec.attempts = tail[1];
  rec.last_success = get_le(tail + 2, 8);
  return rec;
}

codec::CodecResult<std::vector<PeerRecord>> read_records(codec::Reader& r, bool with_last_success) {
  const uint32_t n = TW_TRY(codec::read_u32(r));
  if (n > kMaxRecords) return fail(codec::CodecError::too_long(n, kMaxRecords));
  std::vector<PeerRecord> out;
  // The count comes from the file, so the bytes really left limit the reservation: a format-2
  // record with an empty group takes 26 + 4 + 10 = 40 bytes. Format-1 records can be shorter, and
  // then the vector just grows.
  out.reserve(std::min<std::size_t>(n, r.remaining() / 40));
  for (uint32_t i = 0; i < n; ++i) {
    if (with_last_success) {
      if (auto whole = whole_record(r)) {
        out.push_back(*whole);
        continue;
      }
      PeerRecord rec = TW_TRY(codec::read<PeerRecord>(r));
      out.push_back(std::move(rec));
    } else {
      PeerRecordV1 old = TW_TRY(codec::read<PeerRecordV1>(r));
      // Format 1 has no such field, so a tried entry's own time stands in for it, and an untried
      // one gets 0.
      const uint64_t last_success = old.tried ? old.addr.extra : 0;
      out.push_back({old.addr, old.source_group, old.tried, old.attempts, last_success});
    }
  }
  return out;
}

}  // namespace

namespace {

uint8_t* put_le(uint8_t* p, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
  return p + n;
}

// One record as write_socket_addr, GroupCodec and the codec's integers lay
// it out, written in place: a full book is some 20,000 of them, and a call
// per field was most of a save.
uint8_t* put_record(uint8_t* p, const SocketAddr& a, const AddrEntry& e) {
  if (a.family == SocketAddr::Family::V4) {
    std::memset(p, 0, 10);
    p[10] = p[11] = 0xff;
    std::memcpy(p + 12, a.octets.data(), 4);
  } else {
    std::memcpy(p, a.octets.data(), 16);
  }
  p[16] = static_cast<uint8_t>(a.port >> 8);
  p[17] = static_cast<uint8_t>(a.port);
  p = put_le(p + 18, e.time, 8);
  p = put_le(p, e.source_group.size(), 4);
  std::memcpy(p, e.source_group.data(), e.source_group.size());
  p += e.source_group.size();
  *p++ = e.tried ? 1 : 0;
  *p++ = e.attempts;
  return put_le(p, e.last_success, 8);
}

// With a 17-byte group this is 26 + 4 + 17 + 10 = 57 bytes.
constexpr std::size_t kLongestRecord = wire::kPeerAddrLen + 4 + GroupBytes::kMax + 10;

}  // namespace

Bytes encode_book(const AddrBook& book) {
  const std::size_t n = std::min<std::size_t>(book.size(), std::numeric_limits<uint32_t>::max());
  // Room for the worst case, since put_record checks no bounds; the resize at the end cuts it to
  // what was written. A book of 289 entries gets 40 + 289 * 57 = 16,513 bytes here, however short
  // its groups are.
  Bytes out(kMagic.size() + 32 + 4 + n * kLongestRecord);
  uint8_t* p = out.data();
  std::memcpy(p, kMagic.data(), kMagic.size());
  p += kMagic.size();
  std::memcpy(p, book.key().data(), 32);
  p = put_le(p + 32, n, 4);
  std::size_t written = 0;
  for (const auto& [addr, e] : book.entries()) {
    if (written++ == n) break;
    p = put_record(p, addr, e);
  }
  out.resize(static_cast<std::size_t>(p - out.data()));
  return out;
}

codec::CodecResult<DecodedBook> decode_book(ByteView file) {
  DecodedBook book;
  // Format 2 needs the magic and the full 32-byte key, 36 bytes in all. Anything else is read as
  // format 1, which starts directly with the count.
  if (file.size() > 35 && std::equal(kMagic.begin(), kMagic.end(), file.begin())) {
    Hash32 key;
    std::copy(file.begin() + 4, file.begin() + 36, key.begin());
    book.key = key;
    codec::Reader r(file.subspan(36));
    book.records = TW_TRY(read_records(r, true));
    return book;
  }
  codec::Reader r(file);
  book.records = TW_TRY(read_records(r, false));
  return book;
}

Bytes encode_anchors(const std::vector<SocketAddr>& anchors) {
  Bytes out;
  codec::write_u32(out, static_cast<uint32_t>(anchors.size()));
  for (const auto& a : anchors) wire::write_socket_addr(out, on_disk(a, 0));
  return out;
}

// Bytes after the last anchor are ignored, but a count above kMaxAnchors refuses the whole file.
codec::CodecResult<std::vector<SocketAddr>> decode_anchors(ByteView file) {
  codec::Reader r(file);
  const uint32_t n = TW_TRY(codec::read_u32(r));
  if (n > kMaxAnchors) return fail(codec::CodecError::too_long(n, kMaxAnchors));
  std::vector<SocketAddr> out;
  for (uint32_t i = 0; i < n; ++i) {
    wire::PeerAddr a = TW_TRY(wire::PeerAddr::decode(r));
    out.push_back(a.addr);
  }
  return out;
}

std::vector<SocketAddr> load_anchors(const std::filesystem::path& path) {
  auto bytes = fs::read_all(path, kMaxAnchorsFile);
  // Returning before the rewrite means that a missing file is not created and an oversized one
  // stays as it was. A file that was read is emptied even if it then fails to decode.
  if (!bytes) return {};
  (void)fs::write_replace(path, encode_anchors({}), 0600);
  auto anchors = decode_anchors(*bytes);
  if (!anchors) return {};
  return std::move(*anchors);
}

fs::FsResult<void> save_anchors(const std::filesystem::path& path, const std::vector<SocketAddr>& anchors) {
  return fs::write_replace(path, encode_anchors(anchors), 0600);
}

Result<AddrBook, AddrBookError> empty_book(uint16_t port, const RandomSource& random) {
  Hash32 key{};
  if (!random(key)) return fail(AddrBookError{});
  return AddrBook(key, port, port == 0);
}

void restore(AddrBook& book, const std::vector<PeerRecord>& records, uint64_t now) {
  // The records that may enter, tried ones first, each kind in file order.
  std::vector<const PeerRecord*> take;
  // The pointers refer into the caller's records, which stay unchanged until the last one is
  // placed.
  take.reserve(records.size());
  auto admissible = [&](const PeerRecord& rec) {
    const SocketAddr& a = rec.addr.addr;
    if (a.port == 0 || (book.port() != 0 && a.port != book.port())) return false;
    if (!book.allow_local() && !is_routable(a)) return false;
    return since(now, rec.addr.extra) <= kHorizon;
  };
  // Tried records go first so that, when an address appears as both, the tried one is found
  // already in the book and the other is skipped.
  for (const auto& rec : records)
    if (rec.tried && admissible(rec)) take.push_back(&rec);
  for (const auto& rec : records)
    if (!rec.tried && admissible(rec)) take.push_back(&rec);
  // The keyed hashes are most of a load's work and depend on nothing but
  // the key and the record: worked out beforehand, on a few threads.
  std::vector<Slot> slots(take.size());
  // The slots vector has its full size beforehand and each range writes only its own indices, so
  // the threads need no lock.
  detail::in_parallel(take.size(), 2048, [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      const PeerRecord& rec = *take[i];
      slots[i] = rec.tried ? book.tried_slot(rec.addr.addr) : book.new_slot(rec.addr.addr, rec.source_group);
    }
  });
  book.begin_load(take.size());
  for (std::size_t i = 0; i < take.size(); ++i) {
    if (i + 8 < take.size()) book.prefetch(take[i + 8]->addr.addr);
    const PeerRecord& rec = *take[i];
    const SocketAddr& a = rec.addr.addr;
    if (std::as_const(book).find(a)) continue;  // the first record of an address wins
    AddrEntry e;
    e.source_group = rec.source_group;
    // Future times are cut to now: a record stamped now + 999 is stored as now.
    e.time = std::min(now, rec.addr.extra);
    e.last_success = std::min(now, rec.last_success);
    e.attempts = rec.attempts;
    if (rec.tried) {
      // When the tried slot is refused, the address is kept as a new entry. Its slots[i] was
      // computed for the tried table, so it is not passed on here.
      if (!book.restore_tried(a, e, slots[i])) book.place_new(a, std::move(e), now);
    } else {
      book.place_new(a, std::move(e), now, slots[i]);
    }
  }
  book.end_load();
}

Result<AddrBook, AddrBookError> load(const std::filesystem::path& path, uint16_t port, uint64_t now,
                                     const RandomSource& random) {
  auto bytes = fs::read_all(path, kMaxFileSize);
  if (!bytes) return empty_book(port, random);
  // A damaged file keeps nothing of itself, not even its key.
  auto decoded = decode_book(*bytes);
  if (!decoded) return empty_book(port, random);
  // Without a stored key the records are placed under a fresh one, and restore works out their
  // slots from that.
  if (!decoded->key) {
    AddrBook book = TW_TRY(empty_book(port, random));
    restore(book, decoded->records, now);
    return book;
  }
  AddrBook book(*decoded->key, port, port == 0);
  restore(book, decoded->records, now);
  return book;
}

fs::FsResult<void> save(const AddrBook& book, const std::filesystem::path& path) {
  return fs::write_replace(path, encode_book(book), 0600);
}

}  // namespace addrbook

}  // namespace tallwick::node
