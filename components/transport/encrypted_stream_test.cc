// The record layer alone, over in-memory ends: record sizes and lengths,
// nonces, and every way a record can be refused.
#include "components/transport/encrypted_stream.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "base/io_testing.h"

namespace tallwick::transport {
namespace {

namespace noise = platform::noise;

// Records each write-all call; can be told to fail.
class CaptureWriter : public WriteAll {
 public:
  // The check comes before the capture, so a refused write leaves nothing in writes. The flag is
  // not cleared here: writes keep failing until the test resets it.
  IoResult<void> write_all(ByteView data) override {
    if (fail_next) return fail(IoError::of(IoError::Kind::BrokenPipe, "broken pipe"));
    writes.emplace_back(data.begin(), data.end());
    return {};
  }
  Bytes joined() const {
    Bytes all;
    for (const Bytes& w : writes) all.insert(all.end(), w.begin(), w.end());
    return all;
  }
  std::vector<Bytes> writes;
  bool fail_next = false;
};

// Sender and receiver each build a cipher from this same key, so what one encrypts the other can
// decrypt. The values run from 1 to 218 and fit a byte.
noise::Secret32 test_key() {
  ByteArray<32> k;
  for (int i = 0; i < 32; ++i) k[i] = static_cast<uint8_t>(i * 7 + 1);
  return noise::Secret32(k);
}

// A sender over a captured output. out must stay declared before sender, because members are
// initialised in that order and sender's initialiser uses it.
struct Ends {
  std::shared_ptr<CaptureWriter> out = std::make_shared<CaptureWriter>();
  EncryptedSender sender{noise::CipherState(test_key()), out};
};

// The receiver starts at nonce 0, so wire_bytes must begin with the first record of a sender,
// unless the test sets the nonce.
EncryptedReceiver receiver_of(Bytes wire_bytes) {
  return EncryptedReceiver(noise::CipherState(test_key()),
                           std::make_shared<MemoryStream>(std::move(wire_bytes)));
}

// Collects plaintext until a read returns 0 or fails. bufsize must not be 0: a read into an empty
// buffer also returns 0 and would look like the end.
Bytes read_all(EncryptedReceiver& r, std::size_t bufsize) {
  Bytes got;
  std::vector<uint8_t> buf(bufsize);
  for (;;) {
    auto n = r.read(buf);
    EXPECT_TRUE(n.has_value()) << n.error().text();
    if (!n || *n == 0) return got;
    got.insert(got.end(), buf.begin(), buf.begin() + *n);
  }
}

TEST(RecordWrite, SplitsAtTheLargestRecord) {
  struct Case {
    std::size_t n;
    std::vector<std::size_t> lengths;  // the L of each record
  };
  // L is the plaintext plus the 16-byte tag: 1 gives 17, and 65,519 gives 65,535, the most two
  // bytes can hold. One byte more needs a second record, and the last case leaves 5 bytes, so 21.
  const Case cases[] = {
      {1, {17}},
      {65'519, {65'535}},
      {65'520, {65'535, 17}},
      {3 * 65'519 + 5, {65'535, 65'535, 65'535, 21}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    Ends e;
    Bytes data(c.n);
    // The pattern repeats every 256 bytes and a full record is not a multiple of that, so full
    // records differ and a swap would show.
    for (std::size_t i = 0; i < c.n; ++i) data[i] = static_cast<uint8_t>(i * 31);
    ASSERT_TRUE(e.sender.write(data).has_value());
    ASSERT_EQ(e.out->writes.size(), c.lengths.size());
    for (std::size_t i = 0; i < c.lengths.size(); ++i) {
      const Bytes& w = e.out->writes[i];
      ASSERT_EQ(w.size(), c.lengths[i] + 2);  // one buffer: prefix, ciphertext, tag
      EXPECT_EQ(std::size_t(w[0]) << 8 | w[1], c.lengths[i]);
    }
    EXPECT_EQ(e.sender.nonce(), c.lengths.size());
    // Reading 1,000 bytes at a time makes the receiver serve large records from its plaintext
    // buffer. The last case is 196,634 bytes on the wire, more than its ciphertext buffer of
    // 131,074, so it must also refill.
    EncryptedReceiver r = receiver_of(e.out->joined());
    EXPECT_EQ(read_all(r, 1000), data);
  }
}

TEST(RecordWrite, LengthFieldsOfTheBoundary) {
  Ends e;
  ASSERT_TRUE(e.sender.write(Bytes(65'519)).has_value());
  EXPECT_EQ(hex::encode(ByteView(e.out->writes[0]).first(2)), "ffff");
  Ends f;
  ASSERT_TRUE(f.sender.write(Bytes(65'520)).has_value());
  ASSERT_EQ(f.out->writes.size(), 2u);
  EXPECT_EQ(hex::encode(ByteView(f.out->writes[1]).first(2)), "0011");
}

TEST(RecordWrite, EmptyWriteSendsNothing) {
  Ends e;
  ASSERT_TRUE(e.sender.write({}).has_value());
  EXPECT_TRUE(e.out->writes.empty());
  EXPECT_EQ(e.sender.nonce(), 0u);
}

TEST(RecordWrite, NonceIsTheRecordCounter) {
  // Record i is encrypted at nonce i: decrypting the second record at nonce
  // 1 works and at nonce 0 does not.
  Ends e;
  ASSERT_TRUE(e.sender.write(Bytes{1}).has_value());
  ASSERT_TRUE(e.sender.write(Bytes{2}).has_value());
  noise::CipherState c(test_key());
  // Skips the two length bytes, which are neither encrypted nor passed as associated data.
  ByteView rec = ByteView(e.out->writes[1]).subspan(2);
  uint8_t out[1];
  EXPECT_FALSE(c.decrypt_at(0, {}, rec, out).has_value());
  ASSERT_TRUE(c.decrypt_at(1, {}, rec, out).has_value());
  EXPECT_EQ(out[0], 2);
}

TEST(RecordWrite, UsedUpAndFailedWriterStayFailed) {
  Ends e;
  // The sender encrypts at the last nonce, then refuses before it reaches the output, so no record
  // is captured.
  e.sender.set_nonce_for_testing(std::numeric_limits<uint64_t>::max());
  auto w = e.sender.write(Bytes{1});
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().text(), "connection used up");
  EXPECT_EQ(w.error().kind, IoError::Kind::InvalidData);
  EXPECT_TRUE(e.out->writes.empty());
  EXPECT_EQ(e.sender.write(Bytes{1}).error().text(), "the encrypted connection already failed");

  Ends f;
  f.out->fail_next = true;
  EXPECT_EQ(f.sender.write(Bytes{1}).error().text(), "broken pipe");
  // The output would accept data again, but the failed write has already spent a nonce and set the
  // failed flag, which nothing clears.
  f.out->fail_next = false;
  EXPECT_EQ(f.sender.write(Bytes{1}).error().text(), "the encrypted connection already failed");
  // The failed flag is tested before the loop over the data, so even an empty write reports the
  // failure.
  EXPECT_EQ(f.sender.write({}).error().text(), "the encrypted connection already failed");
}

TEST(RecordRead, PiecesOfOneRecordServedFromItsBuffer) {
  Ends e;
  Bytes data(1000, 0x5a);
  ASSERT_TRUE(e.sender.write(data).has_value());
  auto in = std::make_shared<MemoryStream>(e.out->joined());
  EncryptedReceiver r(noise::CipherState(test_key()), in);
  uint8_t buf[10];
  ASSERT_EQ(r.read(buf).value(), 10u);
  EXPECT_EQ(in->pos(), in->size());  // the whole record was taken at once
  uint8_t none[1];
  // An empty buffer gets 0 while 990 bytes are still waiting, so this 0 does not mean the end.
  EXPECT_EQ(r.read(std::span<uint8_t>(none, 0)).value(), 0u);
  EXPECT_EQ(read_all(r, 7).size(), 990u);
}

TEST(RecordRead, Refusals) {
  Ends e;
  ASSERT_TRUE(e.sender.write(Bytes(40, 1)).has_value());
  ASSERT_TRUE(e.sender.write(Bytes(40, 2)).has_value());
  const Bytes good = e.out->joined();  // two records of L = 56
  Bytes flipped = good;
  // Byte 10 lies in the first record's ciphertext, after its two length bytes, so the length still
  // reads 56 and the tag check has to catch the change.
  flipped[10] ^= 0x80;
  // L = 16 is one below the minimum. All 16 bytes are supplied, so the refusal is for the length
  // and not for missing data.
  Bytes short_rec = {0x00, 0x10};
  short_rec.resize(2 + 16);
  // Each record takes 58 bytes with its prefix. The second now comes first and is tried at nonce
  // 0, though it was encrypted at nonce 1.
  Bytes reordered(good.begin() + 58, good.end());
  reordered.insert(reordered.end(), good.begin(), good.begin() + 58);
  struct Case {
    const char* name;
    Bytes bytes;
    std::size_t good_bytes;  // plaintext read before the failure
    const char* text;
  };
  // Where good_bytes is 40, the first record is intact and is delivered before the error. Cutting
  // at 59 leaves one byte of the second prefix, which already counts as a broken record, not a
  // clean end.
  const Case cases[] = {
      {"length 16", short_rec, 0, "encrypted frame too short"},
      {"length 0", Bytes{0, 0}, 0, "encrypted frame too short"},
      {"changed ciphertext", flipped, 0, "encrypted frame failed to decrypt"},
      {"records swapped", reordered, 0, "encrypted frame failed to decrypt"},
      {"ends after a length byte", Bytes(good.begin(), good.begin() + 59), 40, "unexpected end of file"},
      {"ends inside a record", Bytes(good.begin(), good.end() - 1), 40, "unexpected end of file"},
      {"announces more than sent", Bytes{0xff, 0xff, 1, 2, 3}, 0, "unexpected end of file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EncryptedReceiver r = receiver_of(c.bytes);
    std::vector<uint8_t> buf(100);
    std::size_t got = 0;
    IoError err;
    for (;;) {
      auto n = r.read(buf);
      if (!n) {
        err = n.error();
        break;
      }
      ASSERT_NE(*n, 0u) << "a broken stream must not read as a clean end";
      got += *n;
    }
    EXPECT_EQ(got, c.good_bytes);
    EXPECT_EQ(err.text(), c.text);
    EXPECT_TRUE(r.failed());
    EXPECT_EQ(r.read(buf).error().text(), "the encrypted connection already failed");
  }
}

TEST(RecordRead, CleanEndOnlyBetweenRecords) {
  Ends e;
  ASSERT_TRUE(e.sender.write(Bytes(5, 9)).has_value());
  EncryptedReceiver r = receiver_of(e.out->joined());
  EXPECT_EQ(read_all(r, 100), Bytes(5, 9));
  EXPECT_FALSE(r.failed());
  EncryptedReceiver empty = receiver_of({});
  uint8_t b[4];
  EXPECT_EQ(empty.read(b).value(), 0u);
}

TEST(RecordRead, UsedUpOnTheLastNonce) {
  Ends e;
  // One below the maximum is the last nonce that can carry data; after this record both sides
  // stand at the maximum.
  e.sender.set_nonce_for_testing(std::numeric_limits<uint64_t>::max() - 1);
  ASSERT_TRUE(e.sender.write(Bytes{1}).has_value());
  EncryptedReceiver r = receiver_of(e.out->joined());
  r.set_nonce_for_testing(std::numeric_limits<uint64_t>::max() - 1);
  uint8_t b[4];
  EXPECT_EQ(r.read(b).value(), 1u);
  // A record at the last nonce decrypts but is refused.
  noise::CipherState c(test_key());
  // Built by hand because the sender refuses to send at this nonce: two length bytes, one byte of
  // ciphertext and the 16-byte tag.
  Bytes rec(2 + 17);
  rec[1] = 17;
  ASSERT_TRUE(c.encrypt_at(std::numeric_limits<uint64_t>::max(), {}, Bytes{7}, rec.data() + 2).has_value());
  EncryptedReceiver last = receiver_of(rec);
  last.set_nonce_for_testing(std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(last.read(b).error().text(), "connection used up");
  EXPECT_TRUE(last.failed());
}

TEST(RecordRead, GarbageNeverReadsAsData) {
  // The fixed seed gives the same junk on every run, so a failing index can be repeated.
  std::mt19937 rng(7);
  for (int i = 0; i < 200; ++i) {
    Bytes junk(rng() % 300);
    for (auto& b : junk) b = static_cast<uint8_t>(rng());
    EncryptedReceiver r = receiver_of(junk);
    uint8_t buf[64];
    auto n = r.read(buf);
    // A length of 0 is possible and reads as a clean end; other junk should end in an error.
    EXPECT_TRUE(!n.has_value() || *n == 0) << i;
  }
}

TEST(FramesOverRecords, BigFrameAndOversizedHeader) {
  const uint32_t magic = wire::magic_from_bytes({'T', 'L', 'W', 'R'});
  Ends e;
  // With the 13-byte header this fills three records of 65,519 and leaves 3,456 bytes for a
  // fourth.
  Bytes big(200'000);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i % 251);
  ASSERT_TRUE(e.sender.send_frame(magic, 6, big).has_value());
  ASSERT_TRUE(e.sender.send_frame(magic, 8, Bytes(8, 3)).has_value());
  EXPECT_EQ(e.out->writes.size(), 5u);  // 200,013 bytes in four records, then one
  // A frame over its cap is refused before anything is written.
  EXPECT_EQ(e.sender.send_frame(magic, 8, Bytes(1'001'025)).error(), wire::WireError::too_large(1'001'025));
  EXPECT_EQ(e.out->writes.size(), 5u);
  // A header that announces 4 GiB arrives through the records and is refused
  // before any payload is awaited.
  Bytes hdr = {'T', 'L', 'W', 'R', 12, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0};
  // Written as raw bytes because send_frame takes the length from a real payload. It also shows
  // that the frame refused above did not mark the sender as failed.
  ASSERT_TRUE(e.sender.write(hdr).has_value());

  EncryptedReceiver r = receiver_of(e.out->joined());
  auto f1 = r.read_frame(magic, wire::kMessageLimit);
  ASSERT_TRUE(f1.has_value()) << f1.error().text();
  EXPECT_EQ(f1->kind, 6);
  EXPECT_EQ(f1->payload, big);
  auto f2 = r.read_frame(magic, wire::kMessageLimit);
  ASSERT_TRUE(f2.has_value());
  EXPECT_EQ(f2->payload, Bytes(8, 3));
  EXPECT_EQ(r.read_frame(magic, wire::kMessageLimit).error(), wire::WireError::too_large(0xffffffffu));
}

}  // namespace
}  // namespace tallwick::transport
