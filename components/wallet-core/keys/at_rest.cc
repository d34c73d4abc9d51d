/*
 * Keeps a wallet's SQLite history encrypted with SQLCipher and converts a plain file when it is
 * opened. encrypt_history looks at the first 16 bytes; a plain file goes through migrate, which
 * exports it to a temporary file beside it, reopens and compares that copy, and only then renames
 * it over the original. A successful call ends with a keyed connection. Keys form a chain: the
 * seed gives the at-rest key, and that key with the file name and network gives the database's
 * key. A file that is renamed therefore no longer opens.
 */
#include "components/wallet-core/keys/at_rest.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

#include "base/fatal.h"
#include "components/common/fs.h"
#include "components/common/hash.h"
#include "components/wallet-core/keys/crypto.h"
#include "components/wallet-core/keys/sealed_file.h"

namespace tallwick::wallet_core {

namespace at_rest {

// Takes over the other handle and leaves null behind, so only one object closes it. The connection
// held before is closed first, which is how migrate lets go of its source by assigning
// Connection(). Without the self check, a self-move would close the handle and lose it.
Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    if (db_) sqlite3_close_v2(db_);
    db_ = o.db_;
    o.db_ = nullptr;
  }
  return *this;
}

Connection::~Connection() {
  if (db_) sqlite3_close_v2(db_);
}

namespace {

using Kind = AtRestError::Kind;

AtRestError error(Kind k, const std::string& name, std::string detail = {}) {
  return AtRestError::of(k, name, std::move(detail));
}

// SQLite leaves the handle null when it has no memory for one, hence the fixed text.
std::string errmsg(sqlite3* db) { return db ? sqlite3_errmsg(db) : "out of memory"; }

bool busy_code(int rc) {
  // Extended codes carry the primary code in their low byte: SQLITE_BUSY_SNAPSHOT is 517 = 0x205,
  // and the mask leaves 5, SQLITE_BUSY.
  int primary = rc & 0xff;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

struct Stmt {
  sqlite3_stmt* s = nullptr;
  ~Stmt() { sqlite3_finalize(s); }
};

// The first column of the first row of a query; the library's code on failure.
struct Cell {
  int rc = SQLITE_OK;
  bool has_row = false;
  std::optional<std::string> text;
  // Stays 0 for NULL and for a query without rows; look at text or has_row where that matters.
  int64_t integer = 0;
};

Cell query_one(sqlite3* db, const char* sql) {
  Cell c;
  Stmt st;
  c.rc = sqlite3_prepare_v2(db, sql, -1, &st.s, nullptr);
  if (c.rc != SQLITE_OK) return c;
  int step = sqlite3_step(st.s);
  if (step == SQLITE_ROW) {
    c.has_row = true;
    if (sqlite3_column_type(st.s, 0) != SQLITE_NULL) {
      // Copied at once, because SQLite's pointer is good only until the statement moves on or is
      // finalized.
      c.text = reinterpret_cast<const char*>(sqlite3_column_text(st.s, 0));
      c.integer = sqlite3_column_int64(st.s, 0);
    }
    c.rc = SQLITE_OK;
  } else if (step != SQLITE_DONE) {
    c.rc = step;
  }
  return c;
}

// Statement text that holds the key, NUL-terminated, in a wiping buffer.
SecretBytes text_of(std::initializer_list<ByteView> parts) {
  // The size is summed up first, with one byte for the closing NUL, so the buffer never has to
  // grow and leave key bytes in freed memory.
  std::size_t n = 1;
  for (auto p : parts) n += p.size();
  SecretBytes out(n);
  std::size_t at = 0;
  for (auto p : parts) {
    if (!p.empty()) std::memcpy(out.data() + at, p.data(), p.size());
    at += p.size();
  }
  out.data()[at] = 0;
  return out;
}

// sql must end in a NUL, as text_of makes it, since sqlite3_exec reads up to there.
int exec_secret(sqlite3* db, const SecretBytes& sql) {
  return sqlite3_exec(db, reinterpret_cast<const char*>(sql.data()), nullptr, nullptr, nullptr);
}

// Inner quotes are doubled so that they can't end the identifier early: a"b becomes "a""b".
std::string quote_ident(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

void feed_u64(common::hash::Sha256& h, uint64_t v) {
  uint8_t b[8];
  // Low byte first on every machine: 258 = 0x0102 is fed as 02 01 and six zero bytes.
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
  h.update(ByteView(b, 8));
}

void silence_cipher_log() {
  static std::once_flag once;
  std::call_once(once, [] {
    sqlite3* db = nullptr;
    if (sqlite3_open(":memory:", &db) == SQLITE_OK)
      sqlite3_exec(db, "PRAGMA cipher_log_level = NONE;", nullptr, nullptr, nullptr);
    // Closed after a failed open too, because SQLite may still have handed back a handle.
    sqlite3_close(db);
  });
}

std::filesystem::path with_suffix(const std::filesystem::path& p, std::string_view suffix) {
  // += appends to the file name without a separator, so history.db becomes history.db-wal.
  std::filesystem::path out = p;
  out += std::string(suffix);
  return out;
}

// A failure of step 4 or 6: the busy texts, else the file cannot be read.
AtRestError read_failure(int rc, const std::string& name) {
  if (busy_code(rc)) return error(Kind::EncryptFailed, name, "another program has it open");
  return error(Kind::Damaged, name, "it can't be read");
}

Result<void, AtRestError> sync_file(const std::filesystem::path& p, const std::string& name) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return fail(error(Kind::EncryptFailed, name, std::strerror(errno)));
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  // Saved before close, which may overwrite errno.
  int e = errno;
  ::close(fd);
  if (rc != 0) return fail(error(Kind::EncryptFailed, name, std::strerror(e)));
  return {};
}

// Steps 2 to 19 of the migration; P is left as it was until the rename.
Result<void, AtRestError> migrate(const AtRestKey& key, const std::filesystem::path& path,
                                  const std::filesystem::path& tmp, const std::string& name) {
  // The empty suffix is the temporary file itself. A leftover from an interrupted run has to go,
  // or ATTACH would open it instead of starting a new database.
  for (const char* side : {"", "-wal", "-shm", "-journal"}) {
    std::error_code ec;
    std::filesystem::remove(with_suffix(tmp, side), ec);
  }
  auto src = open_connection(path);
  if (!src) return fail(error(Kind::EncryptFailed, name, src.error().text()));
  sqlite3* db = src->get();
  if (sqlite3_exec(db, "PRAGMA trusted_schema = OFF;", nullptr, nullptr, nullptr) != SQLITE_OK)
    return fail(error(Kind::EncryptFailed, name, errmsg(db)));
  Cell c = query_one(db, "SELECT COUNT(*) FROM sqlite_master WHERE type IN ('trigger', 'view')");
  if (c.rc != SQLITE_OK) return fail(read_failure(c.rc, name));
  // The comparison of the two files further down covers tables only, so a trigger or view would go
  // unchecked.
  if (c.integer > 0)
    return fail(error(Kind::Damaged, name, "it holds triggers or views no store of ours has"));
  // Brings pages that are still in the WAL into the main file. The side files are deleted before
  // the rename, so nothing may be left in them.
  c = query_one(db, "PRAGMA wal_checkpoint(TRUNCATE)");
  if (c.rc != SQLITE_OK) return fail(error(Kind::EncryptFailed, name, errmsg(db)));
  // The first column is the checkpoint's busy flag: it is 1 when another connection kept it from
  // finishing, although the statement itself succeeded.
  if (c.integer != 0) return fail(error(Kind::EncryptFailed, name, "another program has it open"));
  c = query_one(db, "PRAGMA integrity_check");
  if (c.rc != SQLITE_OK) return fail(read_failure(c.rc, name));
  if (c.text != "ok") return fail(error(Kind::Damaged, name, "its integrity check failed"));
  auto source = table_summary(db);
  if (!source) return fail(error(Kind::EncryptFailed, name, source.error().text()));
  // sqlcipher_export doesn't carry user_version over, so it is read here and set on the copy after
  // the export.
  c = query_one(db, "PRAGMA user_version");
  if (c.rc != SQLITE_OK) return fail(error(Kind::EncryptFailed, name, errmsg(db)));
  const int64_t user_version = c.integer;

  // The key is made for the final file name and not the temporary one, because the name goes into
  // the key and the copy is about to take that name.
  SecretBytes key_text = sqlcipher_key(key, name);
  std::string quoted = quote_sql_text(tmp.native());
  // The key stands in double quotes, so the single quotes inside its x'...' form need no doubling;
  // the path stands in single quotes and does.
  int rc = exec_secret(db, text_of({as_bytes("ATTACH DATABASE '"), as_bytes(quoted),
                                    as_bytes("' AS at_rest KEY \""), key_text.view(), as_bytes("\";")}));
  if (rc != SQLITE_OK) return fail(error(Kind::EncryptFailed, name, "the encrypted copy could not be made"));
  Cell exported = query_one(db, "SELECT sqlcipher_export('at_rest')");
  // The error is kept for later so that DETACH still runs, and its text is copied because DETACH
  // would replace SQLite's message.
  std::optional<std::string> export_error;
  if (exported.rc != SQLITE_OK) {
    export_error = errmsg(db);
  } else {
    std::string set = fmt::format("PRAGMA at_rest.user_version = {};", user_version);
    if (sqlite3_exec(db, set.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) export_error = errmsg(db);
  }
  if (sqlite3_exec(db, "DETACH DATABASE at_rest;", nullptr, nullptr, nullptr) != SQLITE_OK)
    return fail(error(Kind::EncryptFailed, name, errmsg(db)));
  if (export_error) return fail(error(Kind::EncryptFailed, name, *export_error));
  // Closes the source before its file is replaced; db is dangling from here on.
  src = Connection();

  {
    // A fresh connection keyed like any later one reads the copy back, so a copy that can't be
    // opened is found while the original is still in place.
    auto copy = open_connection(tmp);
    if (!copy) return fail(error(Kind::EncryptFailed, name, copy.error().text()));
    auto keyed = open_keyed(copy->get(), key, name);
    if (!keyed) return fail(error(Kind::EncryptFailed, name, keyed.error().text()));
    c = query_one(copy->get(), "PRAGMA integrity_check");
    if (c.rc != SQLITE_OK) return fail(error(Kind::EncryptFailed, name, errmsg(copy->get())));
    if (c.text != "ok") return fail(error(Kind::EncryptFailed, name, "the encrypted copy didn't check out"));
    auto copied = table_summary(copy->get());
    if (!copied) return fail(error(Kind::EncryptFailed, name, copied.error().text()));
    if (*copied != *source)
      return fail(error(Kind::EncryptFailed, name, "the encrypted copy didn't match the original"));
  }
  // The order matters. The copy must be on disk before the rename, or a crash could leave the name
  // on incomplete data. The old side files go first as well, because a plain WAL or journal must
  // not end up beside the encrypted file.
  TW_TRY(sync_file(tmp, name));
  TW_TRY(remove_side_files(path));
  if (::rename(tmp.c_str(), path.c_str()) != 0)
    return fail(error(Kind::EncryptFailed, name, std::strerror(errno)));
  // The rename is done; a folder that cannot be synced does not undo it.
  (void)common::fs::sync_dir(path.has_parent_path() ? path.parent_path() : std::filesystem::path("."));
  TW_TRY(remove_side_files(tmp));
  return {};
}

}  // namespace

AtRestKey derive_key(const Secret<64>& seed, std::string_view network) {
  // The network isn't part of this derivation. Two networks get the same bytes from one seed and
  // part only in sqlcipher_key, which puts the network into its info text.
  auto k = crypto::hkdf_sha256(seed.view(), {}, as_bytes("tallwick/at-rest/v1"), 32);
  if (!k) TW_FATAL("HKDF could not expand the at-rest key");  // 32 bytes of HKDF cannot fail
  AtRestKey out{std::string(network), {}};
  std::memcpy(out.key.data(), k->data(), 32);
  return out;
}

// Gives SQLCipher's raw-key form, x'...' around 64 hex digits, 67 bytes in all; in that form the
// digits are the key itself and not a passphrase to stretch. For history.db on a network called
// main, the info text is sqlcipher|history.db|main.
SecretBytes sqlcipher_key(const AtRestKey& key, std::string_view file_name) {
  std::string info = fmt::format("sqlcipher|{}|{}", file_name, key.network);
  auto k = crypto::hkdf_sha256(key.key.view(), {}, as_bytes(info), 32);
  if (!k) TW_FATAL("HKDF could not expand a database key");
  static constexpr char digits[] = "0123456789abcdef";
  SecretBytes out(67);
  out.data()[0] = 'x';
  out.data()[1] = '\'';
  for (std::size_t i = 0; i < 32; ++i) {
    // Byte i fills places 2 + 2i and 3 + 2i, so byte 31 lands on 64 and 65, just before the
    // closing quote at 66.
    out.data()[2 + 2 * i] = static_cast<uint8_t>(digits[k->data()[i] >> 4]);
    out.data()[3 + 2 * i] = static_cast<uint8_t>(digits[k->data()[i] & 0xf]);
  }
  out.data()[66] = '\'';
  return out;
}

// True means a plain SQLite file. A missing file, one under 16 bytes and one that starts
// differently all give false, and encrypt_history leaves it to the keyed open to tell whether they
// can be used.
Result<bool, AtRestError> file_kind(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return false;
    return fail(error(Kind::Io, file_name_of(path), std::strerror(errno)));
  }
  uint8_t head[16];
  std::size_t got = 0;
  while (got < sizeof head) {
    ssize_t n = ::read(fd, head + got, sizeof head - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return fail(error(Kind::Io, file_name_of(path), std::strerror(e)));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // The header is 15 characters and a NUL, which makes the 16 bytes compared.
  return got == sizeof head && std::memcmp(head, "SQLite format 3\0", 16) == 0;
}

Result<Connection, SqliteError> open_connection(const std::filesystem::path& path) {
  sqlite3* db = nullptr;
  // NOMUTEX drops SQLite's own lock on the connection, so only one thread may use it at a time.
  // CREATE means that a missing file is no error.
  int rc = sqlite3_open_v2(path.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  // Wrapped before rc is checked, so that a handle returned by a failed open is closed too.
  Connection c(db);
  if (rc != SQLITE_OK) return fail(SqliteError::failed(errmsg(db)));
  return c;
}

Result<void, AtRestError> open_keyed(sqlite3* db, const AtRestKey& key, std::string_view file_name) {
  const std::string name(file_name);
  SecretBytes key_text = sqlcipher_key(key, file_name);
  // The key text as an SQL string literal: its quotes doubled.
  SecretBytes quoted(2 * key_text.size());
  // The key text holds two quotes, so its 67 bytes become 69; the buffer has room for doubling
  // each byte and is then cut to n.
  std::size_t n = 0;
  for (uint8_t ch : key_text.view()) {
    quoted.data()[n++] = ch;
    if (ch == '\'') quoted.data()[n++] = ch;
  }
  quoted.truncate(n);
  if (exec_secret(db, text_of({as_bytes("PRAGMA key = '"), quoted.view(), as_bytes("';")})) != SQLITE_OK)
    return fail(error(Kind::NotThisWallet, name));
  Cell v = query_one(db, "PRAGMA cipher_version");
  if (v.rc != SQLITE_OK || !v.has_row || !v.text || v.text->empty()) return fail(error(Kind::NoCipher, name));
  if (query_one(db, "SELECT COUNT(*) FROM sqlite_master").rc != SQLITE_OK)
    return fail(error(Kind::NotThisWallet, name));
  return {};
}

Result<std::vector<TableDigest>, SqliteError> table_summary(sqlite3* db) {
  std::vector<TableDigest> out;
  {
    Stmt st;
    // SQLite's internal tables, such as sqlite_sequence, are left out, and sorting by name puts
    // the tables of both files in the same order.
    const char* sql =
        "SELECT name FROM sqlite_master\n             WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
        "ORDER BY name";
    if (sqlite3_prepare_v2(db, sql, -1, &st.s, nullptr) != SQLITE_OK)
      return fail(SqliteError::failed(errmsg(db)));
    int rc;
    while ((rc = sqlite3_step(st.s)) == SQLITE_ROW) {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st.s, 0));
      out.push_back({p ? p : "", 0, {}});
    }
    if (rc != SQLITE_DONE) return fail(SqliteError::failed(errmsg(db)));
  }
  for (auto& t : out) {
    const std::string q = quote_ident(t.name);
    Cell count = query_one(db, ("SELECT COUNT(*) FROM " + q).c_str());
    if (count.rc != SQLITE_OK) return fail(SqliteError::failed(errmsg(db)));
    t.rows = count.integer;
    int k;
    {
      Stmt st;
      if (sqlite3_prepare_v2(db, ("SELECT * FROM " + q + " LIMIT 0").c_str(), -1, &st.s, nullptr) !=
          SQLITE_OK)
        return fail(SqliteError::failed(errmsg(db)));
      k = sqlite3_column_count(st.s);
    }
    std::string order;
    // Three columns give "1, 2, 3". Sorting by each column makes the digest independent of the
    // order in which a file stores its rows.
    for (int i = 1; i <= k; ++i) order += (i > 1 ? ", " : "") + std::to_string(i);
    Stmt st;
    if (sqlite3_prepare_v2(db, ("SELECT * FROM " + q + " ORDER BY " + order).c_str(), -1, &st.s, nullptr) !=
        SQLITE_OK)
      return fail(SqliteError::failed(errmsg(db)));
    common::hash::Sha256 h;
    int rc;
    while ((rc = sqlite3_step(st.s)) == SQLITE_ROW) {
      for (int i = 0; i < k; ++i) {
        // Each value is fed as a type byte and then eight bytes, or a length and the content, with
        // nothing after the type for NULL. Neighbours can't run together: 'ab', 'c' and 'a', 'bc'
        // differ in their lengths, and NULL, 0 and '' in their type bytes.
        switch (sqlite3_column_type(st.s, i)) {
          case SQLITE_NULL:
            h.update(ByteView(reinterpret_cast<const uint8_t*>("\0"), 1));
            break;
          case SQLITE_INTEGER:
            h.update(ByteView(reinterpret_cast<const uint8_t*>("\x01"), 1));
            feed_u64(h, static_cast<uint64_t>(sqlite3_column_int64(st.s, i)));
            break;
          case SQLITE_FLOAT: {
            double d = sqlite3_column_double(st.s, i);
            uint64_t bits;
            std::memcpy(&bits, &d, 8);
            h.update(ByteView(reinterpret_cast<const uint8_t*>("\x02"), 1));
            feed_u64(h, bits);
            break;
          }
          case SQLITE_TEXT: {
            const auto* p = sqlite3_column_text(st.s, i);
            auto n = static_cast<std::size_t>(sqlite3_column_bytes(st.s, i));
            h.update(ByteView(reinterpret_cast<const uint8_t*>("\x03"), 1));
            feed_u64(h, n);
            h.update(ByteView(p, n));
            break;
          }
          default: {
            const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(st.s, i));
            auto n = static_cast<std::size_t>(sqlite3_column_bytes(st.s, i));
            h.update(ByteView(reinterpret_cast<const uint8_t*>("\x04"), 1));
            feed_u64(h, n);
            // For an empty blob SQLite returns a null pointer.
            if (n) h.update(ByteView(p, n));
            break;
          }
        }
      }
    }
    // Any other code means the rows ended early, and the digest would cover only part of the
    // table.
    if (rc != SQLITE_DONE) return fail(SqliteError::failed(errmsg(db)));
    t.digest = h.finish();
  }
  return out;
}

Result<void, AtRestError> remove_side_files(const std::filesystem::path& path) {
  for (const char* side : {"-wal", "-shm", "-journal"}) {
    auto p = with_suffix(path, side);
    // A side file that isn't there is the normal case and no error.
    if (::unlink(p.c_str()) != 0 && errno != ENOENT)
      return fail(error(Kind::Io, file_name_of(p), std::strerror(errno)));
  }
  return {};
}

// Doubles single quotes, so it's becomes it''s. The caller adds the outer quotes, unlike with
// quote_ident.
std::string quote_sql_text(std::string_view s) {
  std::string out;
  for (char c : s) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out;
}

Result<Connection, AtRestError> encrypt_history(const AtRestKey& key, const std::filesystem::path& path,
                                                bool require_encrypted) {
  silence_cipher_log();
  const std::string name = file_name_of(path);
  const auto tmp = with_suffix(path, ".at-rest-new");
  bool plain = TW_TRY(file_kind(path));
  // Refused before anything is written, so the plain file stays as it was.
  if (plain && require_encrypted) return fail(error(Kind::Plain, name));
  if (plain) TW_TRY(migrate(key, path, tmp, name));
  std::error_code ec;
  // Also clears a temporary file left by an earlier run when the history is already encrypted and
  // migrate isn't called.
  std::filesystem::remove(tmp, ec);
  auto conn = open_connection(path);
  if (!conn) return fail(error(Kind::Io, name, conn.error().text()));
  TW_TRY(open_keyed(conn->get(), key, name));
  return std::move(*conn);
}

std::string describe_error(const AtRestError& e) { return e.text(); }

}  // namespace at_rest
}  // namespace tallwick::wallet_core
