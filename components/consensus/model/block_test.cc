/*
 * Pins the byte layout, hashes, ids and size limits of block headers and their proofs of work.
 * Small builders make a fixed header and merged-mining proofs padded to an exact encoded size, and
 * the tests push these through encoding, decoding and hashing. Fixed hex values catch a change
 * that encoder and decoder share, which a round trip alone would let through. Other cases cut or
 * corrupt the input and check the exact error, so the order in which the decoder makes its checks
 * is pinned too.
 */
#include "components/consensus/model/block.h"

#include <gtest/gtest.h>

#include <string>

#include "components/common/hash.h"

namespace tallwick::consensus {
namespace {

namespace codec = common::codec;
using codec::CodecError;

// Giving each field its own fill byte makes two swapped fields visible in the encoded hex.
Hash32 filled(uint8_t b) {
  Hash32 h;
  h.fill(b);
  return h;
}

// The sample header; its encoding and hashes below were computed
// independently with Python's hashlib (testdata/test_values.py).
BlockHeader sample(uint32_t version) {
  BlockHeader h;
  h.version = version;
  h.prev_id = filled(1);
  h.merkle_root = filled(2);
  h.filter_root = filled(3);
  h.stake_root = filled(4);
  h.time = 1700000000;
  h.bits = 0x1d00ffff;
  h.algo = Algo::RandomX;
  // Eight different bytes show the byte order: the encoding ends up as 0807060504030201.
  h.nonce = 0x0102030405060708;
  h.extra = filled(5);
  return h;
}

// Integers are little-endian: version 0x105 becomes 05010000 and time 1700000000, which is
// 0x6553f100, becomes 00f15365 and four zero bytes. The all-zero row is a 32-byte field that
// sample() leaves at its default. The sizes add up to 4 + 5 * 32 + 8 + 4 + 1 + 8 + 32 = 217.
constexpr const char* kSampleEncoding =
    "05010000"
    "0101010101010101010101010101010101010101010101010101010101010101"
    "0202020202020202020202020202020202020202020202020202020202020202"
    "0303030303030303030303030303030303030303030303030303030303030303"
    "0404040404040404040404040404040404040404040404040404040404040404"
    "0000000000000000000000000000000000000000000000000000000000000000"
    "00f1536500000000"
    "ffff001d"
    "02"
    "0807060504030201"
    "0505050505050505050505050505050505050505050505050505050505050505";

// Builds a proof whose encoding, tag byte included, is exactly the requested size, by padding the
// coinbase.
AuxPowProof aux_of_size(std::size_t framed) {
  AuxPowProof p;
  p.coinbase_branch.assign(32, filled(7));
  p.chain_branch.assign(30, filled(8));
  // Everything but the coinbase bytes: the tag, length prefixes, hashes, indexes and the 80-byte
  // parent header, 2117 in total. A request for 3000 thus gets an 883-byte coinbase. The request
  // must be at least 2117, or the unsigned subtraction below wraps round.
  std::size_t fixed = 1 + 4 + 32 + 4 + 32 * 32 + 4 + 4 + 32 * 30 + 4 + 80;
  p.coinbase.assign(framed - fixed, 0x42);
  return p;
}

// The Monero counterpart, which pads the miner transaction instead. The fixed part is 2337 bytes,
// so a request for 4000 leaves 1663 bytes of padding.
MoneroProof monero_of_size(std::size_t framed) {
  MoneroProof p;
  p.monero_header.assign(256, 1);
  p.tx_count = 9;
  p.tx_branch.assign(32, filled(7));
  p.aux_branch.assign(32, filled(8));
  std::size_t fixed = 1 + 4 + 256 + 4 + 8 + 4 + 32 * 32 + 4 + 4 + 4 + 32 * 32;
  p.miner_tx.assign(framed - fixed, 0x42);
  return p;
}

codec::CodecResult<PowProof> decode_proof(ByteView b) { return codec::decode_all(b, PowProof::decode); }

TEST(BlockHeader, EncodesTheFieldsInOrderIn217Bytes) {
  BlockHeader h = sample(0x105);
  Bytes enc = codec::to_bytes(h);
  ASSERT_EQ(enc.size(), kHeaderBytes);
  EXPECT_EQ(hex::encode(enc), kSampleEncoding);
  auto back = codec::decode_all(enc, BlockHeader::decode);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, h);
}

// Tries all prefixes from 0 to 216 bytes. Each must report the end of input and not return a
// partly filled header.
TEST(BlockHeader, EveryShortInputEndsUnexpectedly) {
  Bytes enc = codec::to_bytes(sample(0x105));
  for (std::size_t n = 0; n < enc.size(); ++n) {
    codec::Reader r(ByteView(enc).first(n));
    auto got = BlockHeader::decode(r);
    ASSERT_FALSE(got.has_value()) << n;
    EXPECT_EQ(got.error(), CodecError::unexpected_end()) << n;
  }
}

TEST(BlockHeader, AnyAlgorithmByteDecodes) {
  BlockHeader h = sample(0x105);
  // Decoding keeps an algorithm number it has no name for, so refusing one is left to a later
  // check.
  h.algo = static_cast<Algo>(7);
  auto back = codec::decode_all(codec::to_bytes(h), BlockHeader::decode);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(static_cast<uint8_t>(back->algo), 7);
}

// One version with its expected format and hashes. In format 4 the two hashes are equal, while in
// format 5 they differ because the id also covers the proof.
struct IdCase {
  uint32_t version;
  uint8_t format;
  const char* header_hash;
  const char* native_id;  // the block id with a native proof
};

TEST(BlockId, FollowsTheFormatInTheLowVersionByte) {
  const IdCase cases[] = {
      {0x104, 4, "17137582b78db70f593d7f4c2b1547392cd635ec3d3db77fe03709830eb85d46",
       "17137582b78db70f593d7f4c2b1547392cd635ec3d3db77fe03709830eb85d46"},
      {0x105, 5, "aa71f15cb78a7a6ff5ad2acff1d0f450e5ed812ff5ce4340d15402e77c58cd66",
       "9d2b9e34c872e0163a397764684e096a14e420e41df12905e6af6565d60368b9"},
      // Signal bits above the low byte leave the format alone.
      {0x00010105, 5, "532d031eb4bbd5fa13c01a5c8c0538be89d38aa399f8f756bfddb204ff84cf05",
       "3ff9206330536e196303689650d9fd0e9c0d510d7df5817b3e0d660179ebc4e6"},
  };
  for (const auto& c : cases) {
    BlockHeader h = sample(c.version);
    EXPECT_EQ(h.format(), c.format);
    EXPECT_EQ(hex::encode(h.hash()), c.header_hash);
    PowProof native = PowProof::native();
    EXPECT_EQ(hex::encode(block::block_id(h, native)), c.native_id);
    // The id can be reached from the proof, from the proof's hash or from a header entry, and the
    // three ways must agree.
    EXPECT_EQ(block::block_id_with_proof_hash(h, native.hash()), block::block_id(h, native));
    EXPECT_EQ(block::block_id_of_entry({h, native}), block::block_id(h, native));
  }
}

TEST(BlockId, CommitsToTheProofFromFormat5On) {
  MoneroProof m;
  m.tx_count = 1;
  PowProof a = PowProof::native(), b = PowProof::monero(m);
  BlockHeader v4 = sample(0x104), v5 = sample(0x105);
  // Under format 4 the proof has no effect on the id, so a native and a Monero proof give the same
  // one. Under format 5 the same swap must change it.
  EXPECT_EQ(block::block_id(v4, a), block::block_id(v4, b));
  EXPECT_NE(block::block_id(v5, a), block::block_id(v5, b));
  // Rebuilds the format 5 id by hand: a tagged hash over the header hash followed by the proof
  // hash, in that order.
  Bytes ids;
  Hash32 h = v5.hash();
  ids.insert(ids.end(), h.begin(), h.end());
  Hash32 p = b.hash();
  ids.insert(ids.end(), p.begin(), p.end());
  EXPECT_EQ(block::block_id(v5, b), common::hash::tagged_hash("TLWK/block-id/v1", ids));
}

TEST(PowProof, NativeIsTheSingleByteZero) {
  PowProof p = PowProof::native();
  EXPECT_EQ(hex::encode(codec::to_bytes(p)), "00");
  // SHA-256 of the byte 0.
  EXPECT_EQ(hex::encode(p.hash()), "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d");
  auto back = decode_proof(codec::to_bytes(p));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->tag(), PowProof::Tag::Native);
}

TEST(PowProof, MergedProofsRoundTrip) {
  AuxPowProof a = aux_of_size(3000);
  // Fields are set away from their defaults so that one lost in encoding or decoding breaks the
  // comparison.
  a.parent_hash = filled(9);
  a.coinbase_index = 3;
  a.chain_index = 5;
  a.parent_header.fill(0x33);
  MoneroProof m = monero_of_size(4000);
  m.aux_slot = 2;
  m.aux_count = 3;
  for (const PowProof& p : {PowProof::aux_pow(a), PowProof::monero(m)}) {
    Bytes enc = codec::to_bytes(p);
    EXPECT_EQ(enc[0], static_cast<uint8_t>(p.tag()));
    auto back = decode_proof(enc);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, p);
    // Encoding again must give the same bytes, a check that does not lean on the proof's own
    // equality operator.
    EXPECT_EQ(codec::to_bytes(*back), enc);
  }
}

TEST(PowProof, SizeCapIsInclusive) {
  // At the limit the padding comes to 98,883 bytes for the coinbase and 98,663 for the miner
  // transaction. The coinbase stays under its own 100,000-byte cap, so only the total size decides
  // the outcome.
  for (const PowProof& p : {PowProof::aux_pow(aux_of_size(kMaxPowProofBytes)),
                            PowProof::monero(monero_of_size(kMaxPowProofBytes))}) {
    Bytes enc = codec::to_bytes(p);
    ASSERT_EQ(enc.size(), kMaxPowProofBytes);
    EXPECT_TRUE(decode_proof(enc).has_value());
  }
  // One byte more is refused, and the error names both the actual size and the limit.
  for (const PowProof& p : {PowProof::aux_pow(aux_of_size(kMaxPowProofBytes + 1)),
                            PowProof::monero(monero_of_size(kMaxPowProofBytes + 1))}) {
    Bytes enc = codec::to_bytes(p);
    ASSERT_EQ(enc.size(), kMaxPowProofBytes + 1);
    auto got = decode_proof(enc);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), CodecError::too_long(101'001, 101'000));
    EXPECT_EQ(got.error().text(), "length 101001 exceeds maximum 101000");
  }
}

TEST(PowProof, RefusalsName) {
  struct Case {
    const char* name;
    Bytes input;
    CodecError want;
  };
  // Only the tag and a length are written, with no data behind them. Getting "too long" and not
  // "unexpected end" shows that the length is checked before the bytes are read.
  Bytes long_coinbase = {1};
  codec::write_u32(long_coinbase, 100'001);
  Bytes long_header = {2};
  codec::write_u32(long_header, 257);
  const Case cases[] = {
      {"tag 3", {3}, CodecError::invalid("unsupported proof-of-work proof")},
      {"tag 255", {255, 0, 0}, CodecError::invalid("unsupported proof-of-work proof")},
      {"empty", {}, CodecError::unexpected_end()},
      {"payload missing", {1}, CodecError::unexpected_end()},
      // The payload's own refusal wins over the size cap.
      {"coinbase over its cap", long_coinbase, CodecError::too_long(100'001, 100'000)},
      {"Monero header over its cap", long_header, CodecError::too_long(257, 256)},
  };
  for (const auto& c : cases) {
    auto got = decode_proof(c.input);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error(), c.want) << c.name;
  }
  EXPECT_EQ(CodecError::invalid("unsupported proof-of-work proof").text(),
            "invalid value: unsupported proof-of-work proof");
}

TEST(HeaderRecords, RoundTripAndStopAtTheFirstError) {
  HeaderWithHash hh{sample(0x104), filled(0xab)};
  Bytes enc;
  hh.encode(enc);
  // 217 header bytes plus a 32-byte hash.
  ASSERT_EQ(enc.size(), 249u);
  auto back = codec::decode_all(enc, HeaderWithHash::decode);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, hh);

  MoneroProof m = monero_of_size(3000);
  HeaderWithProof hp{sample(0x105), PowProof::monero(m)};
  Bytes enc2;
  hp.encode(enc2);
  Bytes enc3;
  // The free function and the record's own method must write the same bytes.
  block::encode_header_and_proof(enc3, hp.header, hp.proof);
  EXPECT_EQ(enc2, enc3);
  auto back2 = codec::decode_all(enc2, HeaderWithProof::decode);
  ASSERT_TRUE(back2.has_value());
  EXPECT_EQ(*back2, hp);
  // The cuts fall before any data, one byte short of a full header, exactly between header and
  // proof, and one byte short of the whole record.
  for (std::size_t n : {std::size_t{0}, std::size_t{216}, std::size_t{217}, enc2.size() - 1}) {
    codec::Reader r(ByteView(enc2).first(n));
    auto got = HeaderWithProof::decode(r);
    ASSERT_FALSE(got.has_value()) << n;
    EXPECT_EQ(got.error(), CodecError::unexpected_end()) << n;
  }
  // A complete header followed by an unknown proof tag: the header decodes, and the proof's error
  // must come through unchanged.
  Bytes bad_tag = codec::to_bytes(sample(0x105));
  bad_tag.push_back(3);
  auto got = codec::decode_all(bad_tag, HeaderWithProof::decode);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), CodecError::invalid("unsupported proof-of-work proof"));
}

}  // namespace
}  // namespace tallwick::consensus
