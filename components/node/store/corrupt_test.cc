// Every column family's records, damaged three ways: one byte short, one
// byte long, one byte changed. Each read gives the exact corrupt-data text.
#include <gtest/gtest.h>

#include <functional>

#include "components/consensus/pow/pow_history.h"
#include "components/consensus/stake/genesis.h"
#include "components/node/store/chain.h"
#include "components/node/store/chain_testing.h"
#include "components/node/store/registry.h"

namespace tallwick::node::chain {
namespace {

using namespace testing;
namespace codec = common::codec;

Bytes id_bytes(const BlockId& id) { return Bytes(id.begin(), id.end()); }

// Writes past the chain object, so its index and lists in memory do not learn of the change.
void put(ChainDb& db, uint8_t family, Bytes key, Bytes value) {
  std::vector<BatchOp> ops;
  ops.push_back(BatchOp::put(family, std::move(key), std::move(value)));
  if (!db.write(std::move(ops))) std::abort();
}

// Success becomes the plain text "ok", so the test compares strings whatever type a reader
// returns.
template <class T>
std::string text_of(const ChainResult<T>& r) {
  return r ? std::string("ok") : r.error().text();
}
// A bare codec error goes through BlockError::of first, which gives it the same "chain data is
// corrupt" prefix as the chain's own reads.
template <class T>
std::string text_of(const codec::CodecResult<T>& r) {
  return r ? std::string("ok") : BlockError::of(r.error()).text();
}

// One row for each column family: a sound value, a reader for it, and a single byte to change with
// the text that change must produce.
struct Case {
  const char* family;
  Bytes valid;
  // Writes the value where its reader finds it and reads it back.
  std::function<std::string(const Bytes&)> read;
  // Offset into the valid encoding; the test asserts that it lies inside the value.
  std::size_t flip_at;
  uint8_t flip_to;
  // "ok" for the fixed layouts (totals, stake entries) where every byte value
  // reads as some record.
  std::string flip_text;
};

// Rows must stand in the order of kColumnFamilies, because the test compares them by position.
std::vector<Case> cases() {
  const consensus::Params& p = regtest();
  const consensus::Block g = consensus::genesis::genesis_block(p);
  const BlockId gid = g.id();

  consensus::ServiceNodeEntry node;
  node.sequence = 1;
  node.name = {'a'};
  Bytes node_value;
  node.encode(node_value);

  consensus::StakeEntry stake;
  Bytes stake_value;
  consensus::StakeSet::encode_stake(stake_value, stake);

  std::vector<Case> out;
  out.push_back({"blocks", codec::to_bytes(g),
                 [](const Bytes& v) {
                   Chain c = memory_chain();
                   // A made-up id, not the block's own: load_block decodes what is stored under
                   // the key and still reads the sound value as ok.
                   const BlockId id{0x44};
                   put(c.store(), cf::kBlocks, id_bytes(id), v);
                   return text_of(c.load_block(id));
                 },
                 consensus::kHeaderBytes, 0x07,
                 "chain data is corrupt: invalid value: unsupported proof-of-work proof"});
  out.push_back({"index", genesis_entry(g).encoded(),
                 [gid](const Bytes& v) {
                   // The full genesis batch goes in first, then its index entry is overwritten, so
                   // the damaged value is the only thing wrong when the chain loads.
                   auto db = std::make_unique<MemoryDb>();
                   (void)db->write(genesis_batch(consensus::genesis::genesis_block(regtest())));
                   put(*db, cf::kIndex, id_bytes(gid), v);
                   return text_of(Chain::load_from_store(std::move(db), regtest()));
                 },
                 consensus::kHeaderBytes + 8 + 64 + 5, 0x02,
                 "chain data is corrupt: invalid value: a proof flag"});
  // The changed byte is at 8 + 32 + 1 + 8 = 49: the amount, the hash, one byte for the empty field
  // and the height come before the coinbase flag, which takes 0 or 1 and so refuses 2.
  out.push_back({"utxo", consensus::CoinEntry{{5, Hash32{1}, {}}, 3, false}.encoded(),
                 [](const Bytes& v) {
                   Chain c = memory_chain();
                   put(c.store(), cf::kUtxo, outpoint_key({Hash32{2}, 1}), v);
                   return text_of(c.coin({Hash32{2}, 1}));
                 },
                 8 + 32 + 1 + 8, 0x02, "chain data is corrupt: invalid value: coinbase flag must be 0 or 1"});
  // An empty record is enough, and it is decoded directly, with no chain behind it. Byte 56 is
  // then the vote share flag.
  BlockUndo undo;
  out.push_back({"undo", undo.encoded(), [](const Bytes& v) { return text_of(BlockUndo::decode(v)); },
                 4 + 48 + 4, 0x02, "chain data is corrupt: invalid value: vote share flag"});
  // Changing the first byte only makes a different number, which loading accepts, so the expected
  // text is ok. The wrong lengths still fail.
  out.push_back({"meta", Totals{1, 2}.encoded(),
                 [](const Bytes& v) {
                   auto db = std::make_unique<MemoryDb>();
                   (void)db->write(genesis_batch(consensus::genesis::genesis_block(regtest())));
                   put(*db, cf::kMeta, meta::key("totals"), v);
                   return text_of(Chain::load_from_store(std::move(db), regtest()));
                 },
                 0, 0xff, "ok"});
  out.push_back(
      {"stakes", stake_value,
       [](const Bytes& v) { return text_of(codec::decode_all(v, consensus::StakeSet::decode_stake)); }, 40,
       0xff, "ok"});
  // The value opens with a length, so a first byte of 6 is one above the limit and fails before
  // any item is read.
  out.push_back({"serve", vote_page_value({}, g.tail(), false),
                 [gid](const Bytes& v) {
                   Chain c = memory_chain();
                   put(c.store(), cf::kServe, serve::key(serve::kVotes, gid), v);
                   return text_of(c.served_votes(gid));
                 },
                 0, 0x06, "chain data is corrupt: length 6 exceeds maximum 5"});
  out.push_back({"proofs", codec::to_bytes(consensus::PowProof::native()),
                 [](const Bytes& v) {
                   Chain c = memory_chain();
                   grow(c, 1);
                   const BlockId id = c.tip();
                   // grow writes no proof record, so the entry is marked by hand and the record is
                   // put under the tip's id before stored_proof reads it.
                   c.index().at(id).has_proof = true;
                   put(c.store(), cf::kProofs, id_bytes(id), v);
                   return text_of(c.stored_proof(id));
                 },
                 0, 0x07, "chain data is corrupt: invalid value: unsupported proof-of-work proof"});
  // Here too the first byte is a length: 4 is one more than the 3 allowed.
  out.push_back(
      {"seeds", consensus::MergedSeedState{}.encode(),
       [](const Bytes& v) { return text_of(codec::decode_all(v, consensus::MergedSeedState::decode)); }, 0,
       0x04, "chain data is corrupt: length 4 exceeds maximum 3"});
  out.push_back({"delegation", node_value,
                 [](const Bytes& v) {
                   MemoryDb db;
                   const Key33 k{2};
                   put(db, cf::kDelegation, deleg::node_key(k), v);
                   // An empty overlay holds no pending change for the key, so the view has to read
                   // the stored value.
                   deleg::RegistryOverlay o;
                   deleg::RegistryView view(db, o);
                   (void)view.service_node(k);
                   // The view keeps its first failure to itself, so the returned node is ignored
                   // and the error is asked for afterwards.
                   return view.first_error() ? view.first_error()->text() : std::string("ok");
                 },
                 4 + 32 + 2 + 4 + 5, 0x02, "corrupt delegation state: invalid value: flag must be 0 or 1"});
  return out;
}

TEST(CorruptRecords, EveryFamilyShortLongAndFlipped) {
  const auto table = cases();
  // A column family added without a row here fails at once.
  ASSERT_EQ(table.size(), cf::kCount);
  for (std::size_t i = 0; i < table.size(); ++i) {
    const Case& c = table[i];
    SCOPED_TRACE(c.family);
    EXPECT_EQ(c.family, kColumnFamilies[i]);
    // The sound value must read as ok first; otherwise an error from the damaged copies could come
    // from the set-up.
    EXPECT_EQ(c.read(c.valid), "ok");
    // Registry reads go through RegistryView, which words its errors with a prefix of its own.
    const bool delegation = std::string(c.family) == "delegation";
    const std::string prefix = delegation ? "corrupt delegation state: " : "chain data is corrupt: ";

    // Each layout needs its last byte, so cutting it must end the input early and not pass as a
    // shorter record.
    Bytes shorter(c.valid.begin(), c.valid.end() - 1);
    EXPECT_EQ(c.read(shorter), prefix + "unexpected end of input");
    // A reader has to use up the whole value; one spare zero byte is already an error.
    Bytes longer = c.valid;
    longer.push_back(0);
    EXPECT_EQ(c.read(longer), prefix + "trailing bytes after value");
    Bytes flipped = c.valid;
    ASSERT_LT(c.flip_at, flipped.size());
    flipped[c.flip_at] = c.flip_to;
    EXPECT_EQ(c.read(flipped), c.flip_text);
  }
}

}  // namespace
}  // namespace tallwick::node::chain
