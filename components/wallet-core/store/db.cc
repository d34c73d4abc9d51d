/*
 * Runs SQL over a SQLite connection with statements that are cached by their text and lent out.
 * prepare() finds or compiles a statement, marks it busy and binds the parameters; step() moves
 * through the rows, Row reads columns under a strict type check, and the Statement's destructor
 * hands the statement back. Db and Statement share the busy and orphaned flags of a cache entry,
 * which decide who finalizes it. table_digest() uses the same path to hash a table's content.
 */
#include "components/wallet-core/store/db.h"

#include <openssl/evp.h>

#include <cstring>

namespace tallwick::wallet_core::store {
namespace {

const char* class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    case SQLITE_BLOB:
      return "Blob";
    default:
      return "Null";
  }
}

// Lowest byte first whatever the machine's own order: 0x0102 gives 02 01 and then six zero bytes.
void put_le64(Bytes& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The count is checked first because SQLite reads an unbound parameter as NULL without an error.
// The statement must be new or reset, or the bind calls fail.
DbResult<void> bind_params(sqlite3* db, sqlite3_stmt* raw, const std::vector<Param>& params) {
  // SQLite returns the largest parameter index here, so a text that uses ?1 twice needs one value.
  const int needed = sqlite3_bind_parameter_count(raw);
  if (needed != static_cast<int>(params.size())) {
    DbError e(DbError::Kind::InvalidParameterCount);
    e.given = static_cast<int>(params.size());
    e.needed = needed;
    return fail(std::move(e));
  }
  for (int i = 0; i < needed; ++i) {
    const auto& v = params[static_cast<std::size_t>(i)].v;
    int b = SQLITE_OK;
    if (std::holds_alternative<std::monostate>(v)) {
      // SQLite numbers parameters from 1, the vector from 0.
      b = sqlite3_bind_null(raw, i + 1);
    } else if (const auto* s = std::get_if<std::string>(&v)) {
      // SQLITE_TRANSIENT makes SQLite take its own copy, so the caller's vector may be gone before
      // the first step.
      b = sqlite3_bind_text64(raw, i + 1, s->data(), s->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    } else if (const auto* bl = std::get_if<Bytes>(&v)) {
      b = sqlite3_bind_blob64(raw, i + 1, bl->data(), bl->size(), SQLITE_TRANSIENT);
    } else {
      b = sqlite3_bind_int64(raw, i + 1, std::get<int64_t>(v));
    }
    if (b != SQLITE_OK) return fail(DbError::sqlite(db, b));
  }
  return {};
}

}  // namespace

std::string DbError::text() const {
  switch (kind) {
    case Kind::Sqlite:
      return message;
    case Kind::NoRows:
      return "Query returned no rows";
    case Kind::InvalidColumnType:
      return "Invalid column type " + found + " at index: " + std::to_string(column) + ", name: " + name;
    case Kind::InvalidColumnIndex:
      return "Invalid column index: " + std::to_string(column);
    case Kind::InvalidParameterCount:
      return "Wrong number of parameters passed to query. Got " + std::to_string(given) + ", needed " +
             std::to_string(needed);
  }
  return {};
}

// Call this before anything else uses the connection, which remembers only its latest error.
// Without a connection, code and message come from rc.
DbError DbError::sqlite(sqlite3* db, int rc) {
  DbError e;
  e.code = db ? sqlite3_extended_errcode(db) : rc;
  const char* m = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  e.message = m ? m : sqlite3_errstr(rc);
  return e;
}

// SQLite would convert on its own, reading the text "12" as the integer 12, so the storage class
// is compared before a reader touches the value.
DbResult<void> Row::check(int col, int type) const {
  if (col < 0 || col >= sqlite3_column_count(s_)) {
    DbError e(DbError::Kind::InvalidColumnIndex);
    e.column = col;
    return fail(std::move(e));
  }
  const int t = sqlite3_column_type(s_, col);
  if (t != type) {
    DbError e(DbError::Kind::InvalidColumnType);
    e.column = col;
    const char* n = sqlite3_column_name(s_, col);
    e.name = n ? n : "";
    e.found = class_name(t);
    return fail(std::move(e));
  }
  return {};
}

DbResult<Bytes> Row::bytes(int col) const {
  TW_TRY(check(col, SQLITE_BLOB));
  const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(s_, col));
  const int n = sqlite3_column_bytes(s_, col);
  // SQLite gives a null pointer for a zero-length blob, which becomes an empty value.
  return p ? Bytes(p, p + n) : Bytes{};
}

DbResult<int64_t> Row::integer(int col) const {
  TW_TRY(check(col, SQLITE_INTEGER));
  return static_cast<int64_t>(sqlite3_column_int64(s_, col));
}

DbResult<std::optional<int64_t>> Row::opt_integer(int col) const {
  // A bad index does not count as NULL: it falls through to integer(), whose check reports
  // InvalidColumnIndex.
  if (col >= 0 && col < sqlite3_column_count(s_) && sqlite3_column_type(s_, col) == SQLITE_NULL)
    return std::optional<int64_t>();
  return std::optional<int64_t>(TW_TRY(integer(col)));
}

DbResult<std::optional<Bytes>> Row::opt_bytes(int col) const {
  if (col >= 0 && col < sqlite3_column_count(s_) && sqlite3_column_type(s_, col) == SQLITE_NULL)
    return std::optional<Bytes>();
  return std::optional<Bytes>(TW_TRY(bytes(col)));
}

DbResult<std::string> Row::text(int col) const {
  TW_TRY(check(col, SQLITE_TEXT));
  // The length is asked for after the text, so it counts the UTF-8 bytes just produced, including
  // zero bytes inside the value.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, col));
  return std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(s_, col)));
}

DbResult<uint32_t> Row::u32(int col) const {
  const int64_t v = TW_TRY(integer(col));
  if (v < 0 || v > int64_t{UINT32_MAX}) {
    // The kind stays at its default, Sqlite, so text() returns this message. 4294967295 still
    // passes, 4294967296 ends here.
    DbError e;
    e.message = "Integer " + std::to_string(v) + " out of range at index " + std::to_string(col);
    return fail(std::move(e));
  }
  return static_cast<uint32_t>(v);
}

// The size at which a new text clears out the idle statements. Busy ones stay, so the cache can
// grow beyond it.
constexpr std::size_t kKeptStatements = 128;

Db& Db::operator=(Db&& o) noexcept {
  if (this != &o) {
    drop_cache();
    // The v2 close puts off the real closing while a Statement still holds a prepared statement,
    // and completes once the last is finalized.
    if (db_) sqlite3_close_v2(db_);
    db_ = std::exchange(o.db_, nullptr);
    cache_ = std::move(o.cache_);
    o.cache_.clear();
  }
  return *this;
}

Db::~Db() {
  drop_cache();
  if (db_) sqlite3_close_v2(db_);
}

void Db::drop_cache() {
  for (auto& [sql, kept] : cache_) {
    if (kept->busy) {
      // The holder still points at this record, so it must outlive the map. Release gives it up,
      // and ~Statement finalizes the statement and deletes the record.
      kept->orphaned = true;
      (void)kept.release();
    } else {
      sqlite3_finalize(kept->stmt);
    }
  }
  cache_.clear();
}

Statement::~Statement() {
  // Without a record the statement belongs to this object alone. A moved-from Statement also lands
  // here with two null pointers, which finalize and delete both accept.
  if (!kept_ || kept_->orphaned) {
    sqlite3_finalize(s_);
    delete kept_;
    return;
  }
  // Reset drops the statement's read of the database; the bound values go
  // too, so that nothing bound outlives its use.
  sqlite3_reset(s_);
  sqlite3_clear_bindings(s_);
  kept_->busy = false;
}

DbResult<void> Db::exec(const std::string& sql) {
  char* err = nullptr;
  const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
  sqlite3_free(err);
  if (rc != SQLITE_OK) return fail(DbError::sqlite(db_, rc));
  return {};
}

// The returned Statement has its values bound but has not been stepped. Only the first statement
// in the text is compiled; exec() is the one that takes several.
DbResult<Statement> Db::prepare(std::string_view sql, const std::vector<Param>& params) {
  const auto compile = [&](unsigned flags) -> DbResult<sqlite3_stmt*> {
    sqlite3_stmt* raw = nullptr;
    const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), flags, &raw, nullptr);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(raw);
      return fail(DbError::sqlite(db_, rc));
    }
    return raw;
  };
  auto it = cache_.find(sql);
  if (it == cache_.end()) {
    // Compiled before the eviction below, so a text that does not parse leaves the cache as it
    // was.
    sqlite3_stmt* raw = TW_TRY(compile(SQLITE_PREPARE_PERSISTENT));
    if (cache_.size() >= kKeptStatements)
      std::erase_if(cache_, [](const auto& e) {
        // A live Statement points at this entry and will write to it when it ends.
        if (e.second->busy) return false;
        sqlite3_finalize(e.second->stmt);
        return true;
      });
    auto kept = std::make_unique<detail::CachedStatement>();
    kept->stmt = raw;
    it = cache_.emplace(std::string(sql), std::move(kept)).first;
  } else if (it->second->busy) {
    // In use (a query run from inside another's reader): one of its own,
    // finalized after.
    Statement own(TW_TRY(compile(0)));
    TW_TRY(bind_params(db_, own.raw(), params));
    return own;
  }
  it->second->busy = true;
  // From here the destructor clears the busy mark, so a failed bind also returns the statement to
  // the cache. The record sits behind a unique_ptr, so its address survives a rehash of the map.
  Statement st(it->second->stmt, it->second.get());
  TW_TRY(bind_params(db_, st.raw(), params));
  return st;
}

DbResult<bool> Statement::step() {
  const int rc = sqlite3_step(s_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(DbError::sqlite(sqlite3_db_handle(s_), rc));
}

DbResult<void> Statement::rebind(const std::vector<Param>& params) {
  // SQLite refuses to bind to a statement in mid-run, so the reset comes first. Its result is
  // ignored because it only repeats the error of the last step.
  sqlite3_reset(s_);
  sqlite3_clear_bindings(s_);
  return bind_params(sqlite3_db_handle(s_), s_, params);
}

DbResult<void> Db::run(std::string_view sql, const std::vector<Param>& params) {
  Statement st = TW_TRY(prepare(sql, params));
  // Rows are dropped, but the statement is stepped until it is done so that all its work takes
  // place.
  while (TW_TRY(st.step())) {
  }
  return {};
}

DbResult<std::vector<SecretBytes>> Db::collect_secret_rows(std::string_view sql,
                                                           const std::vector<Param>& params) {
  Statement st = TW_TRY(prepare(sql, params));
  std::vector<SecretBytes> out;
  while (TW_TRY(st.step())) {
    // A wrong storage class fails through the reader (no copy is made then);
    // a blob goes straight into wiped memory.
    if (sqlite3_column_count(st.raw()) < 1 || sqlite3_column_type(st.raw(), 0) != SQLITE_BLOB)
      return fail(st.row().bytes(0).error());
    const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(st.raw(), 0));
    // Copied now, as the pointer from SQLite is good only until the next step.
    out.emplace_back(ByteView(p, static_cast<std::size_t>(sqlite3_column_bytes(st.raw(), 0))));
  }
  return out;
}

std::string quote_identifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    // A quote inside the name is doubled, so a"b becomes "a""b" and cannot end the identifier
    // early.
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

DbResult<std::pair<std::string, Hash32>> table_digest(Db& db, std::string_view table) {
  const std::string q = quote_identifier(table);
  int n = 0;
  {
    // Prepared only to learn the column count; it is never stepped. The block ends its use before
    // the real query starts.
    Statement probe = TW_TRY(db.prepare("SELECT * FROM " + q + " LIMIT 0", {}));
    n = sqlite3_column_count(probe.raw());
  }
  std::string sql = "SELECT * FROM " + q;
  // Numbers in ORDER BY are column positions, so two columns give ORDER BY 1, 2. Rows are thus
  // hashed by content and not in storage order.
  for (int i = 1; i <= n; ++i) sql += (i == 1 ? " ORDER BY " : ", ") + std::to_string(i);
  Statement st = TW_TRY(db.prepare(sql, {}));
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  Bytes buf;
  // A lambda, so that a failing step returns from it alone and the digest context below is still
  // freed.
  auto result = [&]() -> DbResult<void> {
    while (TW_TRY(st.step())) {
      for (int c = 0; c < n; ++c) {
        buf.clear();
        sqlite3_stmt* s = st.raw();
        switch (sqlite3_column_type(s, c)) {
          case SQLITE_NULL:
            buf.push_back(0x00);
            break;
          case SQLITE_INTEGER:
            buf.push_back(0x01);
            put_le64(buf, static_cast<uint64_t>(sqlite3_column_int64(s, c)));
            break;
          case SQLITE_FLOAT: {
            const double d = sqlite3_column_double(s, c);
            uint64_t bits;
            // The bits are copied as they are, so no rounding or formatting enters the digest.
            std::memcpy(&bits, &d, 8);
            buf.push_back(0x02);
            put_le64(buf, bits);
            break;
          }
          default: {
            const bool text = sqlite3_column_type(s, c) == SQLITE_TEXT;
            const auto* p =
                text ? static_cast<const uint8_t*>(static_cast<const void*>(sqlite3_column_text(s, c)))
                     : static_cast<const uint8_t*>(sqlite3_column_blob(s, c));
            const auto len = static_cast<uint64_t>(sqlite3_column_bytes(s, c));
            buf.push_back(text ? 0x03 : 0x04);
            // The length keeps neighbours apart: "ab","c" and "a","bc" would otherwise feed the
            // same letters. The text "ab" gives 03, then 02 and seven zero bytes, then 61 62.
            put_le64(buf, len);
            if (p) buf.insert(buf.end(), p, p + len);
          }
        }
        EVP_DigestUpdate(md, buf.data(), buf.size());
      }
    }
    return {};
  }();
  Hash32 out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(md, out.data(), &len);
  EVP_MD_CTX_free(md);
  if (!result) return fail(std::move(result).error());
  return std::pair<std::string, Hash32>(std::string(table), out);
}

}  // namespace tallwick::wallet_core::store
