// Test support of the wallet store: a fresh folder, the phrases the tests
// share, and rows written as the scan would write them.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <vector>

#include "components/wallet-core/store/db.h"

namespace tallwick::wallet_core::store::testing {

// BIP-39 reference phrases: all-zero entropy and 0x7f repeated.
inline constexpr char kZeroPhrase[] =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";
inline constexpr char kPhrase[] =
    "legal winner thank year wave sausage worth useful legal winner thank yellow";

// A folder of its own, removed with the object.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    char tmpl[] = "/tmp/tw-store-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

// A coins row with the given fields, unspent.
inline DbResult<void> insert_coin(Db& db, const Hash32& txid, uint32_t vout, uint64_t amount,
                                  const Hash32& lock, uint64_t height, bool coinbase, uint8_t kind,
                                  const Bytes& output) {
  return db.run(
      "INSERT INTO coins (txid, vout, amount, lock, height, coinbase, kind, output) VALUES (?1, ?2, ?3, ?4, "
      "?5, "
      "?6, ?7, ?8)",
      {txid, vout, amount, lock, height, int64_t{coinbase}, int64_t{kind}, output});
}

// A blocks row, over any earlier one at the height.
inline DbResult<void> put_block_row(Db& db, uint64_t height, const Hash32& hash, const Hash32& filter_root) {
  return db.run("INSERT OR REPLACE INTO blocks (height, hash, filter_root) VALUES (?1, ?2, ?3)",
                {height, hash, filter_root});
}

// The locks of one key chain's addresses, by index.
inline DbResult<std::vector<Bytes>> address_locks(Db& db, uint32_t chain) {
  return db.collect_rows<Bytes>("SELECT lock FROM addresses WHERE chain = ?1 ORDER BY idx", {chain},
                                read_bytes);
}

}  // namespace tallwick::wallet_core::store::testing
