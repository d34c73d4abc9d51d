// One convention for every wallet.db query: bound parameters by kind, typed
// column readers, and one error for SQLite failures, a missing row, a wrong
// storage class and a wrong parameter count.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "components/wallet-core/keys/secret.h"

namespace tallwick::wallet_core::store {

struct DbError {
  enum class Kind : uint8_t { Sqlite, NoRows, InvalidColumnType, InvalidColumnIndex, InvalidParameterCount };
  Kind kind = Kind::Sqlite;
  int code = 0;               // Sqlite: the extended result code
  std::string message;        // Sqlite: the library's description
  int column = 0;             // column errors
  std::string name;           // InvalidColumnType: the column's name
  std::string found;          // InvalidColumnType: the storage class found
  int given = 0, needed = 0;  // InvalidParameterCount

  DbError() = default;
  explicit DbError(Kind k) : kind(k) {}
  std::string text() const;
  static DbError sqlite(sqlite3* db, int rc);
};

template <class T>
using DbResult = Result<T, DbError>;

// A bound value: text, blob, integer (u8, i64, u64 with its bits as i64),
// optional blob (NULL when absent).
struct Param {
  std::variant<std::monostate, std::string, Bytes, int64_t> v;
  Param(std::string_view s) : v(std::string(s)) {}
  Param(const char* s) : v(std::string(s)) {}
  Param(const std::string& s) : v(s) {}
  Param(ByteView b) : v(Bytes(b.begin(), b.end())) {}
  Param(const Bytes& b) : v(b) {}
  template <std::size_t N>
  Param(const ByteArray<N>& b) : v(Bytes(b.begin(), b.end())) {}
  Param(uint8_t n) : v(int64_t{n}) {}
  Param(uint32_t n) : v(int64_t{n}) {}
  Param(int64_t n) : v(n) {}
  Param(int n) : v(int64_t{n}) {}
  Param(uint64_t n) : v(static_cast<int64_t>(n)) {}
  Param(const std::optional<Bytes>& b) {
    if (b) v = *b;
  }
  Param(std::nullopt_t) {}
};

class Statement;

namespace detail {
// A prepared statement kept for the next use of the same SQL text; busy
// while a Statement holds it. One whose Db went first is orphaned, and its
// holder finalizes it.
struct CachedStatement {
  sqlite3_stmt* stmt = nullptr;
  bool busy = false;
  bool orphaned = false;
};
}  // namespace detail

// One row as the readers see it.
class Row {
 public:
  explicit Row(sqlite3_stmt* s) : s_(s) {}
  DbResult<Bytes> bytes(int col) const;
  DbResult<int64_t> integer(int col) const;
  DbResult<std::optional<int64_t>> opt_integer(int col) const;
  DbResult<std::optional<Bytes>> opt_bytes(int col) const;
  DbResult<std::string> text(int col) const;
  // An integer column that must lie in 0 .. 2^32 - 1.
  DbResult<uint32_t> u32(int col) const;
  sqlite3_stmt* raw() const { return s_; }

 private:
  DbResult<void> check(int col, int type) const;
  sqlite3_stmt* s_;
};

// Owns an open connection; closes it when it goes. Statements are prepared
// once per SQL text and kept for reuse: parsing a statement costs more than
// running most of ours.
class Db {
 public:
  Db() = default;
  explicit Db(sqlite3* db) : db_(db) {}
  Db(Db&& o) noexcept : db_(std::exchange(o.db_, nullptr)), cache_(std::move(o.cache_)) { o.cache_.clear(); }
  Db& operator=(Db&& o) noexcept;
  ~Db();
  sqlite3* raw() const { return db_; }
  explicit operator bool() const { return db_ != nullptr; }

  // Runs SQL text without parameters (one or more statements).
  DbResult<void> exec(const std::string& sql);
  // Runs one statement to its end with the parameters bound.
  DbResult<void> run(std::string_view sql, const std::vector<Param>& params = {});
  // Column 0 (or more, through the reader) of the first row; NoRows when none.
  template <class T>
  DbResult<T> query_row(std::string_view sql, const std::vector<Param>& params,
                        const std::function<DbResult<T>(const Row&)>& read);
  // Every row through the reader, in order; the first error ends it.
  template <class T>
  DbResult<std::vector<T>> collect_rows(std::string_view sql, const std::vector<Param>& params,
                                        const std::function<DbResult<T>(const Row&)>& read);
  // As collect_rows for secret blobs of column 0: every collected copy is
  // wiped when it goes, also the ones dropped on an error.
  DbResult<std::vector<SecretBytes>> collect_secret_rows(std::string_view sql,
                                                         const std::vector<Param>& params);
  int64_t changes() const { return sqlite3_changes64(db_); }
  // The main database's file; empty for one in memory.
  std::string file_name() const {
    const char* f = db_ ? sqlite3_db_filename(db_, "main") : nullptr;
    return f ? f : "";
  }

  // Prepares (or takes the kept statement of the same text when it is free),
  // checks the parameter count and binds; the statement goes back when its
  // owner is done with it.
  DbResult<Statement> prepare(std::string_view sql, const std::vector<Param>& params);

 private:
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Cache =
      std::unordered_map<std::string, std::unique_ptr<detail::CachedStatement>, TextHash, std::equal_to<>>;
  void drop_cache();

  sqlite3* db_ = nullptr;
  Cache cache_;
};

class Statement {
 public:
  explicit Statement(sqlite3_stmt* s, detail::CachedStatement* kept = nullptr) : s_(s), kept_(kept) {}
  Statement(Statement&& o) noexcept
      : s_(std::exchange(o.s_, nullptr)), kept_(std::exchange(o.kept_, nullptr)) {}
  Statement& operator=(Statement&&) = delete;
  ~Statement();
  // True with a row, false at the end.
  DbResult<bool> step();
  // Back to the start with new values, so a statement run many times is
  // prepared once.
  DbResult<void> rebind(const std::vector<Param>& params);
  Row row() const { return Row(s_); }
  sqlite3_stmt* raw() const { return s_; }

 private:
  sqlite3_stmt* s_;
  detail::CachedStatement* kept_;
};

template <class T>
DbResult<T> Db::query_row(std::string_view sql, const std::vector<Param>& params,
                          const std::function<DbResult<T>(const Row&)>& read) {
  Statement st = TW_TRY(prepare(sql, params));
  if (!TW_TRY(st.step())) return fail(DbError{DbError::Kind::NoRows});
  return read(st.row());
}

template <class T>
DbResult<std::vector<T>> Db::collect_rows(std::string_view sql, const std::vector<Param>& params,
                                          const std::function<DbResult<T>(const Row&)>& read) {
  Statement st = TW_TRY(prepare(sql, params));
  std::vector<T> out;
  while (TW_TRY(st.step())) out.push_back(TW_TRY(read(st.row())));
  return out;
}

// Readers of column 0, for query_row and collect_rows.
inline DbResult<Bytes> read_bytes(const Row& r) { return r.bytes(0); }
inline DbResult<int64_t> read_integer(const Row& r) { return r.integer(0); }

// Turns exactly the no-rows error into none.
template <class T>
DbResult<std::optional<T>> optional_row(DbResult<T> r) {
  if (r) return std::optional<T>(std::move(*r));
  if (r.error().kind == DbError::Kind::NoRows) return std::optional<T>();
  return fail(std::move(r).error());
}

// The SHA-256 of a table's whole content in content order, value by value:
// NULL 0x00; INTEGER 0x01 + 8 bytes LE; REAL 0x02 + 8 bytes LE; TEXT 0x03 and
// BLOB 0x04, each + length (8 bytes LE) + bytes.
DbResult<std::pair<std::string, Hash32>> table_digest(Db& db, std::string_view table);

// An SQL identifier in double quotes, inner double quotes doubled.
std::string quote_identifier(std::string_view name);

}  // namespace tallwick::wallet_core::store
