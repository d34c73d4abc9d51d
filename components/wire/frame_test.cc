// Frame header: writing, the reader's checks in their order, the error
// texts, and the peer address record.
#include "components/wire/frame.h"

#include <gtest/gtest.h>

#include <deque>

#include "components/common/hash.h"
#include "components/wire/peer_addr.h"

namespace tallwick::wire {
namespace {

namespace codec = common::codec;

// The letters stand on the wire in this order; the little-endian u32 has the first one in its low
// byte.
const uint32_t kRegtest = magic_from_bytes({'T', 'L', 'W', 'R'});
const uint32_t kTestnet = magic_from_bytes({'T', 'L', 'W', 'T'});

// A stream over bytes that hands them out in pieces of at most `piece`
// bytes, can interleave EINTR-like interruptions, and records how much was
// taken and the largest read asked for.
class MemStream : public ReadStream {
 public:
  // With the default piece size a read is bounded only by the buffer and the bytes left, so the
  // stream doesn't split reads by itself.
  explicit MemStream(Bytes data, std::size_t piece = SIZE_MAX, bool interrupt = false)
      : data_(std::move(data)), piece_(piece), interrupt_(interrupt) {}
  IoResult<std::size_t> read(std::span<uint8_t> buf) override {
    // Recorded before the interruption check, so an ask that is then interrupted counts too.
    largest_ask = std::max(largest_ask, buf.size());
    // flip_ starts false, so the first call is interrupted, the second delivers and the third is
    // interrupted again. A reader that retries makes progress on every second call.
    if (interrupt_ && (flip_ = !flip_)) return fail(IoError::of(IoError::Kind::Interrupted, "interrupted"));
    // Once all data is taken, the middle term is 0 and so is n, which read_exact reports as
    // UnexpectedEof.
    std::size_t n = std::min({buf.size(), data_.size() - pos, piece_});
    std::copy_n(data_.begin() + pos, n, buf.begin());
    pos += n;
    return n;
  }
  std::size_t pos = 0;
  std::size_t largest_ask = 0;

 private:
  Bytes data_;
  std::size_t piece_;
  bool interrupt_;
  bool flip_ = false;
};

// For payloads within the kind's cap only, since the result is unwrapped without a look at the
// error.
Bytes frame(uint32_t magic, uint8_t kind, ByteView payload) {
  return encode_frame(magic, kind, payload).value();
}

// The checksum field is left zero, so this serves the tests that fail before the checksum or
// because of it; raw_frame overwrites the field with the real sum.
Bytes header_only(uint32_t magic, uint8_t kind, uint32_t length) {
  Bytes b;
  codec::write_array(b, magic_to_bytes(magic));
  codec::write_u8(b, kind);
  codec::write_u32(b, length);
  codec::write_u32(b, 0);
  return b;
}

// A frame as a peer could send it, with no cap applied.
Bytes raw_frame(uint32_t magic, uint8_t kind, ByteView payload) {
  Bytes b = header_only(magic, kind, static_cast<uint32_t>(payload.size()));
  auto sum = checksum(payload);
  // The checksum starts at offset 9, after 4 magic bytes, 1 kind byte and 4 length bytes.
  std::copy(sum.begin(), sum.end(), b.begin() + 9);
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

// An empty payload still has a checksum: 5df6e0e2 is the start of the double SHA-256 of no bytes.
TEST(FrameWrite, EmptyPayloadHeader) {
  Bytes f = frame(kRegtest, 2, {});
  EXPECT_EQ(hex::encode(f),
            "544c575202"
            "00000000"
            "5df6e0e2");
}

TEST(FrameWrite, HeaderLayoutAndRoundTrip) {
  Bytes payload = {1, 2, 3, 4, 5, 6, 7, 8};
  Bytes f = frame(kTestnet, 8, payload);
  ASSERT_EQ(f.size(), kHeaderLen + payload.size());
  // The magic letters TLWT, kind 08, then the length 8 as a little-endian u32, 08000000.
  EXPECT_EQ(hex::encode(ByteView(f).first(9)), "544c57540808000000");
  auto sum = common::hash::sha256d(payload);
  EXPECT_TRUE(std::equal(sum.begin(), sum.begin() + 4, f.begin() + 9));
  // In pieces of 3 bytes the 13-byte header alone takes at least five delivering reads, with an
  // interruption before each, so this covers both resuming and retrying.
  MemStream s(f, 3, true);
  auto got = read_frame(s, kTestnet, kMessageLimit);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got->kind, 8);
  EXPECT_EQ(got->payload, payload);
}

TEST(FrameCaps, ExactCapPassesOneMoreIsRefusedBothWays) {
  struct Case {
    uint8_t kind;
    uint64_t cap;
  };
  // Kinds 6, 12 and 36 have caps of their own, 5 stands for the common cap, and 1 and 49 are the
  // ends of the valid range.
  for (Case c : {Case{6, 1'102'024}, Case{12, 4'000'000}, Case{36, 4'000'000}, Case{5, 1'001'024},
                 Case{1, 1'001'024}, Case{49, 1'001'024}}) {
    SCOPED_TRACE(int(c.kind));
    EXPECT_EQ(payload_cap(c.kind), c.cap);
    Bytes payload(c.cap, 0xab);
    Bytes f = frame(kRegtest, c.kind, payload);
    MemStream s(f);
    auto got = read_frame(s, kRegtest, kMessageLimit);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(got->payload.size(), c.cap);

    payload.push_back(0);
    auto w = encode_frame(kRegtest, c.kind, payload);
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error(), WireError::too_large(c.cap + 1));
    // No payload follows the header. A reader that tried to fetch it before the length check would
    // report an Io error instead of TooLarge.
    MemStream s2(header_only(kRegtest, c.kind, static_cast<uint32_t>(c.cap + 1)));
    EXPECT_EQ(read_frame(s2, kRegtest, kMessageLimit).error(), WireError::too_large(c.cap + 1));
  }
}

TEST(FrameCaps, OversizeRefusedBeforeAnyPayloadByte) {
  // A kind-6 frame of 1,050,000 bytes is fine; under kind 5 it is refused
  // having read the header only.
  Bytes payload(1'050'000, 7);
  MemStream ok(frame(kRegtest, 6, payload));
  EXPECT_TRUE(read_frame(ok, kRegtest, kMessageLimit).has_value());

  Bytes f = frame(kRegtest, 6, payload);
  // Byte 4 is the kind. The length 1,050,000 lies between the common cap of 1,001,024 and the
  // 1,102,024 of kind 6, and the checksum covers the payload only, so the kind change breaks
  // nothing else.
  f[4] = 5;
  MemStream s(f);
  EXPECT_EQ(read_frame(s, kRegtest, kMessageLimit).error(), WireError::too_large(1'050'000));
  EXPECT_EQ(s.pos, kHeaderLen);
}

TEST(FrameCaps, LimitLowersTheCap) {
  struct Case {
    uint32_t length;
    uint64_t limit;
    bool ok;
  };
  // The smaller of cap and limit decides, and a length equal to it passes. The first three rows
  // test the limit of 64, the last two the cap of kind 1 under a higher limit.
  for (Case c : {Case{64, 64, true}, Case{65, 64, false}, Case{0, 64, true}, Case{1'001'024, 4'000'000, true},
                 Case{1'001'025, 4'000'000, false}}) {
    SCOPED_TRACE(c.length);
    // Built with raw_frame because encode_frame refuses the 1,001,025-byte payload of the last
    // row.
    MemStream s(raw_frame(kRegtest, 1, Bytes(c.length)));
    auto got = read_frame(s, kRegtest, c.limit);
    EXPECT_EQ(got.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(got.error(), WireError::too_large(c.length));
    }
  }
  // Announced length beyond u32 of a kind-0 frame: the common cap applies.
  MemStream s(header_only(kRegtest, 0, 0xffffffffu));
  EXPECT_EQ(read_frame(s, kRegtest, kMessageLimit).error(), WireError::too_large(0xffffffffu));
}

TEST(FrameRead, UnknownKindConsumedAndStreamStaysInStep) {
  for (uint8_t kind : {uint8_t(0), uint8_t(50), uint8_t(255)}) {
    SCOPED_TRACE(int(kind));
    // encode_frame looks at the size and not at the kind, so a frame with an invalid kind can be
    // built with it.
    Bytes stream = frame(kRegtest, kind, Bytes{9, 9, 9});
    Bytes next = frame(kRegtest, 9, Bytes{1, 0, 0, 0, 0, 0, 0, 0});
    stream.insert(stream.end(), next.begin(), next.end());
    MemStream s(stream);
    // Had the payload 9, 9, 9 been left in the stream, the next read would take those bytes for a
    // magic and fail.
    EXPECT_EQ(read_frame(s, kRegtest, kMessageLimit).error(), WireError::unknown_command(kind));
    auto got = read_frame(s, kRegtest, kMessageLimit);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->kind, 9);
  }
}

// Rows with a single fault name its error; rows with two faults pin which check comes first.
TEST(FrameRead, ChecksInOrder) {
  Bytes good = frame(kRegtest, 8, Bytes(8, 1));
  struct Case {
    const char* name;
    Bytes bytes;
    uint32_t magic;
    WireError want;
  };
  Bytes bad_sum = good;
  // Byte 12 is the last of the checksum field and of the header.
  bad_sum[12] ^= 1;
  Bytes bad_payload = good;
  bad_payload.back() ^= 1;
  const IoError eof = IoError::of(IoError::Kind::UnexpectedEof, "unexpected end of file");
  // In the last row the length 0 is allowed, the zero checksum is wrong for an empty payload and
  // kind 0 is unknown, so BadChecksum shows that the sum is checked before the kind.
  Case cases[] = {
      {"wrong network", good, kTestnet, WireError::wrong_network()},
      {"wrong network wins over size", header_only(kRegtest, 5, 0xffffffffu), kTestnet,
       WireError::wrong_network()},
      {"bad checksum field", bad_sum, kRegtest, WireError::bad_checksum()},
      {"payload changed", bad_payload, kRegtest, WireError::bad_checksum()},
      {"empty stream", {}, kRegtest, WireError::from_io(eof)},
      {"header cut", Bytes(good.begin(), good.begin() + 12), kRegtest, WireError::from_io(eof)},
      {"payload cut", Bytes(good.begin(), good.end() - 1), kRegtest, WireError::from_io(eof)},
      {"checksum before kind", header_only(kRegtest, 0, 0), kRegtest, WireError::bad_checksum()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemStream s(c.bytes);
    auto got = read_frame(s, c.magic, kMessageLimit);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.want) << got.error().text();
  }
}

TEST(FrameRead, AnnouncedLengthReservesNothingAhead) {
  // 4,000,000 bytes announced, 100 sent: the reader fails without having
  // asked for more than one 64 KiB chunk at a time.
  Bytes b = header_only(kRegtest, 12, 4'000'000);
  // The stream now ends 3,999,900 bytes short of the announced length.
  b.resize(b.size() + 100);
  MemStream s(b);
  auto got = read_frame(s, kRegtest, kMessageLimit);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().io.kind, IoError::Kind::UnexpectedEof);
  // largest_ask is the biggest buffer handed to read, so a reader that sized one buffer from the
  // announced length would show 4,000,000 here.
  EXPECT_LE(s.largest_ask, 65'536u);
}

TEST(WireErrorText, EveryVariant) {
  struct Case {
    WireError e;
    const char* text;
  };
  const Case cases[] = {
      {WireError::from_io(IoError::of(IoError::Kind::TimedOut, "handshake deadline passed")),
       "handshake deadline passed"},
      {WireError::wrong_network(), "message is for a different network"},
      {WireError::too_large(1'050'000), "payload of 1050000 bytes exceeds the limit"},
      {WireError::bad_checksum(), "payload checksum mismatch"},
      {WireError::unknown_command(50), "unknown command 50"},
      {WireError::malformed(codec::CodecError::trailing_bytes()),
       "malformed payload: trailing bytes after value"},
      {WireError::malformed(codec::CodecError::invalid("reply too large")),
       "malformed payload: invalid value: reply too large"},
      {WireError::unsupported("a format-5 header", 29),
       "a format-5 header can't be sent to a protocol-29 peer"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.e.text(), c.text);
  // Unsupported is the last of seven kinds. One added before it changes this value and fails the
  // test, a reminder to add its text above.
  EXPECT_EQ(static_cast<int>(WireError::Kind::Unsupported), 6);
}

// The record is 26 bytes: a 16-byte address, the port in big-endian and a little-endian u64. An
// IPv4 address sits in the last 4 bytes behind ten zero bytes and ffff. Port 19333 is 0x4b85,
// written 4b 85.
TEST(PeerAddrRecord, MappedIpv4AndIpv6) {
  PeerAddr v4{SocketAddr::v4({10, 0, 0, 1}, 19333), 0};
  Bytes out;
  write_socket_addr(out, v4);
  EXPECT_EQ(hex::encode(out),
            "00000000000000000000ffff0a000001"
            "4b85"
            "0000000000000000");
  codec::Reader r(out);
  EXPECT_EQ(PeerAddr::decode(r).value(), v4);

  ByteArray<16> loop{};
  loop[15] = 1;
  PeerAddr v6{SocketAddr::v6(loop, 39333), 0x0102030405060708};
  Bytes out6;
  write_socket_addr(out6, v6);
  ASSERT_EQ(out6.size(), kPeerAddrLen);
  // Port 39333 is 0x99a5 and keeps its byte order, while the u64 after it comes out reversed.
  EXPECT_EQ(hex::encode(ByteView(out6).subspan(16)),
            "99a5"
            "0807060504030201");
  codec::Reader r6(out6);
  PeerAddr back = PeerAddr::decode(r6).value();
  EXPECT_EQ(back.addr.family, SocketAddr::Family::V6);
  EXPECT_EQ(back, v6);

  // ffff in bytes 10-11 with a non-zero prefix is not a mapped address.
  Bytes odd = out;
  // Bytes 10 and 11 still hold ffff, so only the non-zero first byte tells this address from a
  // mapped one.
  odd[0] = 0x20;
  codec::Reader ro(odd);
  EXPECT_EQ(PeerAddr::decode(ro).value().addr.family, SocketAddr::Family::V6);

  // One byte short of the 26, so the final u64 can't be read in full.
  codec::Reader rs(ByteView(out).first(25));
  EXPECT_EQ(PeerAddr::decode(rs).error(), codec::CodecError::unexpected_end());
}

}  // namespace
}  // namespace tallwick::wire
