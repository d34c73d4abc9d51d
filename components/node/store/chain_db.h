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

template <class T>
using StoreResult = Result<T, std::string>;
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
class RocksStore final : public ChainDb {
 public:
  // Creates the folder (0700) and its parents, then opens or creates the
  // database with every family, adding missing ones.
  static StoreResult<RocksStore> open(const std::filesystem::path& folder);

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
