// The chain store's database: ten column families addressed by index, the
// four-operation interface the chain uses, and its RocksDB implementation.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"

namespace rocksdb {
class FileLock;
}

namespace tallwick::node::chain {

namespace cf {
inline constexpr uint8_t kBlocks = 0;
inline constexpr uint8_t kIndex = 1;
inline constexpr uint8_t kUtxo = 2;
inline constexpr uint8_t kUndo = 3;
inline constexpr uint8_t kMeta = 4;
inline constexpr uint8_t kStakes = 5;
inline constexpr uint8_t kServe = 6;
inline constexpr uint8_t kProofs = 7;
inline constexpr uint8_t kSeeds = 8;
inline constexpr uint8_t kDelegation = 9;
inline constexpr std::size_t kCount = 10;
}  // namespace cf

// The families in index order; a family's index is its position here.
inline constexpr std::array<std::string_view, cf::kCount> kColumnFamilies = {
    "blocks", "index", "utxo", "undo", "meta", "stakes", "serve", "proofs", "seeds", "delegation"};

struct BatchOp {
  enum class Kind : uint8_t { Put, Delete };
  Kind kind = Kind::Put;
  uint8_t family = 0;
  Bytes key;
  Bytes value;  // Put only

  static BatchOp put(uint8_t family, Bytes key, Bytes value) {
    return {Kind::Put, family, std::move(key), std::move(value)};
  }
  static BatchOp del(uint8_t family, Bytes key) { return {Kind::Delete, family, std::move(key), {}}; }
  bool operator==(const BatchOp&) const = default;
};

// A failure of the store's folder or database; the texts are the file
// helper's and RocksDB's own.
struct StoreError {
  enum class Kind : uint8_t { Folder, Database, MissingFamily };
  Kind kind = Kind::Database;
  std::string detail;  // Folder, Database: the text; MissingFamily: the family's name

  static StoreError folder(std::string text) { return {Kind::Folder, std::move(text)}; }
  static StoreError database(std::string text) { return {Kind::Database, std::move(text)}; }
  static StoreError missing_family(std::string name) { return {Kind::MissingFamily, std::move(name)}; }
  std::string text() const;
  bool operator==(const StoreError&) const = default;
};

template <class T>
using StoreResult = Result<T, StoreError>;
using KeyValues = std::vector<std::pair<Bytes, Bytes>>;

struct RocksHandle;

// Reads stored blocks without going through the chain (and its mutex).
class BlockReader {
 public:
  explicit BlockReader(std::shared_ptr<const RocksHandle> db) : db_(std::move(db)) {}
  StoreResult<std::optional<Bytes>> read_block(ByteView id) const;

 private:
  std::shared_ptr<const RocksHandle> db_;
};

class ChainDb {
 public:
  virtual ~ChainDb() = default;
  virtual StoreResult<std::optional<Bytes>> get(uint8_t family, ByteView key) = 0;
  // One atomic, synced batch; later operations on a key win.
  virtual StoreResult<void> write(std::vector<BatchOp> ops) = 0;
  // Every pair of the family in ascending unsigned key order.
  virtual StoreResult<KeyValues> scan(uint8_t family) = 0;
  virtual BlockReader block_reader() = 0;

  // Visits the pairs of the family in ascending key order, one at a time, so
  // that a walk over a large family never holds it whole; the visitor
  // returns false to stop early. The views last until the visitor returns.
  using Visitor = std::function<bool(ByteView key, ByteView value)>;
  virtual StoreResult<void> for_each(uint8_t family, const Visitor& visit);
};

// Copies share the database; it closes when the last copy (or block reader) goes.
// The database's own lock on a folder, held while the folder is looked at and
// moved, so that a store that is open elsewhere is never set aside. A folder
// without a LOCK file has never had a database open in it; it is left as it is.
class FolderLock {
 public:
  static StoreResult<FolderLock> take(const std::filesystem::path& folder);
  FolderLock(FolderLock&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
  FolderLock& operator=(FolderLock&&) = delete;
  ~FolderLock();

 private:
  explicit FolderLock(rocksdb::FileLock* lock) : lock_(lock) {}
  rocksdb::FileLock* lock_ = nullptr;
};

class RocksStore final : public ChainDb {
 public:
  // Creates the folder (0700) and its parents, then opens the database with
  // every family, adding missing ones. Only an absent or empty folder gets a
  // new database.
  static StoreResult<RocksStore> open(const std::filesystem::path& folder);
  // Why a database did not open; `damaged` when its own files are missing
  // or unreadable (not the disk failing, not a folder it may not read).
  struct OpenError {
    std::string text;
    bool damaged = false;
  };
  // A look at an existing database that writes nothing into its folder (no
  // lock, no log, no recovery written back) and deletes nothing, so that a
  // damaged folder can still be set aside whole. Only the families it has
  // are open; writes fail.
  static Result<RocksStore, OpenError> open_read_only(const std::filesystem::path& folder);
  // Whether the folder is absent or empty.
  static bool fresh_folder(const std::filesystem::path& folder);
  bool has_family(uint8_t family) const;

  StoreResult<std::optional<Bytes>> get(uint8_t family, ByteView key) override;
  StoreResult<void> write(std::vector<BatchOp> ops) override;
  StoreResult<KeyValues> scan(uint8_t family) override;
  BlockReader block_reader() override { return BlockReader(db_); }
  StoreResult<void> for_each(uint8_t family, const Visitor& visit) override;

 private:
  explicit RocksStore(std::shared_ptr<RocksHandle> db) : db_(std::move(db)) {}
  std::shared_ptr<RocksHandle> db_;
};

}  // namespace tallwick::node::chain
