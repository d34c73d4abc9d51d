// The header store's connection: numbered parameters bound by value, and a
// cache of the 16 statements used last, keyed by their text, so each fixed
// statement is parsed once while it stays in use.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "components/light/light_error.h"

namespace tallwick::light::sql {

inline constexpr std::size_t kCachedStatements = 16;
inline constexpr int kBusyTimeoutMs = 5'000;

// A bound value: NULL, an integer, a blob or a text.
struct Value {
  std::variant<std::monostate, int64_t, ByteView, std::string_view> v;
  Value(std::nullopt_t) {}
  Value(int64_t n) : v(n) {}
  Value(int n) : v(int64_t{n}) {}
  Value(uint8_t n) : v(int64_t{n}) {}
  Value(uint64_t n) : v(static_cast<int64_t>(n)) {}
  Value(ByteView b) : v(b) {}
  Value(const Bytes& b) : v(ByteView(b)) {}
  template <std::size_t N>
  Value(const ByteArray<N>& b) : v(ByteView(b)) {}
  Value(std::string_view s) : v(s) {}
  Value(const std::string& s) : v(std::string_view(s)) {}
  Value(const char* s) : v(std::string_view(s)) {}
};

class Db;

// A prepared statement lent by the cache; reset when it goes back.
class Stmt {
 public:
  Stmt(Stmt&& o) noexcept : db_(o.db_), s_(std::exchange(o.s_, nullptr)), owned_(o.owned_) {}
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  // True with a row, false at the end.
  LightResult<bool> step();
  // Runs the statement to its end.
  LightResult<void> run();

  bool is_null(int col) const { return sqlite3_column_type(s_, col) == SQLITE_NULL; }
  int64_t integer(int col) const { return sqlite3_column_int64(s_, col); }
  Bytes blob(int col) const;
  std::optional<Bytes> opt_blob(int col) const;
  std::string text(int col) const;

 private:
  friend class Db;
  Stmt(Db* db, sqlite3_stmt* s, bool owned) : db_(db), s_(s), owned_(owned) {}
  Db* db_;
  sqlite3_stmt* s_;
  bool owned_;  // prepared outside the cache: finalized when it goes
};

class Db {
 public:
  Db() = default;
  Db(Db&& o) noexcept : db_(std::exchange(o.db_, nullptr)), cache_(std::move(o.cache_)) { o.cache_.clear(); }
  Db& operator=(Db&& o) noexcept;
  Db(const Db&) = delete;
  ~Db();

  // Read-write, created when missing, URI names, no connection mutex,
  // extended result codes, a 5-second busy time-out.
  static LightResult<Db> open(const std::filesystem::path& path);

  // Text without parameters: one statement or several.
  LightResult<void> exec(const char* sql);
  // The cached statement of the text, with the values bound to ?1, ?2, ...
  LightResult<Stmt> prepare(std::string_view sql, std::initializer_list<Value> params = {});
  // Prepares, binds and runs to the end; the values are not copied, as
  // they outlive the statement's use here.
  LightResult<void> run(std::string_view sql, std::initializer_list<Value> params = {});

  bool in_transaction() const { return db_ && sqlite3_get_autocommit(db_) == 0; }
  sqlite3* raw() const { return db_; }
  LightError error() const;

 private:
  friend class Stmt;
  struct Entry {
    std::string sql;
    sqlite3_stmt* stmt = nullptr;
    bool busy = false;
  };
  void give_back(sqlite3_stmt* s);
  LightResult<Stmt> prepare_bound(std::string_view sql, std::initializer_list<Value> params, bool copy);

  sqlite3* db_ = nullptr;
  std::list<Entry> cache_;  // most recently used first
};

// Runs `body` inside "BEGIN DEFERRED" .. "COMMIT"; any failure rolls back
// while the connection is still inside the transaction.
template <class F>
auto in_transaction(Db& db, F&& body) -> decltype(body()) {
  if (auto b = db.exec("BEGIN DEFERRED"); !b) return fail(std::move(b).error());
  auto r = body();
  if (r) {
    if (auto c = db.exec("COMMIT"); !c) {
      if (db.in_transaction()) (void)db.exec("ROLLBACK");
      return fail(std::move(c).error());
    }
    return r;
  }
  if (db.in_transaction()) (void)db.exec("ROLLBACK");
  return r;
}

}  // namespace tallwick::light::sql
