#include "components/node/peers/address_book_files.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

namespace tallwick::node {

namespace codec = common::codec;
namespace fs = common::fs;

std::string AddrBookError::text() const { return "the random source failed"; }

namespace addrbook {

namespace {

constexpr std::string_view kMagic = "TAB2";

uint64_t since(uint64_t now, uint64_t t) { return now > t ? now - t : 0; }

wire::PeerAddr on_disk(const SocketAddr& a, uint64_t time) { return {a, time}; }

codec::CodecResult<std::vector<PeerRecord>> read_records(codec::Reader& r, bool with_last_success) {
  const uint32_t n = TW_TRY(codec::read_u32(r));
  if (n > kMaxRecords) return fail(codec::CodecError::too_long(n, kMaxRecords));
  std::vector<PeerRecord> out;
  out.reserve(std::min<std::size_t>(n, r.remaining() / 40));
  for (uint32_t i = 0; i < n; ++i) {
    if (with_last_success) {
      PeerRecord rec = TW_TRY(codec::read<PeerRecord>(r));
      out.push_back(std::move(rec));
    } else {
      PeerRecordV1 old = TW_TRY(codec::read<PeerRecordV1>(r));
      const uint64_t last_success = old.tried ? old.addr.extra : 0;
      out.push_back({old.addr, old.source_group, old.tried, old.attempts, last_success});
    }
  }
  return out;
}

}  // namespace

Bytes encode_book(const AddrBook& book) {
  // Sized once for the longest records and filled in place.
  Bytes out;
  out.reserve(40 + book.size() * (wire::kPeerAddrLen + 4 + GroupBytes::kMax + 10));
  codec::write_raw(out, as_bytes(kMagic));
  codec::write_array(out, book.key());
  const std::size_t n = book.size();
  codec::write_u32(out,
                   static_cast<uint32_t>(std::min<std::size_t>(n, std::numeric_limits<uint32_t>::max())));
  for (const auto& [addr, e] : book.entries()) {
    wire::write_socket_addr(out, on_disk(addr, e.time));
    GroupCodec::write(out, e.source_group);
    out.push_back(e.tried ? 1 : 0);
    out.push_back(e.attempts);
    codec::write_u64(out, e.last_success);
  }
  return out;
}

codec::CodecResult<DecodedBook> decode_book(ByteView file) {
  DecodedBook book;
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
  take.reserve(records.size());
  auto admissible = [&](const PeerRecord& rec) {
    const SocketAddr& a = rec.addr.addr;
    if (a.port == 0 || (book.port() != 0 && a.port != book.port())) return false;
    if (!book.allow_local() && !is_routable(a)) return false;
    return since(now, rec.addr.extra) <= kHorizon;
  };
  for (const auto& rec : records)
    if (rec.tried && admissible(rec)) take.push_back(&rec);
  for (const auto& rec : records)
    if (!rec.tried && admissible(rec)) take.push_back(&rec);
  // The keyed hashes are most of a load's work and depend on nothing but
  // the key and the record: worked out beforehand, on a few threads.
  std::vector<Slot> slots(take.size());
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
    e.time = std::min(now, rec.addr.extra);
    e.last_success = std::min(now, rec.last_success);
    e.attempts = rec.attempts;
    if (rec.tried) {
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
