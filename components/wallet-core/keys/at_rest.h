// wallet.db, btc.db and ltc.db encrypted at rest with our SQLCipher build,
// each under its own raw key derived from the seed; a plain database is
// migrated once, and the encrypted copy is compared with the source before
// it takes the source's place.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "components/wallet-core/keys/at_rest_error.h"
#include "components/wallet-core/keys/secret.h"

struct sqlite3;

namespace tallwick::wallet_core {

struct AtRestKey {
  std::string network;
  Secret<32> key;
};

struct TableDigest {
  std::string name;
  int64_t rows = 0;
  Hash32 digest{};
  bool operator==(const TableDigest&) const = default;
};

namespace at_rest {

// An open SQLite connection; closed when it goes away unless released.
class Connection {
 public:
  Connection() = default;
  explicit Connection(sqlite3* db) : db_(db) {}
  Connection(Connection&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }
  Connection& operator=(Connection&& o) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  sqlite3* get() const { return db_; }
  sqlite3* release() {
    sqlite3* d = db_;
    db_ = nullptr;
    return d;
  }

 private:
  sqlite3* db_ = nullptr;
};

AtRestKey derive_key(const Secret<64>& seed, std::string_view network);
// "x'<64 hex digits>'", the raw-key form of the per-file key.
SecretBytes sqlcipher_key(const AtRestKey& key, std::string_view file_name);
// True for a plain SQLite file; a missing, short or other file is false.
Result<bool, AtRestError> file_kind(const std::filesystem::path& path);
// Opens read-write (creating), URI names allowed, no per-connection mutex.
Result<Connection, SqliteError> open_connection(const std::filesystem::path& path);
Result<void, AtRestError> open_keyed(sqlite3* db, const AtRestKey& key, std::string_view file_name);
// The main entry: a keyed connection to the database at `path`, migrating a
// plain file unless `require_encrypted`.
Result<Connection, AtRestError> encrypt_history(const AtRestKey& key, const std::filesystem::path& path,
                                                bool require_encrypted);
Result<std::vector<TableDigest>, SqliteError> table_summary(sqlite3* db);
Result<void, AtRestError> remove_side_files(const std::filesystem::path& path);
std::string quote_sql_text(std::string_view s);
std::string describe_error(const AtRestError& e);

}  // namespace at_rest
}  // namespace tallwick::wallet_core
