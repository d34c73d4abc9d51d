// The address book across restarts (peers.dat) and the two outbound peers to
// reconnect to first after one (anchors.dat). Both are written through
// common::fs::write_replace, so a kill or a power cut during a save leaves
// the old file or the new one, never a torn one.
//
// Thread contract. The book's file functions run under the book's mutex;
// the anchor functions are called by the discovery start and thread only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"
#include "components/common/codec.h"
#include "components/common/fs.h"
#include "components/node/peers/address_book.h"
#include "components/node/services/random_source.h"

namespace tallwick::node {

namespace addrbook {

inline constexpr std::size_t kMaxFileSize = 2'097'152;
inline constexpr std::size_t kMaxRecords = 20'480;
inline constexpr std::size_t kMaxAnchorsFile = 4'096;
inline constexpr std::size_t kMaxAnchors = 2;

// PeerAddr through the record field lists: 16 address bytes, a big-endian
// port and the u64 time.
struct PeerAddrCodec {
  static void write(Bytes& out, const wire::PeerAddr& a) { wire::write_socket_addr(out, a); }
  static common::codec::CodecResult<wire::PeerAddr> read(common::codec::Reader& r) {
    return wire::PeerAddr::decode(r);
  }
  static std::size_t size(const wire::PeerAddr&) { return wire::kPeerAddrLen; }
};

// A source group: its u32 length, at most 17, then its bytes.
struct GroupCodec {
  static void write(Bytes& out, const GroupBytes& g) {
    common::codec::write_u32(out, static_cast<uint32_t>(g.size()));
    common::codec::write_raw(out, g);
  }
  static common::codec::CodecResult<GroupBytes> read(common::codec::Reader& r) {
    const std::size_t n = TW_TRY(common::codec::read_len(r, GroupBytes::kMax));
    const ByteView b = TW_TRY(common::codec::read_slice(r, n));
    return GroupBytes(b);
  }
  static std::size_t size(const GroupBytes& g) { return 4 + g.size(); }
};

// One entry of a format-2 book.
struct PeerRecord {
  wire::PeerAddr addr;  // extra: the entry's time
  GroupBytes source_group;
  bool tried = false;
  uint8_t attempts = 0;
  uint64_t last_success = 0;

  static constexpr auto fields() {
    namespace c = common::codec;
    return c::fields(c::with<PeerAddrCodec>(&PeerRecord::addr),
                     c::with<GroupCodec>(&PeerRecord::source_group), c::nonzero(&PeerRecord::tried),
                     &PeerRecord::attempts, &PeerRecord::last_success);
  }
  bool operator==(const PeerRecord&) const = default;
};

// One entry of a format-1 book, which kept no last success.
struct PeerRecordV1 {
  wire::PeerAddr addr;
  GroupBytes source_group;
  bool tried = false;
  uint8_t attempts = 0;

  static constexpr auto fields() {
    namespace c = common::codec;
    return c::fields(c::with<PeerAddrCodec>(&PeerRecordV1::addr),
                     c::with<GroupCodec>(&PeerRecordV1::source_group), c::nonzero(&PeerRecordV1::tried),
                     &PeerRecordV1::attempts);
  }
};

// The bytes of a format-2 file: "TAB2", the key, the count, the records in
// address order.
Bytes encode_book(const AddrBook& book);
// The records of a file in either format and its key (none for format 1);
// an error when the record list does not decode.
struct DecodedBook {
  std::optional<Hash32> key;
  std::vector<PeerRecord> records;
};
common::codec::CodecResult<DecodedBook> decode_book(ByteView file);

Bytes encode_anchors(const std::vector<SocketAddr>& anchors);
common::codec::CodecResult<std::vector<SocketAddr>> decode_anchors(ByteView file);

// The anchors of the last run; the file is emptied at once, so that they
// serve one start only. Never fails: anything unreadable gives none.
std::vector<SocketAddr> load_anchors(const std::filesystem::path& path);
common::fs::FsResult<void> save_anchors(const std::filesystem::path& path,
                                        const std::vector<SocketAddr>& anchors);

}  // namespace addrbook

struct AddrBookError {
  enum class Kind : uint8_t { RandomSource };
  Kind kind = Kind::RandomSource;
  std::string text() const;  // "the random source failed"
};

namespace addrbook {
// The book of peers.dat. A missing, oversized or damaged file gives an empty
// book under a fresh key; the only failure is a random source that gives no
// key, since a book must never be keyed by zeros. `port` 0 (regtest)
// accepts any port and local addresses.
Result<AddrBook, AddrBookError> load(const std::filesystem::path& path, uint16_t port, uint64_t now,
                                     const RandomSource& random = os_random);
// A book with a fresh key and nothing in it.
Result<AddrBook, AddrBookError> empty_book(uint16_t port, const RandomSource& random = os_random);
// Restores decoded records into `book`: tried ones first, each keeping file
// order; out-of-date, refused or repeated addresses are left out.
void restore(AddrBook& book, const std::vector<PeerRecord>& records, uint64_t now);
common::fs::FsResult<void> save(const AddrBook& book, const std::filesystem::path& path);
}  // namespace addrbook

}  // namespace tallwick::node
