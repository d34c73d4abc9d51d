/*
 * Exercises the Monero merge-mining code from its smallest piece up: varints, the miner
 * transaction's layout, tx_extra fields, slot and tree arithmetic, then the whole proof check and
 * its encoding. The byte strings come from the builders in monero_testing.h, and tree results are
 * compared with the reference tree there, which is built level by level from all the leaves. Real
 * regtest blocks tie the hashes to what a daemon reports. valid_proof joins the pieces into a
 * proof that passes, and the later tests change one thing at a time in it. Refusals are matched by
 * their exact text, so a reworded reason in the checked code fails here.
 */
#include "components/consensus/model/monero.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "components/common/hash.h"
#include "components/consensus/model/monero_testing.h"
#include "platform/keccak/keccak.h"

namespace tallwick::consensus {
namespace {

namespace codec = common::codec;
using codec::CodecError;
using namespace testing;

// Leaves and roots made this way differ whenever their bytes differ, so a swapped or misplaced
// hash shows up in a comparison.
Hash32 filled(uint8_t b) {
  Hash32 h;
  h.fill(b);
  return h;
}

// Takes well-formed hex only: the decoded result is unwrapped with no check of its own.
Bytes hexb(const std::string& s) { return hex::decode(s).value(); }

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) append(out, p);
  return out;
}

// Each accepted form is tested both ways: the bytes must read as the value, and the value must
// write back as the same bytes. That second half holds because a value has just one minimal form.
TEST(MoneroVarint, MinimalFormsUpTo64Bits) {
  struct Case {
    const char* input;
    uint64_t value;
    const char* error;
  };
  // Seven bits to a byte, lowest first: 8001 is 0 + (1 << 7) = 128. Nine bytes carry 63 bits, so a
  // tenth can add only bit 63: 01 fits, 02 would be bit 64, and 81 asks for an eleventh byte. A
  // last byte of 00 after a continued one adds nothing, which makes 8000 a longer spelling of 0.
  const Case cases[] = {
      {"00", 0, nullptr},
      {"7f", 127, nullptr},
      {"8001", 128, nullptr},
      {"ff7f", 16383, nullptr},
      {"808001", 16384, nullptr},
      {"ffffffffffffffff7f", 0x7fffffffffffffff, nullptr},
      {"ffffffffffffffffff01", ~uint64_t(0), nullptr},
      {"80808080808080808001", uint64_t(1) << 63, nullptr},
      {"8000", 0, "a non-minimal varint"},
      {"ff8000", 0, "a non-minimal varint"},
      {"ffffffffffffffffff00", 0, "a non-minimal varint"},
      {"ffffffffffffffffff02", 0, "a varint over 64 bits"},
      {"ffffffffffffffffff81", 0, "a varint over 64 bits"},
      {"", 0, "truncated"},
      {"80", 0, "truncated"},
      {"ffffffffffffffffff", 0, "truncated"},
  };
  for (const auto& c : cases) {
    Bytes in = hexb(c.input);
    std::size_t cursor = 0;
    auto got = monero_mm::read_varint(in, cursor);
    if (c.error) {
      ASSERT_FALSE(got.has_value()) << c.input;
      EXPECT_STREQ(got.error(), c.error) << c.input;
    } else {
      ASSERT_TRUE(got.has_value()) << c.input;
      EXPECT_EQ(*got, c.value) << c.input;
      // The cursor has to land just past the varint, since callers go on reading from it.
      EXPECT_EQ(cursor, in.size()) << c.input;
      EXPECT_EQ(varint(c.value), in) << c.input;
    }
  }
}

// Pins the offsets the parser reports. Later steps slice tx_extra and hash the transaction by
// them, so an offset wrong by one would spoil both.
TEST(MinerTx, FindsThePrefixAndTxExtra) {
  Bytes extra = cat({pubkey_field(), tag_field(filled(9), pack_tag(1, 0, 1))});
  Bytes tx = miner_tx_with_extra(extra);
  auto got = monero_mm::parse_miner_tx(tx);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->size, tx.size());
  // The last byte is the RingCT type, which lies outside the prefix. As tx_extra is the prefix's
  // last part, both end at the same offset.
  EXPECT_EQ(got->prefix_end, tx.size() - 1);
  EXPECT_EQ(got->extra_end, got->prefix_end);
  EXPECT_EQ(got->extra_end - got->extra_begin, extra.size());
  EXPECT_TRUE(
      std::equal(extra.begin(), extra.end(), tx.begin() + static_cast<std::ptrdiff_t>(got->extra_begin)));
  // Reads no further than the transaction.
  Bytes longer = tx;
  // In a block, more bytes follow the miner transaction, so a byte after it must leave the
  // reported size alone instead of causing an error.
  longer.push_back(1);
  EXPECT_EQ(monero_mm::parse_miner_tx(longer)->size, tx.size());
  // Cuts the transaction at each length from 0 to one byte short, so a read past the end in any
  // one field would show as a wrong result here.
  for (std::size_t n = 0; n < tx.size(); ++n)
    EXPECT_STREQ(monero_mm::parse_miner_tx(ByteView(tx).first(n)).error(), "truncated") << n;
}

// The edits use fixed offsets into miner_tx_with_extra at height 10: version at 0, unlock time at
// 1, input count at 2, input type at 3, height at 4, output count at 5, the amount as a seven-byte
// varint at 6 to 12, then the output type at 13. Another height or amount of a different varint
// length would move the output type and break the edits.
TEST(MinerTx, Refusals) {
  auto tx_with = [](const std::function<void(Bytes&)>& edit) {
    Bytes tx = miner_tx_with_extra(pubkey_field());
    edit(tx);
    return tx;
  };
  struct Case {
    const char* name;
    Bytes tx;
    const char* reason;
  };
  const Case cases[] = {
      // Monero's main-net genesis miner transaction, a version-1 one.
      {"version 1",
       hexb("013c01ff0001ffffffffffff03029b2e4c0281c0b02e7c53291a94d1d0cbff8883f8024f5142ee494ffbbd0880712101"
            "7767aafcde9be00dcfd098715ebcf7f410daebc582fda69d24a28e9d0bc890d1"),
       "a miner transaction version other than 2"},
      {"version 3", tx_with([](Bytes& t) { t[0] = 3; }), "a miner transaction version other than 2"},
      {"two inputs", tx_with([](Bytes& t) { t[2] = 2; }), "a miner transaction without exactly one input"},
      {"no input", tx_with([](Bytes& t) { t[2] = 0; }), "a miner transaction without exactly one input"},
      {"input to a key", tx_with([](Bytes& t) { t[3] = 0x02; }),
       "a miner transaction's input isn't a generating input"},
      {"output type 4", tx_with([](Bytes& t) { t[13] = 4; }), "an output type not in the format table"},
      {"RingCT type 1", tx_with([](Bytes& t) { t.back() = 1; }),
       "a miner transaction with a RingCT type other than 0"},
      {"non-minimal unlock time", tx_with([](Bytes& t) {
         // The unlock time is 10 + 60 = 70, one byte 0x46. Setting its top bit gives 0xc6, and the
         // inserted 00 ends it, so the value is still 70 but takes two bytes.
         t[1] = 0x80 | t[1];
         t.insert(t.begin() + 2, 0x00);
       }),
       "a non-minimal varint"},
  };
  for (const auto& c : cases) {
    auto got = monero_mm::parse_miner_tx(c.tx);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_STREQ(got.error(), c.reason) << c.name;
  }
  // An output of type 2 carries a key only.
  Bytes t2 = miner_tx_with_extra(pubkey_field());
  // The key fills offsets 14 to 45, so the byte erased at 14 + 32 = 46 is the one that an output
  // of type 3 has after its key.
  t2[13] = 2;
  t2.erase(t2.begin() + 14 + 32);
  EXPECT_TRUE(monero_mm::parse_miner_tx(t2).has_value());
}

// Each case is a whole tx_extra, and the parser has to walk all its fields: a fault after a good
// tag still refuses the whole, as does a second tag.
TEST(TxExtra, MergeMiningTagAndFieldTable) {
  const Hash32 root = filled(0xab);
  struct Case {
    const char* name;
    Bytes extra;
    const char* error;
    uint32_t count = 0, nonce = 0;
  };
  // The leading 0x00 counts towards the padding's length. With 254 zeros after it the padding is
  // 255 bytes and passes; with 255 it is 256 and is refused.
  Bytes pad254 = {0x00};
  pad254.insert(pad254.end(), 254, 0);
  Bytes pad255 = {0x00};
  pad255.insert(pad255.end(), 255, 0);
  auto nonce_field = [](std::size_t n) {
    Bytes f = {0x02};
    append(f, varint(n));
    f.insert(f.end(), n, 0x33);
    return f;
  };
  // Count 2 followed by two 32-byte keys. The short variant holds 63 bytes for the same count, so
  // the last key runs past the end.
  Bytes keys = {0x04, 0x02};
  keys.insert(keys.end(), 64, 0x21);
  Bytes keys_short = {0x04, 0x02};
  keys_short.insert(keys_short.end(), 63, 0x21);
  Bytes de = {0xde, 0x03, 1, 2, 3};
  Bytes tag = tag_field(root, pack_tag(1, 0, 1));
  Bytes pubkey = pubkey_field();
  // pack_tag(2, 5, 1) is 0 | 1 << 3 | 5 << 4 = 88: bit width less one, chain count less one, then
  // the nonce. Five chains store 4, which needs three bits, so four bits are refused. The tag
  // declared one byte too long gets a spare 0x00 after it, so that the size mismatch is reported
  // and not a truncation. The huge key count is 2^60 - 1, whose product with 32 doesn't fit 64
  // bits and must still end as truncated.
  const Case cases[] = {
      {"tag alone, one chain", tag, nullptr, 1, 0},
      {"one chain with two bits", tag_field(root, pack_tag(1, 0, 2)),
       "a merge-mining tag's tree size isn't minimally encoded"},
      {"two chains", tag_field(root, pack_tag(2, 5, 1)), nullptr, 2, 5},
      {"three chains", tag_field(root, pack_tag(3, 0xdeadbeef, 2)), nullptr, 3, 0xdeadbeef},
      {"five chains", tag_field(root, pack_tag(5, 7, 3)), nullptr, 5, 7},
      {"256 chains", tag_field(root, pack_tag(256, 1, 8)), nullptr, 256, 1},
      {"two chains with two bits", tag_field(root, pack_tag(2, 5, 2)),
       "a merge-mining tag's tree size isn't minimally encoded"},
      {"five chains with four bits", tag_field(root, pack_tag(5, 7, 4)),
       "a merge-mining tag's tree size isn't minimally encoded"},
      {"tag size one more", cat({tag_field(root, pack_tag(1, 0, 1), 1), {0x00}}),
       "a merge-mining tag's size doesn't match its contents"},
      {"tag size one less", tag_field(root, pack_tag(1, 0, 1), -1), "truncated"},
      {"tag past the end", Bytes(tag.begin(), tag.end() - 1), "truncated"},
      {"non-minimal tag size", cat({{0x03, 0x80 | 33, 0x00}, varint(0), Bytes(root.begin(), root.end())}),
       "a non-minimal varint"},
      {"with other fields", cat({pubkey_field(), nonce_field(8), tag, keys, de}), nullptr, 1, 0},
      {"padding of 254", cat({tag, pad254}), nullptr, 1, 0},
      {"padding of 255", cat({tag, pad255}), "tx_extra padding that isn't zeros to the end"},
      {"non-zero padding", cat({tag, {0x00, 0x00, 0x01}}), "tx_extra padding that isn't zeros to the end"},
      {"padding ends the fields", cat({{0x00}, tag}), "tx_extra padding that isn't zeros to the end"},
      {"nonce of 255", cat({nonce_field(255), tag}), nullptr, 1, 0},
      {"nonce of 256", cat({nonce_field(256), tag}), "a tx_extra nonce over 255 bytes"},
      {"two tags", cat({tag, tag}), "two merge-mining tags"},
      {"field 0x05", cat({tag, {0x05, 0x00}}), "a tx_extra field not in the format table"},
      {"short public key", Bytes(pubkey.begin(), pubkey.end() - 1), "truncated"},
      {"short additional keys", cat({tag, keys_short}), "truncated"},
      {"huge key count", cat({tag, {0x04}, varint(~uint64_t(0) / 16)}), "truncated"},
      {"empty", {}, "no merge-mining tag"},
      {"no tag", cat({pubkey_field(), nonce_field(3)}), "no merge-mining tag"},
  };
  for (const auto& c : cases) {
    auto got = monero_mm::parse_tx_extra(c.extra);
    if (c.error) {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_STREQ(got.error(), c.error) << c.name;
    } else {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error();
      EXPECT_EQ(got->root, root) << c.name;
      EXPECT_EQ(got->chain_count, c.count) << c.name;
      EXPECT_EQ(got->nonce, c.nonce) << c.name;
    }
  }
  // The nonce is the packed value's bits above the count, modulo 2^32.
  uint64_t wide = pack_tag(1, 0, 1) | uint64_t(0xabcdef0123) << 4;
  // With one count bit the nonce starts at bit 3 + 1 = 4, hence the shift above. The 40-bit value
  // 0xabcdef0123 loses its top byte 0xab and leaves 0xcdef0123.
  EXPECT_EQ(monero_mm::parse_tx_extra(tag_field(root, wide))->nonce, 0xcdef0123u);
}

TEST(AuxSlot, HashOfTagNonceAndMarkerModuloCount) {
  // Values computed independently with Python's hashlib (testdata/test_values.py).
  const Hash32 tag = filled(0x11);
  EXPECT_EQ(monero_mm::aux_slot(tag, 7, 5), 3u);
  EXPECT_EQ(monero_mm::aux_slot(tag, 0, 2), 1u);
  EXPECT_EQ(monero_mm::aux_slot(tag, 123456, 7), 4u);
  // One chain leaves slot 0 as the only choice, whatever the hash.
  EXPECT_EQ(monero_mm::aux_slot(tag, 7, 1), 0u);
  // A count of 0 yields slot 0 and must not reach a division by zero.
  EXPECT_EQ(monero_mm::aux_slot(tag, 7, 0), 0u);
}

// For each tree size, every leaf's branch must lead to the one reference root. The sizes cover
// powers of two and their neighbours, because the first level's shape changes there. With 5
// leaves, three stand alone and two are paired: leaf 0 has a branch of 2 hashes and leaf 4 one of
// 3, so the right length depends on the index as well as the count.
TEST(TreeRoot, AgreesWithTheTreeBuiltWhole) {
  for (std::size_t n : {1, 2, 3, 4, 5, 6, 7, 8, 9, 12, 16, 17, 31, 33}) {
    std::vector<Hash32> leaves;
    for (std::size_t i = 0; i < n; ++i) leaves.push_back(filled(static_cast<uint8_t>(i + 1)));
    Hash32 root = reference_root(leaves);
    for (std::size_t i = 0; i < n; ++i) {
      auto branch = reference_branch(leaves, i);
      auto got = monero_mm::tree_root(leaves[i], branch, i, n);
      ASSERT_TRUE(got.has_value()) << n << " " << i;
      EXPECT_EQ(*got, root) << n << " " << i;
      auto longer = branch;
      longer.push_back(filled(0));
      // A branch of the wrong length must give no root at all, not a root of some other tree. An
      // empty branch can't be shortened, which is why that half is skipped for a single leaf.
      EXPECT_FALSE(monero_mm::tree_root(leaves[i], longer, i, n).has_value()) << n << " " << i;
      if (!branch.empty()) {
        branch.pop_back();
        EXPECT_FALSE(monero_mm::tree_root(leaves[i], branch, i, n).has_value()) << n << " " << i;
      }
    }
    // Valid indexes run from 0 to n - 1, so n itself is refused.
    EXPECT_FALSE(monero_mm::tree_root(leaves[0], reference_branch(leaves, 0), n, n).has_value());
  }
  // Three leaves: the first stands alone, the other two are paired.
  Hash32 a = filled(1), b = filled(2), c = filled(3);
  EXPECT_EQ(reference_root({a, b, c}), keccak_of(a, keccak_of(b, c)));
  // Leaf 1 of 3 is first hashed with its pair partner c, then the result goes to the right of a,
  // which stands alone. The branch therefore runs from the leaf upwards.
  EXPECT_EQ(*monero_mm::tree_root(b, {c, a}, 1, 3), keccak_of(a, keccak_of(b, c)));
  // The index decides which side the sibling is on: both calls give the hash of a then b, though
  // each starts from a different leaf.
  EXPECT_EQ(*monero_mm::tree_root(a, {b}, 0, 2), keccak_of(a, b));
  EXPECT_EQ(*monero_mm::tree_root(b, {a}, 1, 2), keccak_of(a, b));
  EXPECT_FALSE(monero_mm::tree_root(a, {}, 0, 0).has_value());
  EXPECT_FALSE(monero_mm::tree_root(a, {}, 0, (uint64_t(1) << 32) + 1).has_value());
}

// The miner transaction is the first leaf, so no index is passed and the count alone fixes the
// branch length.
TEST(TxTreeRoot, BranchLengthFollowsTheCount) {
  struct Case {
    uint64_t count;
    std::size_t depth;
  };
  // The length is the base-2 logarithm of the count, rounded down. For 7 transactions the first
  // leaf stands alone, leaving a level of 4 and so 2 hashes; for 8 all leaves are paired at once,
  // which adds one and gives 3.
  const Case cases[] = {{1, 0}, {2, 1}, {3, 1}, {4, 2}, {5, 2}, {7, 2}, {8, 3}, {9, 3}, {1'048'576, 20}};
  const Hash32 leaf = filled(0xcc);
  for (const auto& c : cases) {
    std::vector<Hash32> branch(c.depth, filled(0x10));
    EXPECT_TRUE(monero_mm::tx_tree_root(leaf, branch, c.count).has_value()) << c.count;
    // One too many and one too few, except that a depth of 0 has nothing shorter and tries 2
    // instead.
    for (std::size_t wrong : {c.depth + 1, c.depth == 0 ? c.depth + 2 : c.depth - 1}) {
      std::vector<Hash32> bad(wrong, filled(0x10));
      auto got = monero_mm::tx_tree_root(leaf, bad, c.count);
      ASSERT_FALSE(got.has_value()) << c.count << " " << wrong;
      EXPECT_STREQ(got.error(), "a transaction branch the wrong length for the count");
    }
  }
  EXPECT_EQ(*monero_mm::tx_tree_root(leaf, {}, 1), leaf);
  // The greatest count accepted is 2^20 = 1,048,576, tested above with its 20 hashes; 0 and one
  // more than that are out of range.
  for (uint64_t count : {uint64_t{0}, uint64_t{1'048'577}, ~uint64_t(0)})
    EXPECT_STREQ(monero_mm::tx_tree_root(leaf, {}, count).error(), "a transaction count out of range");
}

// An unreadable file gives the parser no input, and it throws, so the test stops there and doesn't
// pass over an empty list of blocks.
nlohmann::json regtest() {
  std::ifstream f(std::string(TW_TESTDATA) + "/monero_regtest.json");
  return nlohmann::json::parse(f);
}

// Takes each blob apart as header, miner transaction and transaction count, then rebuilds the two
// hashes the daemon reported. Unlike the built samples, these expected values don't come from the
// code under test or its builders.
TEST(MoneroBlocks, HashesAndBlobsOfRealBlocks) {
  auto data = regtest();
  for (const auto& b : data["blocks"]) {
    Bytes blob = hexb(b["blob"]);
    // 0 means that the header didn't parse, hence the check before the blob is sliced by it.
    std::size_t header = monero_header_size(blob);
    ASSERT_GT(header, 0u);
    ByteView rest = ByteView(blob).subspan(header);
    auto layout = monero_mm::parse_miner_tx(rest);
    ASSERT_TRUE(layout.has_value()) << layout.error();
    // The daemon's blocks carry no merge-mining tag.
    ByteView extra = rest.subspan(layout->extra_begin, layout->extra_end - layout->extra_begin);
    EXPECT_STREQ(monero_mm::parse_tx_extra(extra).error(), "no merge-mining tag");
    Hash32 mh = monero_mm::miner_tx_hash(rest.first(layout->size), layout->prefix_end);
    EXPECT_EQ(hex::encode(mh), b["miner_tx_hash"].get<std::string>());
    // No other transactions follow.
    ASSERT_EQ(rest.size(), layout->size + 1);
    EXPECT_EQ(rest[layout->size], 0);
    // With a single transaction the branch is empty and the root is the miner transaction's own
    // hash. The block id then hashes this blob with its length in front.
    Bytes hashing = monero_mm::pow_blob(ByteView(blob).first(header), *monero_mm::tx_tree_root(mh, {}, 1), 1);
    EXPECT_EQ(hex::encode(monero_block_id(hashing)), b["hash"].get<std::string>());
  }
  // A template isn't a mined block and is compared one step earlier, by the hashing blob itself
  // and not by a block id.
  Bytes tpl = hexb(data["template"]["blocktemplate_blob"]);
  std::size_t header = monero_header_size(tpl);
  ByteView rest = ByteView(tpl).subspan(header);
  auto layout = monero_mm::parse_miner_tx(rest);
  ASSERT_TRUE(layout.has_value());
  Hash32 mh = monero_mm::miner_tx_hash(rest.first(layout->size), layout->prefix_end);
  EXPECT_EQ(
      hex::encode(monero_mm::pow_blob(ByteView(tpl).first(header), *monero_mm::tx_tree_root(mh, {}, 1), 1)),
      data["template"]["blockhashing_blob"].get<std::string>());
}

// A proof of `header_hash` in a tree of `chains` chains and a Monero block of
// `tx_count` transactions.
MoneroProof valid_proof(const Hash32& header_hash, const Hash32& chain_tag, uint32_t chains, uint32_t nonce,
                        uint64_t tx_count) {
  // Built from the inside out: the aux root goes into tx_extra, which fixes the miner
  // transaction's bytes, and their hash is leaf 0 of the transaction tree. Both counts must be at
  // least 1, because the reference tree and txs[0] need a first leaf.
  MoneroProof p;
  uint32_t slot = monero_mm::aux_slot(chain_tag, nonce, chains);
  std::vector<Hash32> aux(chains);
  for (uint32_t i = 0; i < chains; ++i)
    aux[i] = i == slot ? header_hash : filled(static_cast<uint8_t>(0x60 + i));
  Bytes extra =
      cat({pubkey_field(), tag_field(reference_root(aux), pack_tag(chains, nonce, minimal_bits(chains)))});
  p.monero_header =
      hexb("1010dcefa2d9067d0cdc8e626d3583166bf37639181f0b0a6b797213bba4a822b72e1cd477dae900000000");
  p.miner_tx = miner_tx_with_extra(extra);
  p.tx_count = tx_count;
  std::vector<Hash32> txs(tx_count, filled(0x99));
  // The prefix ends one byte before the end, as the builder closes the transaction with a single
  // RingCT byte. The other leaves are arbitrary, since the proof carries only hashes of them.
  txs[0] = monero_mm::miner_tx_hash(p.miner_tx, p.miner_tx.size() - 1);
  p.tx_branch = reference_branch(txs, 0);
  p.aux_slot = slot;
  p.aux_count = chains;
  p.aux_branch = reference_branch(aux, slot);
  return p;
}

const Hash32 kHeader = filled(0x5a);
// valid_proof takes the slot from this tag, so a proof must be checked with the same tag it was
// built with.
const Hash32 kChainTag = common::hash::tagged_hash("TLWK/monero-chain/v1", hexb("544c5700"));

// Runs all twenty pairs of chain and transaction counts, including sizes that aren't powers of
// two. The expected blob is put together here from the header, the reference root and the count as
// a varint.
TEST(MoneroCheck, YieldsTheHashingBlob) {
  for (uint32_t chains : {1u, 2u, 3u, 5u, 8u}) {
    for (uint64_t txs : {uint64_t{1}, uint64_t{2}, uint64_t{3}, uint64_t{6}}) {
      MoneroProof p = valid_proof(kHeader, kChainTag, chains, 17, txs);
      auto got = monero_mm::check(p, kHeader, kChainTag);
      ASSERT_TRUE(got.has_value()) << chains << " " << txs << ": " << got.error().text();
      std::vector<Hash32> all(txs, filled(0x99));
      all[0] = monero_mm::miner_tx_hash(p.miner_tx, p.miner_tx.size() - 1);
      Bytes want = p.monero_header;
      Hash32 root = reference_root(all);
      want.insert(want.end(), root.begin(), root.end());
      append(want, varint(txs));
      EXPECT_EQ(*got, want);
    }
  }
  // One chain: slot 0, no aux branch, and the tag's root is the header hash.
  MoneroProof p = valid_proof(kHeader, kChainTag, 1, 99, 1);
  EXPECT_EQ(p.aux_slot, 0u);
  EXPECT_TRUE(p.aux_branch.empty());
  auto layout = monero_mm::parse_miner_tx(p.miner_tx);
  ByteView extra = ByteView(p.miner_tx).subspan(layout->extra_begin, layout->extra_end - layout->extra_begin);
  EXPECT_EQ(monero_mm::parse_tx_extra(extra)->root, kHeader);
}

// Every case starts from a fresh valid proof of three chains and three transactions, so no edit
// carries over to the next. Some edits break several rules at once, and the expected reason shows
// which check has to come first.
TEST(MoneroCheck, RefusalsInOrder) {
  auto base = [] { return valid_proof(kHeader, kChainTag, 3, 17, 3); };
  struct Case {
    const char* name;
    std::function<MoneroProof()> make;
    const char* reason;
  };
  const Case cases[] = {
      {"proof of 101,000 bytes",
       [&] {
         MoneroProof p = base();
         p.monero_header.clear();
         // Full branches take 2,048 bytes and keep the miner transaction below its own cap of
         // 100,000. No single part is too big, so only the total can be the reason.
         p.tx_branch.assign(32, filled(1));
         p.aux_branch.assign(32, filled(1));
         p.miner_tx.resize(101'000 - (p.encoded_size() - p.miner_tx.size()));
         return p;
       },
       "the proof is over 101,000 bytes"},
      {"header over 256",
       [&] {
         MoneroProof p = base();
         p.monero_header.resize(257);
         return p;
       },
       "a part of the proof is over its cap"},
      {"miner tx over 100,000",
       [&] {
         MoneroProof p = base();
         p.miner_tx.resize(100'001);
         return p;
       },
       "a part of the proof is over its cap"},
      {"aux branch over 32",
       [&] {
         MoneroProof p = base();
         p.aux_branch.assign(33, filled(1));
         return p;
       },
       "a part of the proof is over its cap"},
      {"tx branch over 32",
       [&] {
         MoneroProof p = base();
         p.tx_branch.assign(33, filled(1));
         return p;
       },
       "a part of the proof is over its cap"},
      {"bad miner tx",
       [&] {
         MoneroProof p = base();
         p.miner_tx[0] = 1;
         return p;
       },
       "a miner transaction version other than 2"},
      {"bytes after the miner tx",
       [&] {
         MoneroProof p = base();
         p.miner_tx.push_back(0);
         return p;
       },
       "bytes after the miner transaction"},
      {"no tag",
       [&] {
         MoneroProof p = base();
         p.miner_tx = miner_tx_with_extra(pubkey_field());
         return p;
       },
       "no merge-mining tag"},
      {"aux count",
       [&] {
         MoneroProof p = base();
         p.aux_count = 4;
         return p;
       },
       "the aux count isn't the tag's"},
      {"aux slot",
       [&] {
         MoneroProof p = base();
         // Still one of the three slots, so the refusal comes from the slot being the wrong one
         // and not from its range.
         p.aux_slot = (p.aux_slot + 1) % 3;
         return p;
       },
       "the block isn't in TLWK's slot of the aux tree"},
      {"aux branch length",
       [&] {
         MoneroProof p = base();
         p.aux_branch.push_back(filled(1));
         return p;
       },
       "an aux branch the wrong length for its slot"},
      {"aux branch hash",
       [&] {
         MoneroProof p = base();
         p.aux_branch[0][0] ^= 1;
         return p;
       },
       "the tag doesn't commit to this block"},
      {"tx count 0",
       [&] {
         MoneroProof p = base();
         p.tx_count = 0;
         return p;
       },
       "a transaction count out of range"},
      {"tx branch length",
       [&] {
         MoneroProof p = base();
         // Three transactions need a branch of 1 hash and four need 2, so the count alone makes
         // the unchanged branch too short.
         p.tx_count = 4;
         return p;
       },
       "a transaction branch the wrong length for the count"},
  };
  for (const auto& c : cases) {
    auto got = monero_mm::check(c.make(), kHeader, kChainTag);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error(), MoneroProofError::bad(c.reason)) << c.name << ": " << got.error().reason;
    EXPECT_EQ(got.error().text(), std::string("invalid Monero merge-mining proof: ") + c.reason);
  }
  // Another chain's tag or another header is refused.
  EXPECT_FALSE(monero_mm::check(base(), filled(0x5b), kChainTag).has_value());
  EXPECT_FALSE(monero_mm::check(base(), kHeader, filled(0)).has_value());
}

// The caps must hold in decoding too, before check sees a proof. Each part is taken one past its
// limit, and the error has to name both the size found and the limit.
TEST(MoneroProofCodec, RoundTripAndCaps) {
  MoneroProof p = valid_proof(kHeader, kChainTag, 5, 3, 6);
  Bytes enc;
  p.encode(enc);
  EXPECT_EQ(enc.size(), p.encoded_size());
  auto back = codec::decode_all(enc, MoneroProof::decode);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, p);
  auto decode = [](const MoneroProof& q) {
    Bytes e;
    q.encode(e);
    return codec::decode_all(e, MoneroProof::decode);
  };
  MoneroProof q = p;
  q.monero_header.resize(257);
  EXPECT_EQ(decode(q).error(), CodecError::too_long(257, 256));
  q = p;
  q.miner_tx.resize(100'001);
  EXPECT_EQ(decode(q).error(), CodecError::too_long(100'001, 100'000));
  q = p;
  q.tx_branch.assign(33, filled(1));
  EXPECT_EQ(decode(q).error(), CodecError::too_long(33, 32));
  q = p;
  q.aux_branch.assign(33, filled(1));
  EXPECT_EQ(decode(q).error(), CodecError::too_long(33, 32));
  q = p;
  q.tx_branch.assign(32, filled(1));
  q.aux_branch.assign(32, filled(1));
  q.monero_header.resize(256);
  q.miner_tx.resize(0);
  // Emptied first, so that encoded_size counts all the rest. The other parts sit exactly at their
  // caps, which decoding must still accept.
  q.miner_tx.resize(101'000 - q.encoded_size() - 1);
  EXPECT_TRUE(decode(q).has_value());
  // A single byte more is refused on the total alone, reported as 101,001 against 101,000.
  q.miner_tx.push_back(0);
  EXPECT_EQ(decode(q).error(), CodecError::too_long(101'001, 101'000));
  // Reads from a plain Reader, where input that stops at nothing, early on or one byte short must
  // end in the same error.
  for (std::size_t n : {std::size_t{0}, std::size_t{3}, enc.size() - 1}) {
    codec::Reader r(ByteView(enc).first(n));
    EXPECT_EQ(MoneroProof::decode(r).error(), CodecError::unexpected_end()) << n;
  }
}

}  // namespace
}  // namespace tallwick::consensus
