/*
 * Runs RocksStore against real RocksDB folders in a temporary directory and checks what ends up on
 * disk as well as what the store reads back. The tests open a folder, write batches of operations
 * that name a family by index, and read them through get, scan, for_each or a detached
 * BlockReader. Failures are checked by kind and by text. A folder has one opener at a time, so
 * scopes in the tests decide when a database closes and the next may open.
 */
#include "components/node/store/chain_db.h"

#include <gtest/gtest.h>
#include <rocksdb/db.h>
#include <sys/stat.h>

#include <fstream>
#include <mutex>
#include <thread>

#include "components/node/store/chain_testing.h"

namespace tallwick::node::chain {
namespace {

using testing::TempDir;

Bytes b(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Asks RocksDB for the names recorded in the folder instead of going through RocksStore, so the
// answer doesn't depend on the store's own view. It works while the store is still open.
std::vector<std::string> families_on_disk(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  EXPECT_TRUE(rocksdb::DB::ListColumnFamilies(rocksdb::DBOptions(), dir.string(), &names).ok());
  return names;
}

TEST(RocksStore, EmptyFolderGetsTheTenFamiliesInAPrivateFolder) {
  TempDir t;
  const auto dir = t / "a" / "chain";
  auto store = RocksStore::open(dir);
  ASSERT_TRUE(store) << store.error().text();
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // The mask drops the file type bits that stat puts in st_mode, leaving only the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (uint8_t i = 0; i < cf::kCount; ++i) {
    auto all = store->scan(i);
    ASSERT_TRUE(all);
    EXPECT_TRUE(all->empty());
  }
  auto names = families_on_disk(dir);
  // RocksDB keeps a family named "default" in every database, so the folder lists eleven names for
  // the store's ten.
  std::vector<std::string> expected = {"default"};
  expected.insert(expected.end(), kColumnFamilies.begin(), kColumnFamilies.end());
  std::sort(names.begin(), names.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);
}

// A database made with only some families (and one we do not know) opens,
// gains the missing ones empty, and keeps what the others held.
TEST(RocksStore, MissingFamiliesAreAddedAndForeignOnesKept) {
  TempDir t;
  const auto dir = t / "chain";
  {
    rocksdb::Options o;
    o.create_if_missing = true;
    rocksdb::DB* raw = nullptr;
    ASSERT_TRUE(rocksdb::DB::Open(o, dir.string(), &raw).ok());
    std::unique_ptr<rocksdb::DB> db(raw);
    rocksdb::ColumnFamilyHandle* meta = nullptr;
    rocksdb::ColumnFamilyHandle* extra = nullptr;
    ASSERT_TRUE(db->CreateColumnFamily(rocksdb::ColumnFamilyOptions(), "meta", &meta).ok());
    ASSERT_TRUE(db->CreateColumnFamily(rocksdb::ColumnFamilyOptions(), "later-use", &extra).ok());
    ASSERT_TRUE(db->Put(rocksdb::WriteOptions(), meta, "tip", "kept").ok());
    // Handles must be released before the database they belong to is deleted, which happens at the
    // end of this block and frees the folder for RocksStore.
    db->DestroyColumnFamilyHandle(meta);
    db->DestroyColumnFamilyHandle(extra);
  }
  auto store = RocksStore::open(dir);
  ASSERT_TRUE(store) << store.error().text();
  auto tip = store->get(cf::kMeta, b("tip"));
  ASSERT_TRUE(tip && *tip);
  EXPECT_EQ(**tip, b("kept"));
  auto blocks = store->scan(cf::kBlocks);
  ASSERT_TRUE(blocks);
  EXPECT_TRUE(blocks->empty());
  // "default", the store's ten and "later-use" make twelve; "meta" is one of the ten and isn't
  // counted again.
  EXPECT_EQ(families_on_disk(dir).size(), 12u);
}

TEST(RocksStore, PointReadsScansAndBatchOrder) {
  TempDir t;
  auto store = RocksStore::open(t / "chain");
  ASSERT_TRUE(store);
  // A read answers in two layers: the outer result says whether it worked, the inner optional
  // whether the key exists.
  auto absent = store->get(cf::kUtxo, b("nothing"));
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);

  // Pages sort after their block id in page order, unsigned bytes throughout.
  const Bytes p2 = {'d', 0x01, 0x00, 0x00, 0x00, 0x02};
  const Bytes p1 = {'d', 0x01, 0x00, 0x00, 0x00, 0x01};
  // A signed comparison would take 0xff for -1 and put this key first instead of last.
  const Bytes high = {'d', 0xff};
  const Bytes low = {'d', 0x01};
  std::vector<BatchOp> ops;
  ops.push_back(BatchOp::put(cf::kServe, high, b("h")));
  ops.push_back(BatchOp::put(cf::kServe, p2, b("2")));
  ops.push_back(BatchOp::put(cf::kServe, low, b("l")));
  ops.push_back(BatchOp::put(cf::kServe, p1, b("1")));
  // Later operations on a key win.
  ops.push_back(BatchOp::put(cf::kMeta, b("x"), b("1")));
  // The pairs run in opposite orders: x is put and then deleted, so it ends absent; y is deleted
  // and then put, so it ends as "2".
  ops.push_back(BatchOp::del(cf::kMeta, b("x")));
  ops.push_back(BatchOp::del(cf::kMeta, b("y")));
  ops.push_back(BatchOp::put(cf::kMeta, b("y"), b("2")));
  ASSERT_TRUE(store->write(std::move(ops)));

  auto serve = store->scan(cf::kServe);
  ASSERT_TRUE(serve);
  std::vector<Bytes> keys;
  for (auto& [k, v] : *serve) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<Bytes>{low, p1, p2, high}));
  // The one-at-a-time walk sees the same order and stops when told to.
  KeyValues walked;
  ASSERT_TRUE(store->for_each(cf::kServe, [&](ByteView k, ByteView v) {
    walked.emplace_back(Bytes(k.begin(), k.end()), Bytes(v.begin(), v.end()));
    // The entry on which the callback returns false has already been handed over: the third makes
    // the size 3, 3 < 3 fails, and three entries are kept.
    return walked.size() < 3;
  }));
  EXPECT_EQ(walked, KeyValues(serve->begin(), serve->begin() + 3));
  EXPECT_FALSE(store->for_each(200, [](ByteView, ByteView) { return true; }));
  EXPECT_FALSE(*store->get(cf::kMeta, b("x")));
  EXPECT_EQ(**store->get(cf::kMeta, b("y")), b("2"));
  EXPECT_TRUE(store->write({}));
}

TEST(RocksStore, BatchNamingAnUnknownFamilyWritesNothing) {
  TempDir t;
  auto store = RocksStore::open(t / "chain");
  ASSERT_TRUE(store);
  std::vector<BatchOp> ops;
  ops.push_back(BatchOp::put(cf::kMeta, b("first"), b("1")));
  // Indexes run from 0 to 9, so 10 is the first unknown one. The valid operation stands before it
  // to show that nothing is applied ahead of the failure.
  ops.push_back(BatchOp::put(10, b("k"), b("v")));
  auto w = store->write(std::move(ops));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind, StoreError::Kind::MissingFamily);
  EXPECT_EQ(w.error().text(), "missing column family 10");
  EXPECT_FALSE(*store->get(cf::kMeta, b("first")));
  EXPECT_EQ(store->get(10, b("k")).error().text(), "missing column family 10");
  EXPECT_EQ(store->scan(200).error().text(), "missing column family 200");
}

// A block reader works on its own: it outlives the store's handle and needs
// no lock the chain holds.
TEST(RocksStore, BlockReaderReadsWithoutTheChain) {
  TempDir t;
  std::optional<BlockReader> reader;
  std::mutex chain_mutex;
  {
    auto store = RocksStore::open(t / "chain");
    ASSERT_TRUE(store);
    std::vector<BatchOp> ops;
    ops.push_back(BatchOp::put(cf::kBlocks, Bytes(32, 7), b("block")));
    ASSERT_TRUE(store->write(std::move(ops)));
    reader.emplace(store->block_reader());
  }
  // Held until after the join, so the other thread's read has to finish while this mutex is taken.
  std::lock_guard held(chain_mutex);
  std::optional<Bytes> got;
  std::thread other([&] {
    auto r = reader->read_block(Bytes(32, 7));
    if (r) got = *r;
  });
  other.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, b("block"));
}

TEST(RocksStore, ALockedFolderFailsWithTheStoresText) {
  TempDir t;
  auto first = RocksStore::open(t / "chain");
  ASSERT_TRUE(first);
  // RocksDB locks an open folder, even against a second open in the same process, and first is
  // still alive here.
  auto second = RocksStore::open(t / "chain");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, StoreError::Kind::Database);
  EXPECT_NE(second.error().text().find("lock"), std::string::npos) << second.error().text();
}

TEST(RocksStore, AFolderThatCannotBeMadeFailsWithTheFileHelpersText) {
  TempDir t;
  { std::ofstream(t / "file") << "x"; }
  // The parent of the wanted folder is a regular file, so creating the directory fails and the
  // error is of kind Folder, not Database.
  auto store = RocksStore::open(t / "file" / "chain");
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().kind, StoreError::Kind::Folder);
  EXPECT_FALSE(store.error().text().empty());
}

}  // namespace
}  // namespace tallwick::node::chain
