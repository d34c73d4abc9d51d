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
      out.push_back({old.addr, std::move(old.source_group), old.tried, old.attempts, last_success});
    }
  }
  return out;
}

}  // namespace

Bytes encode_book(const AddrBook& book) {
  Bytes out;
  out.reserve(40 + book.size() * 60);
  codec::write_raw(out, as_bytes(kMagic));
  codec::write_array(out, book.key());
  const std::size_t n = book.size();
  codec::write_u32(out,
                   static_cast<uint32_t>(std::min<std::size_t>(n, std::numeric_limits<uint32_t>::max())));
  for (const auto& [addr, e] : book.entries())
    codec::write(out, PeerRecord{on_disk(addr, e.time), e.source_group, e.tried, e.attempts, e.last_success});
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
  auto restore_one = [&](const PeerRecord& rec) {
    const SocketAddr& a = rec.addr.addr;
    if (a.port == 0 || (book.port() != 0 && a.port != book.port())) return;
    if (!book.allow_local() && !is_routable(a)) return;
    if (since(now, rec.addr.extra) > kHorizon) return;
    if (std::as_const(book).find(a)) return;
    AddrEntry e;
    e.source_group = rec.source_group;
    e.time = std::min(now, rec.addr.extra);
    e.last_success = std::min(now, rec.last_success);
    e.attempts = rec.attempts;
    if (rec.tried && book.restore_tried(a, e)) return;
    book.place_new(a, std::move(e), now);
  };
  for (const auto& rec : records)
    if (rec.tried) restore_one(rec);
  for (const auto& rec : records)
    if (!rec.tried) restore_one(rec);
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
