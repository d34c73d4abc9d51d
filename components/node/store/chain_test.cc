/*
 * Checks how a Chain is opened, loaded, carried over from an older format, rescued from a damaged
 * folder, queried and served to others. Tests that need real files use RocksStore folders, while
 * the rest use a MemoryDb, usually filled with the genesis batch and then altered row by row
 * before the load takes ownership of it. Expected failures are mostly compared by their full error
 * text, so a change of wording breaks them. Folder tests close one store before the next open,
 * because RocksDB locks the folder, and the import tests pass in a BlockAcceptance that decides
 * what happens to each old block.
 */
#include "components/node/store/chain.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>

#include "components/common/hash.h"
#include "components/consensus/stake/genesis.h"
#include "components/node/store/chain_testing.h"

namespace tallwick::node::chain {
namespace {

using namespace testing;
using consensus::Block;

Bytes id_bytes(const BlockId& id) { return Bytes(id.begin(), id.end()); }

// "0xKEY : 0xVALUE" lines of `ldb scan --hex` for one family.
std::vector<std::pair<std::string, std::string>> ldb_scan(const std::filesystem::path& dir,
                                                          std::string_view family) {
  // Standard error is merged into the output, so the tool's messages arrive among the rows and
  // have to be filtered out below.
  std::string cmd =
      "ldb --db=" + dir.string() + " --column_family=" + std::string(family) + " scan --hex 2>&1";
  std::vector<std::pair<std::string, std::string>> out;
  FILE* f = ::popen(cmd.c_str(), "r");
  // Failing to start the command gives an empty list, which then shows up as a mismatch for
  // families that should hold rows.
  if (!f) return out;
  char line[1 << 16];
  while (std::fgets(line, sizeof line, f)) {
    std::string s(line);
    auto arrow = s.find(" : ");
    // A row needs both the arrow and the leading 0x; log and error lines are dropped here. The
    // arrow is three characters long, hence the + 3 for the value.
    if (arrow == std::string::npos || !s.starts_with("0x")) continue;
    std::string v = s.substr(arrow + 3);
    while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.pop_back();
    out.emplace_back(s.substr(0, arrow), v);
  }
  ::pclose(f);
  return out;
}

// Matches ldb's way of printing: capital digits after a small x. Upper-casing turns "0x1a" into
// "0X1A", and setting h[1] gives "0x1A". The cast to unsigned char is needed because toupper is
// undefined for negative values.
std::string upper_hex(const Bytes& b) {
  std::string h = "0x" + hex::encode(b);
  for (auto& c : h) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  h[1] = 'x';
  return h;
}

// A new folder holds exactly the genesis batch (and the fund totals the load
// counts), read back through RocksDB and through Debian's ldb.
TEST(ChainOpen, NewFolderHoldsTheGenesisBatch) {
  TempDir t;
  const auto dir = t / "chain";
  const Block g = consensus::genesis::genesis_block(regtest());
  const BlockId gid = g.id();
  const auto ops = genesis_batch(g);
  ASSERT_EQ(ops.size(), 6u);
  // The batch order is part of what is checked, not just its contents, and the indexes used below
  // rely on it.
  std::vector<uint8_t> order;
  for (const auto& op : ops) order.push_back(op.family);
  EXPECT_EQ(order,
            (std::vector<uint8_t>{cf::kBlocks, cf::kIndex, cf::kMeta, cf::kMeta, cf::kMeta, cf::kServe}));
  EXPECT_EQ(ops[2].key, meta::key("tip"));
  EXPECT_EQ(ops[3].value, Bytes(16, 0));
  // 0x1a in the lowest of four little-endian bytes is 26, the number that stored_format reports in
  // the reopening test.
  EXPECT_EQ(ops[4].value, (Bytes{0x1a, 0, 0, 0}));

  {
    auto chain = Chain::open_at(dir, regtest());
    ASSERT_TRUE(chain) << chain.error().text();
    EXPECT_EQ(chain->active(), std::vector<BlockId>{gid});
    const IndexEntry* e = chain->index_entry(gid);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->chain_work, uint512_t(consensus::pow::work_from_bits(g.header.bits)));
    EXPECT_FALSE(e->has_proof);
    EXPECT_EQ(e->work_hash, consensus::merged::block_seed(g.header, Hash32{}));
    // The rows are read back from the store and compared byte for byte with the batch built
    // separately above.
    for (const auto& op : ops) {
      auto v = chain->store().get(op.family, op.key);
      ASSERT_TRUE(v && *v);
      EXPECT_EQ(**v, op.value);
    }
    // Counting rows over all families catches any extra row that the lookups by key above would
    // miss.
    std::size_t total = 0;
    for (uint8_t f = 0; f < cf::kCount; ++f) total += chain->store().scan(f)->size();
    EXPECT_EQ(total, 7u);  // the six, and "fund-totals"
    auto funds = chain->store().get(cf::kMeta, meta::key("fund-totals"));
    EXPECT_EQ(**funds, FundTotals{}.encoded(gid));
  }

  // The chain was closed at the end of the block above, so ldb now reads what is on disk. The
  // expected rows are grouped by family name and compared as text.
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> expected;
  for (const auto& op : ops)
    expected[std::string(kColumnFamilies[op.family])].emplace_back(upper_hex(op.key), upper_hex(op.value));
  expected["meta"].emplace_back(upper_hex(meta::key("fund-totals")), upper_hex(FundTotals{}.encoded(gid)));
  // Rows were gathered in batch order while ldb lists them in key order, so both sides are sorted
  // before they are compared.
  for (auto& [name, rows] : expected) std::sort(rows.begin(), rows.end());
  for (std::string_view name : kColumnFamilies) {
    auto got = ldb_scan(dir, name);
    std::sort(got.begin(), got.end());
    // For a family without expected rows, operator[] creates an empty list, so that family has to
    // be empty on disk too.
    EXPECT_EQ(got, expected[std::string(name)]) << name;
  }
}

TEST(ChainOpen, ReopeningLoadsTheStoredChain) {
  TempDir t;
  std::vector<BlockId> active;
  {
    auto chain = Chain::open_at(t / "chain", regtest());
    ASSERT_TRUE(chain);
    grow(*chain, 5);
    active = chain->active();
  }
  auto chain = Chain::open_at(t / "chain", regtest());
  ASSERT_TRUE(chain) << chain.error().text();
  EXPECT_EQ(chain->active(), active);
  // Genesis and the five grown blocks.
  EXPECT_EQ(chain->index().size(), 6u);
  auto fmt = Chain::stored_format(chain->store());
  EXPECT_EQ(*fmt, std::make_pair(true, 26u));
}

// An in-memory store holding the genesis batch of the given network and nothing else, so it has no
// "fund-totals" row until a load writes one. A failed write aborts, since no test could go on
// without it.
std::unique_ptr<MemoryDb> fresh_store(const consensus::Params& p = regtest()) {
  auto db = std::make_unique<MemoryDb>();
  if (!db->write(genesis_batch(consensus::genesis::genesis_block(p)))) std::abort();
  return db;
}

// The store moves into the chain, so any damage has to be done before this call; afterwards it is
// reached through chain->store().
ChainResult<Chain> load(std::unique_ptr<MemoryDb> db, const consensus::Params& p = regtest()) {
  return Chain::load_from_store(std::move(db), p);
}

// Writes a single row straight into the store, past the chain's own checks and its in-memory
// index. Tests use it to plant bad or stale rows.
void put(ChainDb& db, uint8_t family, Bytes key, Bytes value) {
  std::vector<BatchOp> ops;
  ops.push_back(BatchOp::put(family, std::move(key), std::move(value)));
  if (!db.write(std::move(ops))) std::abort();
}

// Each row of the table spoils one thing in an otherwise good genesis store and gives the exact
// text with which the load must refuse it. Keys and values that are too short or too long must be
// refused as well as wrong ones, so reading has to consume exactly the stored bytes.
TEST(ChainLoad, RefusesWhatItCannotTrust) {
  const BlockId g = consensus::genesis::genesis_block(regtest()).id();
  struct Case {
    const char* name;
    std::function<void(MemoryDb&)> damage;
    std::string text;
  } table[] = {
      {"format 25", [](MemoryDb& db) { put(db, cf::kMeta, meta::key("format"), meta::format_value(25)); },
       BlockError::plain(BlockError::Kind::OlderFormat).text()},
      {"format as u64",
       [](MemoryDb& db) {
         // The number is still 26, but it takes eight bytes instead of four; the width alone makes
         // the format count as older.
         put(db, cf::kMeta, meta::key("format"), {0x1a, 0, 0, 0, 0, 0, 0, 0});
       },
       BlockError::plain(BlockError::Kind::OlderFormat).text()},
      {"tip not indexed", [](MemoryDb& db) { put(db, cf::kMeta, meta::key("tip"), Bytes(32, 0x55)); },
       "chain data is corrupt: active chain has a gap"},
      {"short tip", [](MemoryDb& db) { put(db, cf::kMeta, meta::key("tip"), Bytes(31, 0x55)); },
       "chain data is corrupt: unexpected end of input"},
      {"totals missing",
       [](MemoryDb& db) {
         std::vector<BatchOp> ops;
         // The row is deleted, not emptied, so this is the case of a key that isn't there at all.
         ops.push_back(BatchOp::del(cf::kMeta, meta::key("totals")));
         (void)db.write(std::move(ops));
       },
       "chain data is corrupt: missing totals"},
      {"index key of 31 bytes", [](MemoryDb& db) { put(db, cf::kIndex, Bytes(31, 1), Bytes(360, 0)); },
       "chain data is corrupt: unexpected end of input"},
      {"index key of 33 bytes", [](MemoryDb& db) { put(db, cf::kIndex, Bytes(33, 1), Bytes(360, 0)); },
       "chain data is corrupt: trailing bytes after value"},
      // An entry that names itself as its parent, at a height that is not its
      // parent's plus one: a loop on a careless walk.
      {"index loop",
       [g](MemoryDb& db) {
         IndexEntry e = genesis_entry(consensus::genesis::genesis_block(regtest()));
         e.height = 5;
         const BlockId self{0x77};
         // One id serves as the entry's key, as its parent and as the tip. The parent found at
         // height 5 is not at height 4, so the walk ends with an error on its first step.
         e.header.prev_id = self;
         put(db, cf::kIndex, id_bytes(self), e.encoded());
         put(db, cf::kMeta, meta::key("tip"), id_bytes(self));
         (void)g;
       },
       "chain data is corrupt: active chain has a gap"},
      {"height skips",
       [g](MemoryDb& db) {
         IndexEntry e = genesis_entry(consensus::genesis::genesis_block(regtest()));
         // Its parent is genesis at height 0, so the only height that fits is 1.
         e.height = 2;
         e.header.prev_id = g;
         put(db, cf::kIndex, Bytes(32, 0x78), e.encoded());
         put(db, cf::kMeta, meta::key("tip"), Bytes(32, 0x78));
       },
       "chain data is corrupt: active chain has a gap"},
      {"conflict record short",
       [](MemoryDb& db) { put(db, cf::kMeta, meta::key("ffg-conflict"), Bytes(120, 0)); },
       "chain data is corrupt: unexpected end of input"},
      {"final epoch long", [](MemoryDb& db) { put(db, cf::kMeta, meta::key("ffg-final"), Bytes(9, 0)); },
       "chain data is corrupt: trailing bytes after value"},
  };
  for (const auto& c : table) {
    // A new store for every case keeps one case's damage out of the next.
    auto db = fresh_store();
    c.damage(*db);
    auto r = load(std::move(db));
    // A case that loads after all ends the whole test here, because there is no error to read; a
    // wrong text only marks the case as failed and the loop goes on.
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.text) << c.name;
  }
}

TEST(ChainLoad, AnotherNetworksChainIsADifferentChain) {
  // The store is sound but starts at Testnet's genesis, while load uses its default regtest
  // parameters. The answer must be DifferentChain, not corrupt data.
  auto r = load(fresh_store(consensus::Params::for_network(consensus::Network::Testnet)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, BlockError::Kind::DifferentChain);
}

TEST(ChainLoad, FundTotalsOfAnotherTipAreCountedAgain) {
  const auto& p = regtest();
  auto db = fresh_store();
  // These totals are recorded for tip BlockId{1}, while the store's tip is genesis. They must be
  // thrown away and counted again from the coins below.
  put(*db, cf::kMeta, meta::key("fund-totals"), FundTotals{9, 9, 9}.encoded(BlockId{1}));
  // Plants a coin directly in the coin family. The transaction id is the same each time, so n is
  // what keeps the keys apart.
  auto coin = [&](uint64_t amount, const Hash32& lock, consensus::OutputKind kind, uint32_t n) {
    consensus::CoinEntry c{{amount, lock, kind}, 1, false};
    put(*db, cf::kUtxo, outpoint_key({Hash32{7}, n}), c.encoded());
  };
  consensus::OutputKind::Stake stake;
  coin(100, p.dev_fund_lock_id, {}, 0);
  coin(200, p.dev_fund_lock_id, stake, 1);
  coin(400, p.lp_fund_lock_id, consensus::OutputKind::Unbonding{}, 2);
  coin(800, p.lp_fund_lock_id, *consensus::OutputKind::data({}), 3);
  coin(1600, Hash32{1}, stake, 4);
  auto chain = load(std::move(db));
  ASSERT_TRUE(chain) << chain.error().text();
  // The first total is the dev fund's 100 + 200 = 300. The second is the LP fund's 400: unbonding
  // coins count, the data output of 800 does not. The third is stake under any lock, 200 + 1600 =
  // 1800, so the coin of 200 is counted twice.
  EXPECT_EQ(chain->fund_totals(), (FundTotals{300, 400, 1800}));
  // The new count is also written back, now tied to the current tip, replacing the stale row.
  auto stored = chain->store().get(cf::kMeta, meta::key("fund-totals"));
  EXPECT_EQ(**stored, (FundTotals{300, 400, 1800}).encoded(chain->tip()));
}

TEST(ChainLoad, FundTotalOverflowIsCorruptData) {
  auto db = fresh_store();
  const auto& p = regtest();
  // One coin of UINT64_MAX still fits in the sum. The second would wrap it round to UINT64_MAX -
  // 1, which must be reported instead of stored.
  for (uint32_t n = 0; n < 2; ++n) {
    consensus::CoinEntry c{{UINT64_MAX, p.dev_fund_lock_id, {}}, 1, false};
    put(*db, cf::kUtxo, outpoint_key({Hash32{7}, n}), c.encoded());
  }
  auto r = load(std::move(db));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "chain data is corrupt: fund total overflow");
}

// ---- carrying a format-25 folder over ----

// An old folder: its own genesis plus n blocks, format 25.
std::vector<Block> make_old_folder(const std::filesystem::path& dir, std::size_t n, bool with_tip = true) {
  // The store closes when this function returns, which the callers need in order to open the same
  // folder afterwards.
  auto store = RocksStore::open(dir);
  if (!store) std::abort();
  const Block g = consensus::genesis::genesis_block(regtest());
  std::vector<Block> blocks;
  std::vector<BatchOp> ops;
  // Only the format, the block bodies and, if wanted, the tip are written. There are no index
  // rows, so an import has to find its way through the bodies.
  ops.push_back(BatchOp::put(cf::kMeta, meta::key("format"), meta::format_value(25)));
  ops.push_back(BatchOp::put(cf::kBlocks, id_bytes(g.id()), common::codec::to_bytes(g)));
  consensus::BlockHeader parent = g.header;
  // Each block is built on the header before it, so following prev_id from the last one leads back
  // to genesis.
  for (std::size_t i = 0; i < n; ++i) {
    blocks.push_back(child_block(parent, 1));
    parent = blocks.back().header;
    ops.push_back(
        BatchOp::put(cf::kBlocks, id_bytes(blocks.back().id()), common::codec::to_bytes(blocks.back())));
  }
  // With n = 0 there is no last block, and genesis itself becomes the tip.
  if (with_tip)
    ops.push_back(BatchOp::put(cf::kMeta, meta::key("tip"), id_bytes(n ? blocks.back().id() : g.id())));
  if (!store->write(std::move(ops))) std::abort();
  return blocks;
}

TEST(ChainCarryOver, Format25FolderIsSetAsideAndImported) {
  TempDir t;
  const auto dir = t / "chain";
  const auto blocks = make_old_folder(dir, 3);
  // open_at alone refuses the old format and must leave the folder where it is, because the
  // Chain::open below still has to find it there.
  auto plain = Chain::open_at(dir, regtest());
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().kind, BlockError::Kind::OlderFormat);

  std::vector<std::pair<uint64_t, uint64_t>> calls;
  auto opened = Chain::open(
      dir, regtest(), [&](uint64_t k, uint64_t n) { calls.emplace_back(k, n); }, extending());
  ASSERT_TRUE(opened) << opened.error().text();
  auto& [chain, aside] = *opened;
  ASSERT_TRUE(aside);
  const std::string name = aside->filename().string();
  const std::string prefix = "chain.format-25-";
  ASSERT_TRUE(name.starts_with(prefix)) << name;
  // What follows the prefix must be a non-empty run of digits; its value depends on the moment of
  // the move and can't be compared.
  const std::string secs = name.substr(prefix.size());
  EXPECT_TRUE(!secs.empty() && std::all_of(secs.begin(), secs.end(), ::isdigit)) << name;
  // The old folder is renamed within the same parent directory, next to the new one.
  EXPECT_EQ(aside->parent_path(), dir.parent_path());
  EXPECT_TRUE(std::filesystem::exists(*aside));
  ASSERT_EQ(chain.tip_height(), 3u);
  EXPECT_EQ(chain.tip(), blocks.back().id());
  // Three blocks never reach a full thousand, so the only report is the closing one, with done
  // equal to total.
  EXPECT_EQ(calls, (std::vector<std::pair<uint64_t, uint64_t>>{{3, 3}}));
}

TEST(ChainCarryOver, OldStoreWithoutTipImportsNothing) {
  TempDir t;
  // Both blocks are stored, but without a tip the import has no place to start walking back from.
  // That counts as nothing to import, not as an error.
  make_old_folder(t / "old", 2, false);
  auto old = RocksStore::open(t / "old");
  ASSERT_TRUE(old);
  Chain chain = memory_chain();
  auto k = Chain::import_old_chain(*old, chain, {}, extending());
  ASSERT_TRUE(k);
  EXPECT_EQ(*k, 0u);
  EXPECT_EQ(chain.tip_height(), 0u);
}

TEST(ChainCarryOver, OldChainOfAnotherGenesisFailsAndStaysAside) {
  TempDir t;
  const auto dir = t / "chain";
  {
    auto store = RocksStore::open(dir);
    ASSERT_TRUE(store);
    consensus::BlockHeader foreign = consensus::genesis::genesis_block(regtest()).header;
    // Changing the nonce changes the header, so the block built on it doesn't descend from this
    // network's genesis.
    foreign.nonce ^= 1;
    Block b = child_block(foreign);
    // The parent is then set to zero, so the walk back from the tip ends at this block without
    // meeting genesis.
    b.header.prev_id = BlockId{};
    std::vector<BatchOp> ops;
    ops.push_back(BatchOp::put(cf::kMeta, meta::key("format"), meta::format_value(25)));
    ops.push_back(BatchOp::put(cf::kBlocks, id_bytes(b.id()), common::codec::to_bytes(b)));
    ops.push_back(BatchOp::put(cf::kMeta, meta::key("tip"), id_bytes(b.id())));
    ASSERT_TRUE(store->write(std::move(ops)));
  }
  auto opened = Chain::open(dir, regtest(), {}, extending());
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().text(),
            "chain data is corrupt: the old chain: its chain doesn't reach this network's genesis");
  // The failure comes after the move. The old data must remain in exactly one folder set aside,
  // neither deleted nor put back.
  std::size_t aside = 0;
  for (const auto& e : std::filesystem::directory_iterator(t.path()))
    if (e.path().filename().string().starts_with("chain.format-25-")) ++aside;
  EXPECT_EQ(aside, 1u);
}

TEST(ChainCarryOver, OtherOldFormatsAreRefused) {
  TempDir t;
  {
    auto store = RocksStore::open(t / "chain");
    ASSERT_TRUE(store);
    std::vector<BatchOp> ops;
    // Format 25 is carried over, but 24 is refused, and the folder keeps its name. The tip names
    // no stored block, yet the error is about the format.
    ops.push_back(BatchOp::put(cf::kMeta, meta::key("format"), meta::format_value(24)));
    ops.push_back(BatchOp::put(cf::kMeta, meta::key("tip"), Bytes(32, 1)));
    ASSERT_TRUE(store->write(std::move(ops)));
  }
  auto opened = Chain::open(t / "chain", regtest(), {}, extending());
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind, BlockError::Kind::OlderFormat);
  EXPECT_TRUE(std::filesystem::exists(t / "chain"));
}

TEST(ChainCarryOver, ImportReportsEveryThousandBlocks) {
  MemoryDb old;
  put(old, cf::kMeta, meta::key("format"), meta::format_value(25));
  // Genesis itself is not put in the old store. The walk back stops at its id, which the new chain
  // already has, so it isn't part of the 2500 either.
  consensus::BlockHeader parent = consensus::genesis::genesis_block(regtest()).header;
  BlockId tip{};
  for (int i = 0; i < 2500; ++i) {
    Block b = child_block(parent, 3);
    parent = b.header;
    tip = b.id();
    put(old, cf::kBlocks, id_bytes(tip), common::codec::to_bytes(b));
  }
  put(old, cf::kMeta, meta::key("tip"), id_bytes(tip));
  Chain chain = memory_chain();
  std::vector<std::pair<uint64_t, uint64_t>> calls;
  auto k = Chain::import_old_chain(
      old, chain, [&](uint64_t d, uint64_t n) { calls.emplace_back(d, n); }, extending());
  ASSERT_TRUE(k) << k.error().text();
  EXPECT_EQ(*k, 2500u);
  // One report for each full thousand and one at the end. The second number is the total
  // throughout, so it has to be known before the first block is accepted.
  EXPECT_EQ(calls, (std::vector<std::pair<uint64_t, uint64_t>>{{1000, 2500}, {2000, 2500}, {2500, 2500}}));
  EXPECT_EQ(chain.tip(), tip);
}

TEST(ChainCarryOver, ImportStopsQuietlyAtTheFirstInvalidBlock) {
  MemoryDb old;
  put(old, cf::kMeta, meta::key("format"), meta::format_value(25));
  consensus::BlockHeader parent = consensus::genesis::genesis_block(regtest()).header;
  BlockId tip{};
  std::vector<BlockId> ids;
  for (int i = 0; i < 4; ++i) {
    Block b = child_block(parent, 3);
    parent = b.header;
    tip = b.id();
    ids.push_back(tip);
    put(old, cf::kBlocks, id_bytes(tip), common::codec::to_bytes(b));
  }
  put(old, cf::kMeta, meta::key("tip"), id_bytes(tip));
  Chain chain = memory_chain();
  // Passes blocks on to store_and_extend except the third, which it refuses with a rule error. The
  // captured ids are filled in by the loop above before the import calls this.
  BlockAcceptance refuse_third{[&](Chain& c, const Block& b, uint64_t now) -> ChainResult<void> {
                                 if (b.id() == ids[2]) {
                                   consensus::BlockRuleError e;
                                   e.kind = consensus::BlockRuleError::Kind::Empty;
                                   return fail(BlockError::of(e));
                                 }
                                 return store_and_extend(c, b, now);
                               },
                               {}};
  auto k = Chain::import_old_chain(old, chain, {}, refuse_third);
  ASSERT_TRUE(k);
  // The first two blocks are in, the third is refused and the fourth is not tried. A block that
  // breaks a rule ends the import with the count so far, whereas damaged old data is an error, as
  // the second half shows.
  EXPECT_EQ(*k, 2u);
  EXPECT_EQ(chain.tip(), ids[1]);

  // A block stored under another id; here it names its own key as parent,
  // which must not send the walk round for ever.
  put(old, cf::kBlocks, id_bytes(ids[0]), old.get(cf::kBlocks, ids[1])->value());
  Chain fresh = memory_chain();
  // The walk goes from ids[3] through ids[2] and ids[1] to ids[0]. There it finds the body of
  // ids[1], whose parent is ids[0] again. Comparing the body's own id with its key stops it.
  auto bad = Chain::import_old_chain(old, fresh, {}, extending());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "chain data is corrupt: the old chain: a block isn't stored under its id");
}

// ---- a damaged folder ----

namespace stdfs = std::filesystem;

// "name size" of every file, in name order.
std::string listing(const stdfs::path& dir) {
  // Directory iteration has no fixed order, so the lines are sorted to make two listings
  // comparable. Subdirectories show as "dir" without a size, and their contents are not listed.
  std::vector<std::string> lines;
  for (const auto& e : stdfs::directory_iterator(dir))
    lines.push_back(e.path().filename().string() +
                    (e.is_regular_file() ? " " + std::to_string(e.file_size()) : std::string(" dir")));
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// The one file of the folder whose name starts with `prefix` or ends with `suffix`.
stdfs::path file_named(const stdfs::path& dir, std::string_view prefix, std::string_view suffix = {}) {
  std::vector<stdfs::path> found;
  for (const auto& e : stdfs::directory_iterator(dir)) {
    const std::string n = e.path().filename().string();
    // Every string starts and ends with an empty one, so a pattern left empty must be skipped or
    // it would match every file.
    if ((!prefix.empty() && n.starts_with(prefix)) || (!suffix.empty() && n.ends_with(suffix)))
      found.push_back(e.path());
  }
  EXPECT_EQ(found.size(), 1u) << listing(dir);
  // If nothing matched, the returned path names no existing file; the check above has already
  // marked the test as failed.
  return found.empty() ? dir / "missing" : found.front();
}

void truncate_by(const stdfs::path& p, std::uintmax_t bytes) {
  const auto size = stdfs::file_size(p);
  // Sizes are unsigned, so subtracting more than the file holds would wrap round to a huge size; a
  // short file is emptied instead.
  stdfs::resize_file(p, size > bytes ? size - bytes : 0);
}

void keep_part(const stdfs::path& p, std::uintmax_t num, std::uintmax_t den) {
  // Multiplying comes first because num / den in whole numbers would be 0. A file of 700 bytes cut
  // to 1/7 keeps 100.
  stdfs::resize_file(p, stdfs::file_size(p) * num / den);
}

// Changes one byte in place, counted from the end: with 30, a file of 100 bytes is changed at
// offset 70. XOR with a value other than zero always gives a different byte, and the size stays
// the same.
void flip_byte(const stdfs::path& p, std::uintmax_t from_end) {
  std::FILE* f = std::fopen(p.c_str(), "r+b");
  ASSERT_NE(f, nullptr);
  const auto at = static_cast<long>(stdfs::file_size(p) - from_end);
  ASSERT_EQ(std::fseek(f, at, SEEK_SET), 0);
  const int c = std::fgetc(f);
  // Reading moved the position on by one. C also requires a seek between a read and a write on the
  // same stream.
  ASSERT_EQ(std::fseek(f, at, SEEK_SET), 0);
  std::fputc(c ^ 0x5A, f);
  std::fclose(f);
}

// Every damage a chain folder meets: lost or empty CURRENT, a truncated or
// lost MANIFEST (cut to a seventh, it opens with none of its families and so
// as an empty database), a stray file where the database was, a lost tip.
// Each is set aside whole, byte for byte, with one line on standard error,
// and a new store opens at genesis beside it; a torn or flipped write-ahead
// log is the store's own to recover, to a tip it had committed.
TEST(ChainDamagedFolder, IsSetAsideWholeOrRecoversToACommittedTip) {
  struct Case {
    const char* name;
    std::function<void(const stdfs::path&)> damage;
    // True if the folder must be moved away and replaced by a new store, false if the open must
    // recover it in place.
    bool set_aside;
  };
  const std::vector<Case> cases = {
      {"CURRENT removed", [](const stdfs::path& d) { stdfs::remove(d / "CURRENT"); }, true},
      {"CURRENT empty", [](const stdfs::path& d) { stdfs::resize_file(d / "CURRENT", 0); }, true},
      {"MANIFEST cut to a half", [](const stdfs::path& d) { keep_part(file_named(d, "MANIFEST-"), 1, 2); },
       true},
      {"MANIFEST cut to a seventh", [](const stdfs::path& d) { keep_part(file_named(d, "MANIFEST-"), 1, 7); },
       true},
      {"MANIFEST removed", [](const stdfs::path& d) { stdfs::remove(file_named(d, "MANIFEST-")); }, true},
      {"only a stray file",
       [](const stdfs::path& d) {
         // The directory itself is made again, so the open meets a folder that exists and has
         // something in it but no database.
         stdfs::remove_all(d);
         stdfs::create_directory(d);
         std::FILE* f = std::fopen((d / "notes").c_str(), "wb");
         std::fputs("x", f);
         std::fclose(f);
       },
       true},
      {"tip removed",
       [](const stdfs::path& d) {
         auto store = RocksStore::open(d);
         // Inside a lambda an ASSERT returns from the lambda only. The test goes on, marked as
         // failed.
         ASSERT_TRUE(store) << store.error().text();
         std::vector<BatchOp> ops;
         // Only the tip goes; blocks and index stay. The store closes when the lambda ends, before
         // the folder is listed.
         ops.push_back(BatchOp::del(cf::kMeta, meta::key(meta::kTip)));
         ASSERT_TRUE(store->write(std::move(ops)));
       },
       true},
      {"WAL truncated", [](const stdfs::path& d) { truncate_by(file_named(d, {}, ".log"), 30); }, false},
      {"WAL flipped", [](const stdfs::path& d) { flip_byte(file_named(d, {}, ".log"), 30); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    const stdfs::path dir = t / "chain";
    std::vector<BlockId> committed;
    {
      auto opened = Chain::open_at(dir, regtest(), extending());
      ASSERT_TRUE(opened) << opened.error().text();
      // Genesis and the six grown blocks give seven ids, each of which was the tip at some point.
      committed.push_back(opened->tip());
      for (const Block& b : grow(*opened, 6)) committed.push_back(b.id());
    }
    c.damage(dir);
    // Taken after the damage and before the next open, because this is the state in which the
    // folder set aside must be found.
    const std::string damaged = listing(dir);

    std::string after;
    {
      ::testing::internal::CaptureStderr();
      auto opened = Chain::open_at(dir, regtest(), extending());
      // The capture is ended before the first assertion that can leave the test, since googletest
      // allows only one capture of a stream at a time.
      const std::string said = ::testing::internal::GetCapturedStderr();
      ASSERT_TRUE(opened) << opened.error().text();
      after = listing(t.path());
      SCOPED_TRACE("after the open:\n" + after);

      std::vector<stdfs::path> aside;
      for (const auto& e : stdfs::directory_iterator(t.path()))
        if (e.path().filename().string().starts_with("chain.damaged-")) aside.push_back(e.path());
      if (!c.set_aside) {
        EXPECT_TRUE(aside.empty());
        EXPECT_EQ(said, "");
        // Damage near the end of the log may cost the latest writes, so the tip needn't be the
        // last block, but it must be one that was committed.
        EXPECT_NE(std::find(committed.begin(), committed.end(), opened->tip()), committed.end());
        // Cases that recover in place end here; the second open below is checked only for folders
        // that were replaced.
        continue;
      }
      ASSERT_EQ(aside.size(), 1u);
      const std::string secs = aside[0].filename().string().substr(std::string("chain.damaged-").size());
      EXPECT_TRUE(!secs.empty() && std::all_of(secs.begin(), secs.end(), ::isdigit)) << secs;
      EXPECT_EQ(listing(aside[0]), damaged) << "the damaged folder is kept as it was";
      // The new store starts at genesis; none of the six blocks is brought over from the damaged
      // folder.
      EXPECT_EQ(opened->tip_height(), 0u);
      EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
      // The single line must give the full path of the folder set aside, so that whoever reads it
      // can find the old data.
      EXPECT_NE(said.find(aside[0].string()), std::string::npos) << said;
    }
    // The new store is whole: the next open keeps it and says nothing.
    ::testing::internal::CaptureStderr();
    // The first chain was closed at the end of the block above, so the folder's lock is free
    // again.
    auto again = Chain::open_at(dir, regtest(), extending());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(again->tip_height(), 0u);
    // The same entries as before in the parent directory mean that the second open has set nothing
    // more aside.
    EXPECT_EQ(listing(t.path()), after);
  }
}

// A folder held open elsewhere is not damaged: the open fails and nothing moves.
TEST(ChainDamagedFolder, ALockedFolderIsLeftWhereItIs) {
  TempDir t;
  auto first = RocksStore::open(t / "chain");
  ASSERT_TRUE(first);
  const std::string before = listing(t.path());
  // first is still alive and holds the lock, so this open must fail with RocksDB's message about
  // it and not take the folder for damaged.
  auto second = Chain::open_at(t / "chain", regtest());
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().text().find("lock"), std::string::npos) << second.error().text();
  EXPECT_EQ(listing(t.path()), before);
}

// ---- queries ----

std::vector<uint64_t> heights(const Chain& c, const std::vector<BlockId>& ids) {
  std::vector<uint64_t> h;
  // The ids must all be indexed, since the pointer from index_entry is used without a check.
  for (const auto& id : ids) h.push_back(c.index_entry(id)->height);
  return h;
}

TEST(ChainQueries, LocatorSteps) {
  Chain chain = memory_chain();
  EXPECT_EQ(chain.locator().size(), 1u);
  grow(chain, 9);
  EXPECT_EQ(heights(chain, chain.locator()), (std::vector<uint64_t>{9, 8, 7, 6, 5, 4, 3, 2, 1, 0}));
  grow(chain, 1);
  EXPECT_EQ(heights(chain, chain.locator()), (std::vector<uint64_t>{10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0}));
  grow(chain, 90);
  // Ten ids go down one at a time, 100 to 91. Then the step doubles: 2, 4, 8, 16 and 32 give 89,
  // 85, 77, 61 and 29. A step of 64 would pass below zero, so genesis closes the list. At height 9
  // the ten single steps already end at genesis, which must not appear twice.
  EXPECT_EQ(heights(chain, chain.locator()),
            (std::vector<uint64_t>{100, 99, 98, 97, 96, 95, 94, 93, 92, 91, 89, 85, 77, 61, 29, 0}));
}

TEST(ChainQueries, AncestorsOnActiveAndSideBranches) {
  Chain chain = memory_chain();
  grow(chain, 5);
  // The side branch leaves the active chain at height 3, so its two blocks stand at heights 4 and
  // 5 beside the active ones.
  const Block side1 = child_block(chain.index_entry(chain.active()[3])->header, 99);
  ASSERT_TRUE(store_side(chain, side1));
  const Block side2 = child_block(side1.header, 99);
  ASSERT_TRUE(store_side(chain, side2));

  const BranchView active = chain.branch(chain.tip(), 5);
  EXPECT_EQ(active.ancestor_at(2), chain.active()[2]);
  EXPECT_FALSE(active.ancestor_at(6));
  const BranchView side = chain.branch(side2.id(), 5);
  EXPECT_EQ(side.ancestor_at(5), side2.id());
  EXPECT_EQ(side.ancestor_at(4), side1.id());
  // Below the fork the side branch shares its ancestors with the active chain.
  EXPECT_EQ(side.ancestor_at(3), chain.active()[3]);
  EXPECT_EQ(side.work_hash_at(4), chain.index_entry(side1.id())->work_hash);
  // A branch from an unknown id simply has no ancestors, whereas asking for the work hash of an
  // unknown voted block is an error.
  EXPECT_FALSE(chain.branch(BlockId{0x42}, 5).ancestor_at(4));
  EXPECT_EQ(*chain.voted_block_work_hash(side1.id()), chain.index_entry(side1.id())->work_hash);
  EXPECT_EQ(chain.voted_block_work_hash(BlockId{0x42}).error().text(),
            "chain data is corrupt: a voted block isn't indexed");
}

TEST(ChainQueries, UpgradeSignalsCountTheLastWholeWindow) {
  const auto& p = regtest();
  ASSERT_EQ(p.activation_window, 144u);
  // Signal n sits in bit n + 8 of the version, so signal 3 is bit 11: 4 + 2048 = 2052.
  const uint32_t bit3 = 4 | (1u << (3 + 8));
  Chain chain = memory_chain();
  grow(chain, 142, 0, bit3);
  EXPECT_TRUE(chain.upgrade_signals().empty());  // 143 blocks
  grow(chain, 1, 0, bit3);
  // One more block completes the window of 144. Of these 143 signal, which is enough even though
  // genesis doesn't.
  EXPECT_EQ(chain.upgrade_signals(), std::vector<uint8_t>{3});  // heights 0..143, genesis unsignalled
  Chain few = memory_chain();
  // 99 signalling blocks, 44 without the signal and genesis make 144. The window is whole, so the
  // empty answer comes from the count and not from a short chain.
  grow(few, 100 - 1, 0, bit3);
  grow(few, 44, 0, 4);
  EXPECT_TRUE(few.upgrade_signals().empty());  // 99 of 144 signal
}

TEST(ChainQueries, CoinsAndBlocksDecodeOrFailAsCorrupt) {
  Chain chain = memory_chain();
  const auto blocks = grow(chain, 1);
  const BlockId id = blocks[0].id();
  auto got = chain.load_block(id);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, blocks[0]);
  // A block or coin that isn't stored is a successful read with nothing in it; only bytes that
  // don't decode are an error.
  EXPECT_FALSE(*chain.load_block(BlockId{1}));
  EXPECT_FALSE(*chain.coin({Hash32{1}, 0}));
  Bytes longer = common::codec::to_bytes(blocks[0]);
  // The block still decodes in full, but one byte is left over, and that alone makes the row
  // corrupt.
  longer.push_back(0);
  put(chain.store(), cf::kBlocks, id_bytes(id), longer);
  EXPECT_EQ(chain.load_block(id).error().text(), "chain data is corrupt: trailing bytes after value");
}

// ---- serving ----

TEST(ChainServing, IdsAndHeadersAfterALocator) {
  Chain chain = memory_chain();
  grow(chain, 6);
  const auto& a = chain.active();
  // A locator that already names the tip has nothing after it.
  EXPECT_TRUE(chain.ids_after_locator({a[6]}, 10).empty());
  // None of the locator's ids is known, so the answer starts right after genesis and the limit
  // cuts it to two.
  EXPECT_EQ(chain.ids_after_locator({BlockId{9}}, 2), (std::vector<BlockId>{a[1], a[2]}));
  const Block side = child_block(chain.index_entry(a[2])->header, 5);
  ASSERT_TRUE(store_side(chain, side));
  EXPECT_FALSE(chain.is_on_active_chain(side.id()));
  // The side block is indexed but not on the active chain, so it is passed over and the answer
  // starts after a[4].
  EXPECT_EQ(chain.ids_after_locator({side.id(), a[4]}, 10), (std::vector<BlockId>{a[5], a[6]}));

  // A limit of one byte is smaller than any header, yet one header is still returned, so a peer
  // can always make progress.
  auto one = chain.headers_after_locator({a[0]}, 10, 1);
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ(one->front().second, chain.index_entry(a[1])->header);
  EXPECT_FALSE(one->front().first);
  Bytes hp;
  consensus::block::encode_header_and_proof(hp, chain.index_entry(a[1])->header,
                                            consensus::PowProof::native());
  // The measured size of one header with its proof makes the byte limit fit exactly two, so the
  // limit is inclusive.
  auto two = chain.headers_after_locator({a[0]}, 10, 2 * hp.size());
  EXPECT_EQ(two->size(), 2u);
  // With a mebibyte of room it is the count of 3 that ends the list.
  EXPECT_EQ(chain.headers_after_locator({a[0]}, 3, 1 << 20)->size(), 3u);
}

TEST(ChainServing, ProofsVotesAndPages) {
  auto db = std::make_unique<MemoryDb>();
  // Ownership moves to the chain on the next line; this pointer is kept to read the store's
  // counter and is valid only while the chain lives.
  MemoryDb* raw = db.get();
  auto loaded = Chain::load_from_store(std::move(db), regtest());
  ASSERT_TRUE(loaded);
  Chain& chain = *loaded;
  grow(chain, 2);
  const BlockId a1 = chain.active()[1];

  const uint64_t before = raw->gets;
  EXPECT_FALSE(*chain.stored_proof(a1));
  EXPECT_EQ(raw->gets, before);  // a native proof reads nothing
  EXPECT_EQ(chain.stored_proof(BlockId{3}).error().kind, BlockError::Kind::UnknownParent);
  // The flag is set in the in-memory index alone, so the entry now promises a proof that the store
  // doesn't hold. It is put back below for the checks that follow.
  chain.index().at(a1).has_proof = true;
  EXPECT_EQ(chain.stored_proof(a1).error().text(),
            "chain data is corrupt: a merged block has no stored proof");
  chain.index().at(a1).has_proof = false;

  auto votes = chain.served_votes(a1);
  ASSERT_TRUE(votes && *votes);
  EXPECT_EQ((*votes)->tail, chain.load_block(a1)->value().tail());
  const Block side = child_block(chain.index_entry(chain.active()[0])->header, 8);
  ASSERT_TRUE(store_side(chain, side));
  // Votes for the side block are planted by hand, so the empty answer comes from its place off the
  // active chain and not from a missing row.
  put(chain.store(), cf::kServe, serve::key(serve::kVotes, side.id()),
      vote_page_value({}, side.tail(), false));
  EXPECT_FALSE(*chain.served_votes(side.id()));

  TxPage page{true, Hash32{4}, {}};
  put(chain.store(), cf::kServe, serve::page_key(serve::kTxPage, a1, 1), page.encoded());
  EXPECT_EQ(**chain.served_tx_page(a1, 1), page);
  // Only page 1 was stored; a page that isn't there is an empty answer, not an error.
  EXPECT_FALSE(*chain.served_tx_page(a1, 0));
  // The same page under the side block's id is not served either, although the row exists.
  put(chain.store(), cf::kServe, serve::page_key(serve::kTxPage, side.id(), 1), page.encoded());
  EXPECT_FALSE(*chain.served_tx_page(side.id(), 1));
}

}  // namespace
}  // namespace tallwick::node::chain
