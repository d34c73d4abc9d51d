/*
 * Checks the block model against bytes and hashes worked out independently: tree shapes, leaf
 * order, the encodings under each root, stake changes, decoder caps, and the proofs for a tail or
 * a transaction. Small builders make transactions, votes and evidence from a seed, and block_with
 * joins them into a block whose header holds the matching Merkle root. The proof tests take a tail
 * or branch from such a block, expect it to lead to that root, then alter one part at a time and
 * expect a mismatch or a refusal.
 */
#include "components/consensus/model/block_body.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "components/common/codec.h"
#include "components/common/hash.h"

namespace tallwick::consensus {
namespace {

namespace codec = common::codec;
using codec::CodecError;
using common::hash::tagged_hash;

Hash32 filled(uint8_t b) {
  Hash32 h;
  h.fill(b);
  return h;
}

// Tags spelled out here so that a wrong constant in the code shows.
Hash32 leaf(const Hash32& x) { return tagged_hash("TLWK/merkle/leaf", x); }
// Joins the two hashes and tags them in one call, so the midstate route in merkle::node_hash is
// compared with a plain computation.
Hash32 node(const Hash32& a, const Hash32& b) {
  Bytes ab(a.begin(), a.end());
  ab.insert(ab.end(), b.begin(), b.end());
  return tagged_hash("TLWK/merkle/node", ab);
}

// Having no inputs is what makes StakeChanges::of_block treat this as a coinbase.
Transaction coinbase(uint32_t height) {
  Transaction t;
  t.lock_time = height;
  TxOutput o;
  o.amount = 50;
  o.lock = filled(0xcb);
  t.outputs.push_back(o);
  return t;
}

// Makes two inputs with hashes from seed and seed + 1, one output for each kind and one extension
// for each extension kind. block_with steps the seed by two, so its transactions share no input.
Transaction spend(uint8_t seed, std::vector<OutputKind> kinds, std::vector<uint32_t> extension_kinds = {}) {
  Transaction t;
  t.version = extension_kinds.empty() ? 2 : 3;
  t.inputs.push_back({{filled(seed), 1}, {}});
  t.inputs.push_back({{filled(static_cast<uint8_t>(seed + 1)), 0}, {}});
  for (auto& k : kinds) {
    TxOutput o;
    o.amount = 1000;
    o.lock = filled(seed);
    o.kind = k;
    t.outputs.push_back(o);
  }
  for (uint32_t k : extension_kinds) t.extensions.push_back({k, Bytes{1, 2, 3}});
  return t;
}

OutputKind stake_kind() {
  OutputKind::Stake s;
  s.voting_key[0] = 2;
  return s;
}

// The seed goes into the voter, the vote and the signature, so votes with different seeds encode
// differently. The signature is filler.
Vote vote_of(uint8_t seed) {
  Vote v;
  v.voter = {filled(seed), seed};
  v.block_id = filled(0x77);
  v.vote = seed % 2;
  v.signature = ByteArray<64>{};
  v.signature[0] = seed;
  return v;
}

Attestation attestation_of(uint32_t committee) {
  Attestation a;
  a.committee = committee;
  a.data.slot = committee;
  a.bits = {0xff, 0x01};
  return a;
}

// Puts a key and an inline proof into the nested lists, so the codec tests run through them with
// items present.
Evidence evidence_of(uint8_t seed) {
  Evidence e;
  e.first.keys.push_back(BlsKey48{});
  e.first.keys[0][0] = seed;
  e.second.data.target_epoch = seed;
  e.proofs.push_back(InlineProof{});
  return e;
}

// The coinbase counts towards txs: 3 gives two spends with one stake output each, while 0 and 1
// both give just the coinbase. The proof stays the default native one.
Block block_with(std::size_t txs, bool with_extension) {
  Block b;
  b.header.version = 5;
  b.header.time = 1'800'000'000;
  b.transactions.push_back(coinbase(9));
  for (std::size_t i = 1; i < txs; ++i)
    b.transactions.push_back(spend(static_cast<uint8_t>(2 * i), {OutputKind{}, stake_kind()}));
  b.votes = {vote_of(1), vote_of(2)};
  if (with_extension) b.extensions.push_back({7, Bytes{9, 9}});
  b.attestations = {attestation_of(3)};
  b.evidence = {evidence_of(4)};
  // Has to come last, because the root covers the lists filled above.
  b.header.merkle_root = block::merkle_root(b);
  return b;
}

Block full_block() {
  Block b = block_with(3, true);
  // The largest kind and a 300-byte payload, whose length does not fit in one byte. The added
  // extension changes the extension root, so the Merkle root is computed again.
  b.extensions.push_back({0xffffffff, Bytes(300, 0x5a)});
  b.header.merkle_root = block::merkle_root(b);
  return b;
}

TEST(MerkleTree, ShapesOfSmallTrees) {
  std::vector<Hash32> x;
  for (uint8_t i = 0; i < 7; ++i) x.push_back(filled(i + 1));
  std::vector<Hash32> l;
  for (const auto& v : x) l.push_back(leaf(v));
  struct Case {
    std::size_t n;
    Hash32 want;
  };
  // The expected roots are written out by hand, so the pairing is checked apart from next_level.
  // Six leaves make three pairs, and the third pair's hash moves up one level alone.
  const Case table[] = {
      {0, Hash32{}},
      {1, l[0]},  // the leaf hash, not the item itself
      {2, node(l[0], l[1])},
      {3, node(node(l[0], l[1]), l[2])},  // the odd leaf moves up, not doubled
      {5, node(node(node(l[0], l[1]), node(l[2], l[3])), l[4])},
      {6, node(node(node(l[0], l[1]), node(l[2], l[3])), node(l[4], l[5]))},
      {7, node(node(node(l[0], l[1]), node(l[2], l[3])), node(node(l[4], l[5]), l[6]))},
  };
  for (const auto& c : table) EXPECT_EQ(merkle::root(std::span(x).first(c.n)), c.want) << c.n;
  EXPECT_NE(merkle::root(std::span(x).first(1)), x[0]);
}

TEST(BlockLeaves, OrderWithAndWithoutExtensions) {
  for (bool ext : {false, true}) {
    const Block b = block_with(1, ext);
    const StakeChanges c = StakeChanges::of_block(b);
    const auto got = block::leaves(b, c);
    // One transaction and 4 or 5 trailing commitments give 5 or 6 leaves. The order decides the
    // root, so two swapped entries fail here even if each hash is right.
    std::vector<Hash32> want = {tx::wtxid(b.transactions[0]), c.root()};
    if (ext) want.push_back(block::extension_root(b.extensions));
    want.push_back(ffg::attestations_hash(b.attestations));
    want.push_back(ffg::evidence_hash(b.evidence));
    want.push_back(block::votes_root(b.votes));
    EXPECT_EQ(got, want) << ext;
    EXPECT_EQ(got.size(), ext ? 6u : 5u);
    EXPECT_EQ(block::merkle_root(b), merkle::root(want));
  }
}

TEST(BlockRoots, HashTheListEncodings) {
  const std::vector<Vote> votes = {vote_of(1), vote_of(2)};
  Bytes vb;
  codec::write_u32(vb, 2);
  for (const auto& v : votes) v.encode(vb);
  EXPECT_EQ(vb.size(), 4 + 2 * kVoteBytes);
  EXPECT_EQ(block::votes_root(votes), tagged_hash("TLWK/votes/v1", vb));
  EXPECT_EQ(block::votes_root({}), tagged_hash("TLWK/votes/v1", Bytes(4, 0)));

  const std::vector<BlockExtension> ext = {{7, Bytes{9, 8}}, {0x01020304, {}}};
  // Integers are little-endian: count 2; kind 7, length 2, bytes 9 8; then kind 0x01020304 as 4 3
  // 2 1 and length 0, 22 bytes in all.
  const Bytes eb = {2, 0, 0, 0, 7, 0, 0, 0, 2, 0, 0, 0, 9, 8, 4, 3, 2, 1, 0, 0, 0, 0};
  EXPECT_EQ(block::extension_root(ext), tagged_hash("TLWK/block-ext/v1", eb));

  StakeChanges c;
  c.unstaked = {{filled(1), 2}};
  c.registry_txids = {filled(3)};
  Bytes cb = {1, 0, 0, 0};
  cb.insert(cb.end(), 32, 1);
  // The outpoint's index 2, a staked count of 0 and a registry count of 1. With the first count
  // and the two 32-byte runs the encoding is 80 bytes.
  cb.insert(cb.end(), {2, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0});
  cb.insert(cb.end(), 32, 3);
  Bytes got;
  c.encode(got);
  EXPECT_EQ(got, cb);
  EXPECT_EQ(c.root(), tagged_hash("TLWK/stake-change/v2", cb));
}

TEST(StakeChanges, DerivedFromTheNonCoinbaseTransactions) {
  Block b;
  Transaction cb = coinbase(1);
  TxOutput staked_coinbase;
  staked_coinbase.kind = stake_kind();
  cb.outputs.push_back(staked_coinbase);  // a coinbase never counts
  b.transactions.push_back(cb);
  // A single unbonding output is enough to list both inputs, although the other output is of the
  // default kind.
  const Transaction unstake = spend(0x40, {OutputKind::Unbonding{}, OutputKind{}});
  const Transaction stakes = spend(0x10, {stake_kind(), OutputKind{}, stake_kind()});
  const Transaction registry = spend(0x30, {OutputKind{}}, {2});
  // Kind 1 does not count but kind 3 does, so this transaction is listed once. The next one has
  // only kind 1 and is left out.
  const Transaction both_kinds = spend(0x20, {OutputKind{}}, {1, 3});
  const Transaction plain = spend(0x50, {OutputKind{}}, {1});
  b.transactions.insert(b.transactions.end(), {unstake, stakes, registry, both_kinds, plain});

  const StakeChanges c = StakeChanges::of_block(b);
  // Every input of the unstaking transaction, stake or not, sorted.
  const std::vector<OutPoint> unstaked = {{filled(0x40), 1}, {filled(0x41), 0}};
  EXPECT_EQ(c.unstaked, unstaked);
  const Txid s = tx::txid(stakes);
  // Output 1 is of the default kind, which leaves indexes 0 and 2.
  const std::vector<OutPoint> staked = {{s, 0}, {s, 2}};
  EXPECT_EQ(c.staked, staked);
  // Once per transaction, in block order.
  const std::vector<Txid> reg = {tx::txid(registry), tx::txid(both_kinds)};
  EXPECT_EQ(c.registry_txids, reg);

  // Sorted by txid bytes, then index, whatever the block order.
  Block two;
  // The seeds do not tell how the txids compare, so the test asks for sorted order instead of
  // naming the outpoints.
  two.transactions = {coinbase(1), spend(0x90, {stake_kind(), stake_kind()}), spend(0x05, {stake_kind()})};
  const auto sc = StakeChanges::of_block(two);
  ASSERT_EQ(sc.staked.size(), 3u);
  EXPECT_TRUE(std::is_sorted(sc.staked.begin(), sc.staked.end()));
}

TEST(BlockCodec, RoundTripsEveryList) {
  const Block b = full_block();
  const Bytes enc = codec::to_bytes(b);
  auto back = codec::decode_all(enc, Block::decode);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, b);
  EXPECT_EQ(codec::to_bytes(*back), enc);
  EXPECT_EQ(b.size_without_proof(), enc.size() - codec::to_bytes(b.proof).size());
  EXPECT_EQ(b.id(), block::block_id(b.header, b.proof));

  // Block::decode stops after the evidence list; refusing the bytes that remain is up to
  // decode_all.
  Bytes trailing = enc;
  trailing.push_back(0);
  EXPECT_EQ(codec::decode_all(trailing, Block::decode).error(), CodecError::trailing_bytes());
}

// Cuts the encoding at each length from 0 to one byte short. No cut may decode or show up as a cap
// or value error, because the bytes before the cut are valid.
TEST(BlockCodec, EveryShortInputIsUnexpectedEnd) {
  const Bytes enc = codec::to_bytes(full_block());
  for (std::size_t n = 0; n < enc.size(); ++n) {
    auto r = codec::decode_all(ByteView(enc.data(), n), Block::decode);
    ASSERT_FALSE(r.has_value()) << n;
    EXPECT_EQ(r.error().kind, CodecError::Kind::UnexpectedEnd) << n;
  }
}

// Fills one list of a block with n copies of an item.
struct ListCap {
  const char* name;
  std::size_t cap;
  // Sets one list to n items and leaves the others empty, so a failure points to the list under
  // test.
  std::function<void(Block&, std::size_t)> fill;
};

TEST(BlockCodec, ListCapsAtMaxAndOneMore) {
  const ListCap caps[] = {
      {"transactions", kMaxBlockTransactions,
       [](Block& b, std::size_t n) { b.transactions.assign(n, Transaction{}); }},
      {"votes", kMaxBlockVotes, [](Block& b, std::size_t n) { b.votes.assign(n, vote_of(1)); }},
      {"extensions", kMaxBlockExtensions,
       [](Block& b, std::size_t n) {
         b.extensions.assign(n, BlockExtension{1, {2}});
       }},
      {"attestations", kMaxBlockAttestationItems,
       [](Block& b, std::size_t n) { b.attestations.assign(n, attestation_of(1)); }},
      {"evidence", kMaxBlockEvidenceItems,
       [](Block& b, std::size_t n) { b.evidence.assign(n, evidence_of(1)); }},
  };
  // Literal numbers make a changed constant show; the loop below would simply follow the new cap.
  EXPECT_EQ(kMaxBlockTransactions, 62'500u);
  EXPECT_EQ(kMaxBlockVotes, 5u);
  EXPECT_EQ(kMaxBlockExtensions, 8u);
  EXPECT_EQ(kMaxBlockAttestationItems, 64u);
  EXPECT_EQ(kMaxBlockEvidenceItems, 4u);
  for (const auto& c : caps) {
    Block at;
    // These blocks keep a zero Merkle root, which Block::decode does not compare with the lists.
    c.fill(at, c.cap);
    auto ok = codec::decode_all(codec::to_bytes(at), Block::decode);
    ASSERT_TRUE(ok.has_value()) << c.name << ": " << ok.error().text();
    EXPECT_EQ(*ok, at) << c.name;

    Block over;
    c.fill(over, c.cap + 1);
    // Encoding applies no cap, which lets the test build a list one item too long. The error
    // carries the count read and the cap, 6 and 5 for votes.
    Bytes enc = codec::to_bytes(over);
    EXPECT_EQ(codec::decode_all(enc, Block::decode).error(), CodecError::too_long(c.cap + 1, c.cap))
        << c.name;
  }
}

TEST(BlockCodec, CountOverCapFailsBeforeItsItems) {
  // Header and proof of an empty block, then a transaction count of 62,501
  // and nothing else: the count alone is refused.
  Bytes enc;
  Block{}.header.encode(enc);
  PowProof::native().encode(enc);
  codec::write_u32(enc, kMaxBlockTransactions + 1);
  EXPECT_EQ(codec::decode_all(enc, Block::decode).error(),
            CodecError::too_long(kMaxBlockTransactions + 1, kMaxBlockTransactions));
  // Replaces the count with the largest u32, which must also be refused on the number alone.
  enc.erase(enc.end() - 4, enc.end());
  codec::write_u32(enc, 0xffffffff);
  EXPECT_EQ(codec::decode_all(enc, Block::decode).error(),
            CodecError::too_long(0xffffffff, kMaxBlockTransactions));
}

TEST(BlockCodec, ExtensionDataCap) {
  Block b;
  b.extensions = {{1, Bytes(kMaxBlockExtensionData, 0xee)}};
  auto ok = codec::decode_all(codec::to_bytes(b), Block::decode);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->extensions[0].data.size(), 65'536u);
  b.extensions[0].data.push_back(0);
  EXPECT_EQ(codec::decode_all(codec::to_bytes(b), Block::decode).error(),
            CodecError::too_long(65'537, 65'536));
}

TEST(BlockSize, LeavesOutOnlyTheProof) {
  for (std::size_t txs : {1u, 4u}) {
    for (bool ext : {false, true}) {
      const Block b = block_with(txs, ext);
      // The native proof encodes to one byte, hence the difference of 1.
      EXPECT_EQ(b.size_without_proof(), codec::to_bytes(b).size() - 1) << txs << ext;
    }
  }
  // 217 header bytes and five 4-byte counts make 237.
  EXPECT_EQ(Block{}.size_without_proof(), kHeaderBytes + 20);
}

// Covers 5 to 17 leaves, so the trailing run starts at odd and even positions, and the last leaf
// is sometimes paired and sometimes not.
TEST(BlockTail, ChecksAgainstTheHeaderForManyShapes) {
  for (std::size_t txs = 1; txs <= 12; ++txs) {
    for (bool ext : {false, true}) {
      const Block b = block_with(txs, ext);
      const BlockTail t = b.tail();
      EXPECT_EQ(t.leaf_count, txs + (ext ? 5 : 4));
      EXPECT_EQ(t.extension_root.has_value(), ext);
      EXPECT_TRUE(t.check(b.header, b.votes)) << txs << ext;

      auto back = codec::decode_all(codec::to_bytes(t), BlockTail::decode);
      ASSERT_TRUE(back.has_value());
      EXPECT_EQ(*back, t);
      EXPECT_TRUE(back->check(b.header, b.votes));

      // Other votes, another leaf count or a changed commitment fail.
      EXPECT_FALSE(t.check(b.header, std::vector<Vote>{vote_of(1)}));
      BlockTail other = t;
      // With one transaction and no extensions, 5 leaves become 6. The single branch hash is still
      // used up, but one level higher, so the mismatch shows only in the root.
      other.leaf_count += 1;
      EXPECT_FALSE(other.check(b.header, b.votes)) << txs << ext;
      other = t;
      other.evidence_hash[0] ^= 1;
      EXPECT_FALSE(other.check(b.header, b.votes));
      other = t;
      other.stake_changes.staked.push_back(OutPoint{});
      EXPECT_FALSE(other.check(b.header, b.votes));
      other = t;
      // check requires the branch to be used up, so an extra hash fails although the computed root
      // is unchanged.
      other.branch.push_back(Hash32{});
      EXPECT_FALSE(other.check(b.header, b.votes));
      if (!t.branch.empty()) {
        other = t;
        other.branch.pop_back();
        EXPECT_FALSE(other.check(b.header, b.votes));
        other = t;
        other.branch[0][5] ^= 0x80;
        EXPECT_FALSE(other.check(b.header, b.votes));
      }
    }
  }
}

TEST(BlockTail, OneTransactionWithoutExtensions) {
  const Block b = block_with(1, false);
  const BlockTail t = b.tail();
  EXPECT_EQ(t.leaf_count, 5u);
  ASSERT_EQ(t.branch.size(), 1u);
  // The run starts at leaf 1, so its one left neighbour is the coinbase's leaf hash.
  EXPECT_EQ(t.branch[0], leaf(tx::wtxid(b.transactions[0])));
  // No leaf count at or below the trailing run can hold it.
  for (uint32_t n : {0u, 3u, 4u}) {
    // The run is 4 leaves long here: a count of 4 leaves no room for a transaction, and 0 or 3
    // would wrap when the run length is subtracted.
    BlockTail small = t;
    small.leaf_count = n;
    EXPECT_FALSE(small.check(b.header, b.votes)) << n;
  }
}

TEST(BlockTail, DecodeRefusals) {
  BlockTail t = block_with(3, false).tail();
  t.branch.assign(kMaxTailBranch + 1, Hash32{});
  // check has its own limit on the branch, since a tail built in memory has not passed through
  // decode.
  EXPECT_FALSE(t.check(Block{}.header, {}));
  EXPECT_EQ(codec::decode_all(codec::to_bytes(t), BlockTail::decode).error(), CodecError::too_long(33, 32));
  t.branch.assign(kMaxTailBranch, Hash32{});
  // Decoding does not ask whether 32 hashes fit a tree of 7 leaves; that is left to check.
  EXPECT_TRUE(codec::decode_all(codec::to_bytes(t), BlockTail::decode).has_value());

  // The flag byte follows the three stake-change lists.
  Bytes enc = codec::to_bytes(block_with(1, false).tail());
  // A lone coinbase changes no stakes, so the lists are three zero counts of 4 bytes and the flag
  // sits at offset 12.
  const std::size_t flag_at = 12;
  ASSERT_EQ(enc[flag_at], 0);
  enc[flag_at] = 2;
  EXPECT_EQ(codec::decode_all(enc, BlockTail::decode).error(), CodecError::invalid("flag"));
  EXPECT_EQ(codec::decode_all(enc, BlockTail::decode).error().text(), "invalid value: flag");

  StakeChanges c;
  c.staked.assign(kMaxStakeChangeEntries, OutPoint{});
  Bytes sc;
  c.encode(sc);
  EXPECT_TRUE(codec::decode_all(sc, StakeChanges::decode).has_value());
  // The cap applies to each list by itself, so each is overfilled in turn while the others stay
  // empty.
  for (int list = 0; list < 3; ++list) {
    StakeChanges over;
    if (list == 0) over.unstaked.assign(kMaxStakeChangeEntries + 1, OutPoint{});
    if (list == 1) over.staked.assign(kMaxStakeChangeEntries + 1, OutPoint{});
    if (list == 2) over.registry_txids.assign(kMaxStakeChangeEntries + 1, Txid{});
    Bytes ob;
    over.encode(ob);
    EXPECT_EQ(codec::decode_all(ob, StakeChanges::decode).error(), CodecError::too_long(27'001, 27'000))
        << list;
  }
}

TEST(TxBranch, LeadsEveryTransactionToTheRoot) {
  for (std::size_t txs = 1; txs <= 13; ++txs) {
    // Adding the extension on even transaction counts keeps the leaf count odd, from 5 to 17, so
    // the last leaf moves up unpaired in each of these trees.
    const Block b = block_with(txs, txs % 2 == 0);
    for (std::size_t i = 0; i < txs; ++i) {
      const auto br = b.tx_branch(i);
      ASSERT_TRUE(br.has_value());
      const Hash32 w = tx::wtxid(b.transactions[i]);
      EXPECT_EQ(block::root_from_branch(w, i, br->leaf_count, br->branch), b.header.merkle_root)
          << txs << " " << i;
      // The wrong position, count or item gives another root or none.
      EXPECT_NE(block::root_from_branch(w, i ^ 1, br->leaf_count, br->branch), b.header.merkle_root);
      EXPECT_NE(block::root_from_branch(filled(0), i, br->leaf_count, br->branch), b.header.merkle_root);
      std::vector<Hash32> longer = br->branch;
      longer.push_back(Hash32{});
      EXPECT_FALSE(block::root_from_branch(w, i, br->leaf_count, longer));
      if (!br->branch.empty()) {
        std::vector<Hash32> shorter(br->branch.begin(), br->branch.end() - 1);
        EXPECT_FALSE(block::root_from_branch(w, i, br->leaf_count, shorter));
      }
    }
    // Index txs is the stake-change leaf: it is in the tree, but tx_branch serves transactions
    // only.
    EXPECT_FALSE(b.tx_branch(txs));
  }
}

TEST(TxBranch, OddLastLeafSkipsALevel) {
  // 5 leaves: leaf 4 has no sibling on the first two levels.
  std::vector<Hash32> x;
  for (uint8_t i = 0; i < 5; ++i) x.push_back(filled(i + 1));
  const Hash32 root = merkle::root(x);
  const Hash32 left = node(node(leaf(x[0]), leaf(x[1])), node(leaf(x[2]), leaf(x[3])));
  // Widths go 5, 3, 2. Leaf 4 moves up twice unpaired and then joins the hash of the first four
  // leaves, so one branch hash is enough.
  EXPECT_EQ(block::root_from_branch(x[4], 4, 5, std::vector<Hash32>{left}), root);
  EXPECT_EQ(block::root_from_branch(x[0], 0, 1, {}), leaf(x[0]));
  struct Refusal {
    const char* name;
    uint64_t index;
    uint32_t count;
    std::vector<Hash32> branch;
  };
  // Index 0 of 5 needs three hashes, which is why one is too few in the last case. With a count of
  // zero no index is valid.
  const Refusal table[] = {
      {"index at the count", 5, 5, {left}},
      {"index past the count", 9, 5, {left}},
      {"no leaves", 0, 0, {}},
      {"a branch hash too many", 4, 5, {left, left}},
      {"a branch hash short", 0, 5, {leaf(x[1])}},
  };
  // The modulus only keeps the lookup in x within its 5 items; the refusal comes from the index,
  // count and branch.
  for (const auto& r : table)
    EXPECT_FALSE(block::root_from_branch(x[r.index % 5], r.index, r.count, r.branch)) << r.name;

  Block b = block_with(1, false);  // 5 leaves with the coinbase first
  b.transactions.push_back(spend(1, {OutputKind{}}));
  b.transactions.push_back(spend(3, {OutputKind{}}));  // 7 leaves: the last trailing leaf is odd
  // The transactions were added after block_with stored its root. With 3 of them, tail() takes the
  // hash at position 2 of the leaf level and position 0 of the next, and the odd last leaf moves
  // up inside the run.
  b.header.merkle_root = block::merkle_root(b);
  EXPECT_TRUE(b.tail().check(b.header, b.votes));
}

}  // namespace
}  // namespace tallwick::consensus
