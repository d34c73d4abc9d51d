/*
 * Runs SQL on one SQLite connection and keeps prepared statements for reuse. prepare_bound finds a
 * statement by its text or compiles it, marks it busy, binds the values and lends it out as a
 * Stmt, whose destructor hands it back through give_back or finalizes it. A Stmt keeps a bare
 * pointer to its Db, so the Db must stay in place and outlive the statements it lent. SQLite
 * failures come back as LightError results carrying SQLite's own message.
 */
#include "components/light/sql.h"

namespace tallwick::light::sql {

Stmt::~Stmt() {
  // Null after a move, so a statement is given back or finalized once, by its last holder.
  if (!s_) return;
  if (owned_) {
    sqlite3_finalize(s_);
    return;
  }
  db_->give_back(s_);
}

LightResult<bool> Stmt::step() {
  int rc = sqlite3_step(s_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(db_->error());
}

LightResult<void> Stmt::run() {
  while (TW_TRY(step())) {
  }
  return {};
}

Bytes Stmt::blob(int col) const {
  // The size is asked for after the pointer, because fetching the value may convert it. SQLite
  // returns a null pointer for a zero-length blob as well as for NULL, and both become empty
  // Bytes.
  const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(s_, col));
  int n = sqlite3_column_bytes(s_, col);
  return p ? Bytes(p, p + n) : Bytes();
}

std::optional<Bytes> Stmt::opt_blob(int col) const {
  if (is_null(col)) return std::nullopt;
  return blob(col);
}

std::string Stmt::text(int col) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, col));
  int n = sqlite3_column_bytes(s_, col);
  return p ? std::string(p, static_cast<std::size_t>(n)) : std::string();
}

Db& Db::operator=(Db&& o) noexcept {
  if (this != &o) {
    this->~Db();
    db_ = std::exchange(o.db_, nullptr);
    cache_ = std::move(o.cache_);
    o.cache_.clear();
  }
  return *this;
}

Db::~Db() {
  // Statements go first: sqlite3_close_v2 keeps the connection open for as long as one is left
  // unfinalized.
  for (Entry& e : cache_) sqlite3_finalize(e.stmt);
  cache_.clear();
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

LightResult<Db> Db::open(const std::filesystem::path& path) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  Db db;
  // Stored before rc is checked, since SQLite can hand out a handle even when opening fails; the
  // destructor then closes it, after its message is read.
  db.db_ = raw;
  if (rc != SQLITE_OK) {
    if (!raw) return fail(LightError::db(sqlite3_errstr(rc)));
    return fail(db.error());
  }
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);
  return db;
}

LightError Db::error() const { return LightError::db(db_ ? sqlite3_errmsg(db_) : "no connection"); }

LightResult<void> Db::exec(const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
    LightError e = LightError::db(msg ? msg : sqlite3_errmsg(db_));
    sqlite3_free(msg);
    return fail(std::move(e));
  }
  return {};
}

void Db::give_back(sqlite3_stmt* s) {
  sqlite3_reset(s);
  // Values bound by Db::run are not copied, so their pointers must not stay in a cached statement.
  sqlite3_clear_bindings(s);
  for (Entry& e : cache_)
    if (e.stmt == s) {
      e.busy = false;
      return;
    }
  sqlite3_finalize(s);  // dropped from the cache while it was lent
}

LightResult<Stmt> Db::prepare(std::string_view sql, std::initializer_list<Value> params) {
  return prepare_bound(sql, params, true);
}

LightResult<Stmt> Db::prepare_bound(std::string_view sql, std::initializer_list<Value> params, bool copy) {
  sqlite3_stmt* s = nullptr;
  bool owned = false;
  auto it = cache_.begin();
  for (; it != cache_.end(); ++it)
    if (it->sql == sql) break;
  if (it != cache_.end() && !it->busy) {
    // splice moves the list node itself, so `it` still points at the entry now in front.
    cache_.splice(cache_.begin(), cache_, it);
    s = it->stmt;
    it->busy = true;
  } else {
    if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &s, nullptr) != SQLITE_OK)
      return fail(error());
    if (it != cache_.end()) {
      owned = true;  // the cached one is lent out: a second user gets its own
    } else {
      cache_.push_front(Entry{std::string(sql), s, true});
      if (cache_.size() > kCachedStatements) {
        // The least recently used one goes; if it is lent, its holder finalizes it.
        Entry last = std::move(cache_.back());
        cache_.pop_back();
        if (!last.busy) sqlite3_finalize(last.stmt);
      }
    }
  }
  // Wrapped before binding, so that a failed bind below still gives the statement back.
  Stmt st(this, s, owned);
  // A lent statement may be stepped after the caller's values are gone.
  const sqlite3_destructor_type keep = copy ? SQLITE_TRANSIENT : SQLITE_STATIC;
  // SQLite numbers parameters from 1.
  int i = 1;
  for (const Value& p : params) {
    int rc = SQLITE_OK;
    if (std::holds_alternative<std::monostate>(p.v)) {
      rc = sqlite3_bind_null(s, i);
    } else if (const auto* n = std::get_if<int64_t>(&p.v)) {
      rc = sqlite3_bind_int64(s, i, *n);
    } else if (const auto* b = std::get_if<ByteView>(&p.v)) {
      // An empty blob stays a blob, not NULL.
      static const uint8_t kEmpty = 0;
      rc = sqlite3_bind_blob64(s, i, b->empty() ? &kEmpty : b->data(), b->size(), keep);
    } else {
      auto t = std::get<std::string_view>(p.v);
      rc = sqlite3_bind_text64(s, i, t.data(), t.size(), keep, SQLITE_UTF8);
    }
    if (rc != SQLITE_OK) return fail(error());
    ++i;
  }
  return st;
}

LightResult<void> Db::run(std::string_view sql, std::initializer_list<Value> params) {
  Stmt st = TW_TRY(prepare_bound(sql, params, false));
  return st.run();
}

}  // namespace tallwick::light::sql
