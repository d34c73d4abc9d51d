/*
 * Takes merged mining from its smallest reader up to the full proof check: compact sizes, the
 * parent coinbase's layout, the check, the form pools submit and the stored encoding. The builders
 * at the top work from the inside out: a chain root goes into a coinbase script, the coinbase's
 * hash into a parent header's Merkle root, and the result is a proof that the check accepts. Many
 * refusal cases spoil one thing in such a proof, so the expected reason points at a single rule.
 * Real parent blocks from JSON files back up the built ones.
 */
#include "components/consensus/model/auxpow.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "components/common/hash.h"
#include "components/consensus/model/auxpow_testing.h"
#include "components/pow-algos/scrypt_pow.h"

namespace tallwick::consensus {
namespace {

namespace codec = common::codec;
using codec::CodecError;

// Such a hash reads the same forwards and backwards, so it can't show a mistake in byte order;
// only roots that went through hashing, in trees of two or more chains, do that.
Hash32 filled(uint8_t b) {
  Hash32 h;
  h.fill(b);
  return h;
}

Bytes hexb(const std::string& s) { return hex::decode(s).value(); }

// No 256-bit hash exceeds this target, so a test that uses it can fail only for a reason other
// than work.
const uint256_t kEasiest = std::numeric_limits<uint256_t>::max();

void put_u32(Bytes& out, uint32_t v) { codec::write_u32(out, v); }

using testing::legacy_coinbase;
using testing::put_compact;
using testing::sha_pair;

// A coinbase of exactly n bytes (n well above 65,535) through a long output script.
Bytes coinbase_of_size(std::size_t n) {
  // The base has an empty output script, whose length takes 1 byte; a length above 65,535 takes 5,
  // hence the extra 4. For n = 100,001 the base is 61 bytes and the script gets 99,936.
  std::size_t base = legacy_coinbase({0x00}, 0).size();
  Bytes cb = legacy_coinbase({0x00}, n - base - 4);  // the script length takes 5 bytes
  EXPECT_EQ(cb.size(), n);
  return cb;
}

// The chain tree's root for a leaf, computed here from the tree's definition.
Hash32 chain_root(Hash32 y, const std::vector<Hash32>& branch, uint32_t index) {
  // Bit i of the index tells which side the running hash is on at level i. With index 2 and two
  // levels, the leaf is a left child (bit 0 clear) and the node above it a right child (bit 1
  // set).
  for (std::size_t i = 0; i < branch.size(); ++i)
    y = (index >> i) & 1 ? sha_pair(branch[i], y) : sha_pair(y, branch[i]);
  return y;
}

Bytes reversed(const Hash32& h) { return Bytes(h.rbegin(), h.rend()); }

const Bytes kMarker = {0xfa, 0xbe, 0x6d, 0x6d};

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes u32le(uint32_t v) {
  Bytes b;
  put_u32(b, v);
  return b;
}

const Hash32 kHeader = filled(0x5a);

// Places a coinbase into a parent block with a two-hash coinbase branch.
AuxPowProof with_coinbase(Bytes coinbase, std::vector<Hash32> chain_branch, uint32_t chain_index) {
  // The parent hash and the coinbase index keep their zero defaults: the check insists on index 0,
  // and the pool-form test compares against a zero parent hash.
  AuxPowProof p;
  p.coinbase = std::move(coinbase);
  p.coinbase_branch = {filled(0x71), filled(0x72)};
  Hash32 x = common::hash::sha256d(p.coinbase);
  for (const auto& b : p.coinbase_branch) x = sha_pair(x, b);
  p.parent_header.fill(0x11);
  // A parent header holds a 4-byte version and a 32-byte previous hash before its Merkle root,
  // which puts the root at bytes 36 to 67.
  std::copy(x.begin(), x.end(), p.parent_header.begin() + 36);
  p.chain_branch = std::move(chain_branch);
  p.chain_index = chain_index;
  return p;
}

// A well-formed proof of kHeader in a tree of 2^k chains.
AuxPowProof valid_proof(std::size_t k, uint32_t nonce) {
  std::vector<Hash32> branch;
  for (std::size_t i = 0; i < k; ++i) branch.push_back(filled(static_cast<uint8_t>(0x80 + i)));
  // The slot has to be known before the root, because its bits decide the side of each branch
  // hash. The script then has other bytes on both ends of the commitment, so a proof passes only
  // if the commitment is searched for and not expected at the start.
  uint32_t index = auxpow::slot(nonce, auxpow::kChainId, k);
  Hash32 root = chain_root(kHeader, branch, index);
  Bytes script = cat({{0x03, 0x01, 0x02, 0x03},
                      kMarker,
                      reversed(root),
                      u32le(1u << k),
                      u32le(nonce),
                      {0x2f, 0x70, 0x6f, 0x6f, 0x6c, 0x2f}});
  return with_coinbase(legacy_coinbase(script), branch, index);
}

Result<Hash32, AuxPowError> check(const AuxPowProof& p, uint8_t algo = 0,
                                  const uint256_t& target = kEasiest) {
  return auxpow::check(p, kHeader, auxpow::kChainId, algo, target);
}

// The cases sit on both sides of each size limit, with values in little-endian order. After fe, 00
// 00 01 00 is 65,536, the smallest value that needs four bytes, while ff ff 00 00 is 65,535, which
// fits the two-byte form and is refused.
TEST(CompactSize, MinimalFormsOnly) {
  struct Case {
    const char* input;
    uint64_t value;
    const char* error;  // null when the read succeeds
  };
  const Case cases[] = {
      {"00", 0, nullptr},
      {"fc", 252, nullptr},
      {"fdfd00", 253, nullptr},
      {"fdfc00", 0, auxpow::kNonCanonical},
      {"fd0000", 0, auxpow::kNonCanonical},
      {"fdffff", 0xffff, nullptr},
      {"feffff0000", 0, auxpow::kNonCanonical},
      {"fe00000100", 0x10000, nullptr},
      {"ffffffffff00000000", 0, auxpow::kNonCanonical},
      {"ff0000000001000000", uint64_t(1) << 32, nullptr},
      {"ffffffffffffffffff", ~uint64_t(0), nullptr},
      {"", 0, auxpow::kTruncated},
      {"fd00", 0, auxpow::kTruncated},
      {"fe000001", 0, auxpow::kTruncated},
      {"ff00000000010000", 0, auxpow::kTruncated},
  };
  for (const auto& c : cases) {
    Bytes in = hexb(c.input);
    codec::Reader r(in);
    auto got = auxpow::read_compact_size(r);
    if (c.error) {
      ASSERT_FALSE(got.has_value()) << c.input;
      EXPECT_STREQ(got.error(), c.error) << c.input;
    } else {
      ASSERT_TRUE(got.has_value()) << c.input;
      EXPECT_EQ(*got, c.value) << c.input;
      EXPECT_TRUE(r.empty()) << c.input;
    }
  }
}

nlohmann::json genesis() {
  std::ifstream f(std::string(TW_TESTDATA) + "/bitcoin_genesis.json");
  return nlohmann::json::parse(f);
}

TEST(ParentCoinbase, ReadsBitcoinsGenesisCoinbase) {
  auto g = genesis();
  Bytes cb = hexb(g["coinbase"]);
  auto layout = auxpow::parse_coinbase(cb);
  ASSERT_TRUE(layout.has_value());
  EXPECT_EQ(layout->script_begin, g["coinbase_script_begin"].get<std::size_t>());
  EXPECT_EQ(layout->script_end, g["coinbase_script_end"].get<std::size_t>());
  EXPECT_EQ(layout->size, cb.size());

  // Every cut of the transaction is truncated; extra bytes are not read.
  for (std::size_t n = 0; n < cb.size(); ++n) {
    auto cut = auxpow::parse_coinbase(ByteView(cb).first(n));
    ASSERT_FALSE(cut.has_value()) << n;
    EXPECT_STREQ(cut.error(), auxpow::kTruncated) << n;
  }
  Bytes longer = cb;
  longer.push_back(0);
  // The pool form has no length in front of the coinbase, so the parser has to find the end itself
  // and ignore what follows. The full check is what refuses surplus bytes.
  EXPECT_EQ(auxpow::parse_coinbase(longer)->size, cb.size());
}

TEST(ParentCoinbase, RefusesSegwitSerializationAndBadLengths) {
  auto g = genesis();
  Bytes cb = hexb(g["coinbase"]);
  // The witness marker and flag after the version read as zero inputs.
  Bytes segwit(cb.begin(), cb.begin() + 4);
  segwit.push_back(0x00);
  segwit.push_back(0x01);
  segwit.insert(segwit.end(), cb.begin() + 4, cb.end());
  EXPECT_STREQ(auxpow::parse_coinbase(segwit).error(),
               "the parent coinbase has no inputs (or is in segwit serialization)");
  // The script length 0x4d written in three bytes.
  Bytes wide(cb.begin(), cb.begin() + 41);
  // Byte 41 is the script length: 4 bytes of version, 1 of input count and 36 for the spent output
  // come before it. 0x4d is 77, below 253, so only the one-byte form is canonical.
  wide.insert(wide.end(), {0xfd, 0x4d, 0x00});
  wide.insert(wide.end(), cb.begin() + 42, cb.end());
  EXPECT_STREQ(auxpow::parse_coinbase(wide).error(), auxpow::kNonCanonical);
  // A huge input count ends at the input's end.
  Bytes many(cb.begin(), cb.begin() + 4);
  // The count is 2^63, so the parser must stop because the bytes run out, without setting aside
  // room for that many inputs. Copying resumes at byte 5 to skip the original one-byte count.
  many.insert(many.end(), {0xff, 0, 0, 0, 0, 0, 0, 0, 0x80});
  many.insert(many.end(), cb.begin() + 5, cb.end());
  EXPECT_STREQ(auxpow::parse_coinbase(many).error(), auxpow::kTruncated);
}

TEST(AuxPowCheck, ReachesTheCommitmentWithBitcoinsGenesisBlock) {
  auto g = genesis();
  AuxPowProof p;
  // The block has a single transaction, so the branch stays empty and the coinbase's hash has to
  // equal the header's Merkle root as it stands.
  p.coinbase = hexb(g["coinbase"]);
  Bytes header = hexb(g["header"]);
  std::copy(header.begin(), header.end(), p.parent_header.begin());
  // The real coinbase is in the real header's tree, but commits to no chain.
  EXPECT_EQ(check(p).error(), AuxPowError::bad("the chain root isn't in the parent coinbase"));
  // Byte 40 is inside the Merkle root. The proof still has no commitment, so the new error also
  // shows that the Merkle check comes before the search for the chain root.
  p.parent_header[40] ^= 1;
  EXPECT_EQ(check(p).error(), AuxPowError::bad("the coinbase isn't in the parent header's Merkle tree"));
}

TEST(ParentCoinbase, ReadsALitecoinRegtestCoinbaseOnlyInLegacyForm) {
  std::ifstream f(std::string(TW_TESTDATA) + "/litecoin_regtest_coinbase.json");
  auto j = nlohmann::json::parse(f);
  Bytes witness = hexb(j["coinbase_with_witness"]);
  Bytes legacy = hexb(j["coinbase_legacy"]);
  EXPECT_STREQ(auxpow::parse_coinbase(witness).error(),
               "the parent coinbase has no inputs (or is in segwit serialization)");
  auto layout = auxpow::parse_coinbase(legacy);
  ASSERT_TRUE(layout.has_value());
  EXPECT_EQ(layout->size, legacy.size());
  // The height push 52 01 01 is the whole script.
  EXPECT_EQ(layout->script_end - layout->script_begin, 3u);
  EXPECT_EQ(legacy[layout->script_begin], 0x52);

  AuxPowProof p;
  p.coinbase = legacy;
  Bytes header = hexb(j["header"]);
  std::copy(header.begin(), header.end(), p.parent_header.begin());
  // Getting as far as the missing chain root means that the double SHA-256 of the legacy bytes
  // matched the header's Merkle root. The witness form below stops earlier, when the coinbase is
  // parsed.
  EXPECT_EQ(check(p, 1).error(), AuxPowError::bad("the chain root isn't in the parent coinbase"));
  p.coinbase = witness;
  EXPECT_EQ(check(p, 1).error(),
            AuxPowError::bad("the parent coinbase has no inputs (or is in segwit serialization)"));
}

TEST(AuxPowCheck, AcceptsWellFormedProofs) {
  for (std::size_t k : {0u, 1u, 2u, 5u, 30u}) {
    for (uint32_t nonce : {0u, 1u, 0xdeadbeefu}) {
      AuxPowProof p = valid_proof(k, nonce);
      auto got = check(p);
      ASSERT_TRUE(got.has_value()) << k << " " << nonce << ": " << got.error().text();
      // The hash returned is the parent's, since the work was done on that header.
      EXPECT_EQ(*got, common::hash::sha256d(p.parent_header));
    }
  }
  // With no chain branch the root is the header hash itself, in slot 0.
  AuxPowProof p = valid_proof(0, 77);
  EXPECT_EQ(p.chain_index, 0u);
  auto found = std::search(p.coinbase.begin(), p.coinbase.end(), kHeader.rbegin(), kHeader.rend());
  EXPECT_NE(found, p.coinbase.end());
}

TEST(AuxPowCheck, SlotRule) {
  // Nonce 0, k = 2: r = 12345 + 0x544C, then r * 1103515245 + 12345 mod 2^32
  // = 1819747034, whose low two bits are 2.
  EXPECT_EQ(auxpow::slot(0, auxpow::kChainId, 2), 2u);
  // A tree this deep is over the check's limit, but here it exposes 31 bits of the result;
  // 1819747034 is below 2^31, so the mask leaves it whole.
  EXPECT_EQ(auxpow::slot(0, auxpow::kChainId, 31), 1819747034u & 0x7fffffffu);
  EXPECT_EQ(auxpow::slot(12345, 7, 0), 0u);
  std::vector<Hash32> branch = {filled(0x90), filled(0x91)};
  // Each index gets a root that is right for it, so for 0, 1 and 3 the commitment matches and only
  // the slot rule can refuse.
  for (uint32_t index = 0; index < 4; ++index) {
    Hash32 root = chain_root(kHeader, branch, index);
    Bytes script = cat({kMarker, reversed(root), u32le(4), u32le(0)});
    auto got = check(with_coinbase(legacy_coinbase(script), branch, index));
    if (index == 2)
      EXPECT_TRUE(got.has_value()) << index;
    else
      EXPECT_EQ(got.error(), AuxPowError::bad("the block isn't in TLWK's slot of the chain tree")) << index;
  }
  // Another chain identifier picks another slot for the same nonce.
  auto other = auxpow::check(
      with_coinbase(
          legacy_coinbase(cat({kMarker, reversed(chain_root(kHeader, branch, 2)), u32le(4), u32le(0)})),
          branch, 2),
      kHeader, 0x0001, 0, kEasiest);
  // With identifier 1, r is 12346, which leaves 2 modulo 4. The multiplier and the added 12345
  // both leave 1, so the low two bits are 2 * 1 + 1 = 3, not 2, and both sides are false.
  EXPECT_EQ(auxpow::slot(0, 1, 2) == 2, other.has_value());
}

TEST(AuxPowCheck, RefusalsInOrder) {
  const Hash32 root0 = kHeader;  // k = 0
  // Without branches the root is the header hash and the only slot is 0, so the script alone
  // decides the outcome.
  auto script_proof = [&](Bytes script) { return with_coinbase(legacy_coinbase(script), {}, 0); };
  struct Case {
    const char* name;
    std::function<AuxPowProof()> make;
    const char* reason;
  };
  const Case cases[] = {
      {"coinbase index 1",
       [] {
         AuxPowProof p = valid_proof(2, 9);
         p.coinbase_index = 1;
         return p;
       },
       "the parent coinbase isn't at index 0"},
      {"coinbase branch of 33",
       [] {
         AuxPowProof p = valid_proof(2, 9);
         // The new branch spoils the Merkle root too, so this reason appears only if the length is
         // tested first.
         p.coinbase_branch.assign(33, filled(1));
         return p;
       },
       "the coinbase branch is too long"},
      {"truncated coinbase",
       [] {
         AuxPowProof p = valid_proof(2, 9);
         p.coinbase.pop_back();
         return p;
       },
       "the parent coinbase is truncated"},
      {"bytes after the coinbase",
       [] {
         AuxPowProof p = valid_proof(2, 9);
         p.coinbase.push_back(0);
         return p;
       },
       "bytes after the parent coinbase"},
      {"wrong coinbase branch",
       [] {
         AuxPowProof p = valid_proof(2, 9);
         p.coinbase_branch[1][0] ^= 1;
         return p;
       },
       "the coinbase isn't in the parent header's Merkle tree"},
      {"chain branch of 31",
       [] {
         AuxPowProof p = valid_proof(30, 9);
         p.chain_branch.push_back(filled(1));
         return p;
       },
       "the chain branch is too long"},
      {"chain index 2^k",
       [] {
         AuxPowProof p = valid_proof(2, 9);
         // Two levels give indexes 0 to 3. A fold over two levels reads only bits 0 and 1, so 4
         // would be taken for 0 if the range weren't tested.
         p.chain_index = 4;
         return p;
       },
       "the chain index is outside the chain tree"},
      {"another header",
       [] {
         AuxPowProof p = valid_proof(0, 9);
         p.chain_branch = {};
         // The marker, size and nonce are right for k = 0, but the root is another header's: 0x5b
         // bytes where the check is asked about 0x5a.
         Bytes script = cat({kMarker, reversed(filled(0x5b)), u32le(1), u32le(0)});
         return with_coinbase(legacy_coinbase(script), {}, 0);
       },
       "the chain root isn't in the parent coinbase"},
      {"no marker",
       [&] {
         return script_proof(cat({{0x01}, reversed(root0), u32le(1), u32le(0)}));
       },
       "the parent coinbase has no merged-mining marker"},
      {"marker twice",
       [&] {
         return script_proof(cat({kMarker, reversed(root0), u32le(1), u32le(0), kMarker}));
       },
       "the merged-mining marker occurs more than once"},
      {"marker twice, one before the root",
       [&] {
         // The second marker does stand right before the root; a rule that looked only there would
         // accept this script.
         return script_proof(cat({kMarker, {0x00}, kMarker, reversed(root0), u32le(1), u32le(0)}));
       },
       "the merged-mining marker occurs more than once"},
      {"a byte between marker and root",
       [&] {
         return script_proof(cat({kMarker, {0x00}, reversed(root0), u32le(1), u32le(0)}));
       },
       "the marker isn't immediately before the chain root"},
      {"root at the start",
       [&] {
         // With the root at offset 0 there is no room for a marker ahead of it, so looking four
         // bytes back needs a test of the offset first.
         return script_proof(cat({reversed(root0), u32le(1), u32le(0), kMarker}));
       },
       "the marker isn't immediately before the chain root"},
      {"seven bytes after the root",
       [&] {
         return script_proof(cat({kMarker, reversed(root0), u32le(1), {0, 0, 0}}));
       },
       "the tree size and nonce are missing after the chain root"},
      {"tree size 2 for k = 0",
       [&] {
         return script_proof(cat({kMarker, reversed(root0), u32le(2), u32le(0)}));
       },
       "the tree size doesn't match the chain branch"},
  };
  for (const auto& c : cases) {
    auto got = check(c.make());
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error(), AuxPowError::bad(c.reason)) << c.name;
    EXPECT_EQ(got.error().text(), std::string("invalid merged-mining proof: ") + c.reason);
  }
}

TEST(AuxPowCheck, ParentHashAgainstTheTarget) {
  AuxPowProof p = valid_proof(3, 42);
  Hash32 sha = common::hash::sha256d(p.parent_header);
  // The hash counts as a little-endian number, and one equal to the target passes: the limit is
  // met at t and missed at t - 1.
  uint256_t t = uint256_from_le(sha);
  EXPECT_EQ(*check(p, 0, t), sha);
  auto low = check(p, 0, t - 1);
  ASSERT_FALSE(low.has_value());
  EXPECT_EQ(low.error(), AuxPowError::insufficient_work());
  EXPECT_EQ(low.error().text(), "block hash does not meet its difficulty target");

  Hash32 scrypt = pow_algos::scrypt_pow::hash(p.parent_header);
  EXPECT_EQ(*check(p, 1, uint256_from_le(scrypt)), scrypt);
  EXPECT_EQ(check(p, 1, uint256_from_le(scrypt) - 1).error(), AuxPowError::insufficient_work());
  for (uint8_t algo : {2, 3, 255})
    EXPECT_EQ(check(p, algo).error(), AuxPowError::bad("merged mining is for SHA-256d and Scrypt only"));
}

// The pool form: raw coinbase, parent hash, compact-size branch counts.
Bytes submission(const AuxPowProof& p, const Hash32& parent_hash) {
  // The raw coinbase goes first with no length, and the branch counts take 1 byte each for the
  // sizes used here, where the stored encoding uses 4.
  Bytes out = p.coinbase;
  out.insert(out.end(), parent_hash.begin(), parent_hash.end());
  put_compact(out, p.coinbase_branch.size());
  for (const auto& h : p.coinbase_branch) out.insert(out.end(), h.begin(), h.end());
  put_u32(out, p.coinbase_index);
  put_compact(out, p.chain_branch.size());
  for (const auto& h : p.chain_branch) out.insert(out.end(), h.begin(), h.end());
  put_u32(out, p.chain_index);
  out.insert(out.end(), p.parent_header.begin(), p.parent_header.end());
  return out;
}

TEST(AuxPowSubmission, ReadsThePoolFormAndDropsTheParentHash) {
  AuxPowProof p = valid_proof(4, 5);
  Bytes sub = submission(p, filled(0xee));
  sub.insert(sub.end(), {1, 2, 3});
  codec::Reader r(sub);
  auto got = auxpow::parse_submitted(r);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, p);  // parent_hash zero
  EXPECT_EQ(r.remaining(), 3u);
  EXPECT_TRUE(check(*got).has_value());

  Bytes enc;
  got->encode(enc);
  auto back = codec::decode_all(enc, AuxPowProof::decode);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, p);
}

TEST(AuxPowSubmission, Refusals) {
  AuxPowProof p = valid_proof(2, 5);
  struct Case {
    const char* name;
    Bytes input;
    CodecError want;
  };
  auto with = [&](const std::function<void(AuxPowProof&)>& edit) {
    AuxPowProof q = p;
    edit(q);
    return submission(q, {});
  };
  Bytes noncanonical_count = p.coinbase;
  // The 32 zero bytes fill the place of the parent hash, so that the reader reaches the branch
  // count, a 2 written in three bytes.
  noncanonical_count.insert(noncanonical_count.end(), 32, 0);
  noncanonical_count.insert(noncanonical_count.end(), {0xfd, 0x02, 0x00});
  // A coinbase just over its cap, and one whose proof passes it but not the
  // overall bound.
  Bytes huge = coinbase_of_size(100'001);
  // A submission is the coinbase, 122 fixed bytes and 32 for each hash: 99,990 + 122 + 62 * 32 =
  // 102,096.
  AuxPowProof big = with_coinbase(coinbase_of_size(99'990), {}, 0);
  big.coinbase_branch.assign(32, filled(1));
  big.chain_branch.assign(30, filled(2));
  AuxPowProof edge = with_coinbase(coinbase_of_size(99'977), {}, 0);
  // The submitted form, 99,977 + 122 + 28 * 32 = 100,995, stays under the cap, but the encoding
  // with its tag has 133 fixed bytes and comes to 101,006.
  edge.coinbase_branch.assign(28, filled(1));  // consumed 100,995: its encoding is 11 bytes longer
  const Case cases[] = {
      {"empty", {}, CodecError::invalid(auxpow::kTruncated)},
      {"segwit coinbase", hexb("0100000000"),
       CodecError::invalid("the parent coinbase has no inputs (or is in segwit serialization)")},
      {"coinbase branch of 33", with([](AuxPowProof& q) { q.coinbase_branch.assign(33, filled(1)); }),
       CodecError::too_long(33, 32)},
      {"chain branch of 31", with([](AuxPowProof& q) { q.chain_branch.assign(31, filled(1)); }),
       CodecError::too_long(31, 30)},
      {"non-canonical branch count", noncanonical_count, CodecError::invalid(auxpow::kNonCanonical)},
      {"short parent header",
       [&] {
         Bytes s = submission(p, {});
         s.pop_back();
         return s;
       }(),
       CodecError::unexpected_end()},
      {"coinbase over 100,000", huge, CodecError::too_long(100'001, 100'000)},
      {"over 101,000 consumed", submission(big, {}), CodecError::too_long(102'096, 101'000)},
      {"encoding over the cap", submission(edge, {}), CodecError::too_long(101'006, 101'000)},
  };
  ASSERT_EQ(huge.size(), 100'001u);
  for (const auto& c : cases) {
    codec::Reader r(c.input);
    auto got = auxpow::parse_submitted(r);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error(), c.want) << c.name << ": " << got.error().text();
  }
}

TEST(AuxPowProofCodec, BranchCapsAndFramedSize) {
  AuxPowProof p = valid_proof(2, 5);
  // Encoding applies no caps, so an oversized proof can be written out, and it is decoding that
  // must refuse it.
  auto decode = [](const AuxPowProof& q) {
    Bytes enc;
    q.encode(enc);
    return codec::decode_all(enc, AuxPowProof::decode);
  };
  AuxPowProof q = p;
  q.coinbase_branch.assign(33, filled(1));
  EXPECT_EQ(decode(q).error(), CodecError::too_long(33, 32));
  q = p;
  q.chain_branch.assign(31, filled(1));
  EXPECT_EQ(decode(q).error(), CodecError::too_long(31, 30));
  q = p;
  q.coinbase.assign(100'001, 0);
  EXPECT_EQ(decode(q).error(), CodecError::too_long(100'001, 100'000));
  // At most 101,000 bytes with the tag byte.
  q = p;
  q.coinbase_branch.assign(32, filled(1));
  q.chain_branch.assign(30, filled(2));
  // All but the coinbase's own bytes, 2,116 in total: three 4-byte lengths, two 4-byte indexes,
  // the parent hash, both branches at their caps and the parent header.
  std::size_t fixed = 4 + 32 + 4 + 32 * 32 + 4 + 4 + 32 * 30 + 4 + 80;
  q.coinbase.assign(100'000, 0);
  EXPECT_EQ(decode(q).error(), CodecError::too_long(100'000 + fixed + 1, 101'000));
  // The largest coinbase that fits beside full branches is 101,000 - 2,116 - 1 = 98,883 bytes. It
  // is all zeros and still decodes, so judging its contents is left to the check.
  q.coinbase.assign(101'000 - fixed - 1, 0);
  EXPECT_TRUE(decode(q).has_value());
}

}  // namespace
}  // namespace tallwick::consensus
