/*
 * Keeps the chain's records in a RocksDB database and turns its statuses into StoreError values.
 * Opening lists the families on disk, opens them all and puts the database with its handles into
 * one shared RocksHandle, which the store and its block readers hold together. Reads, batches and
 * walks first resolve a family index to a handle by name, so a family the database lacks gives an
 * error instead of a bad access. The folder checks and the lock serve callers that must look at a
 * folder before opening it.
 */
#include "components/node/store/chain_db.h"

#include <fmt/format.h>
#include <rocksdb/db.h>
#include <rocksdb/env.h>
#include <rocksdb/options.h>
#include <rocksdb/write_batch.h>

#include <map>

#include "components/common/fs.h"

namespace tallwick::node::chain {

std::string StoreError::text() const {
  if (kind == Kind::MissingFamily) return fmt::format("missing column family {}", detail);
  return detail;
}

// Owns the open database and its family handles. It is held by shared_ptr, so the database closes
// only when the last holder lets go.
struct RocksHandle {
  std::unique_ptr<rocksdb::DB> db;
  std::vector<rocksdb::ColumnFamilyHandle*> owned;
  std::map<std::string, rocksdb::ColumnFamilyHandle*, std::less<>> by_name;

  // RocksDB wants family handles released while the database is still open. The body runs before
  // the members are destroyed, so db is closed after this loop.
  ~RocksHandle() {
    for (auto* h : owned) db->DestroyColumnFamilyHandle(h);
  }

  // Takes ownership of raw. names must be the list the descriptors were built from, as RocksDB
  // returns the handles in descriptor order and they are paired here by position.
  static std::shared_ptr<RocksHandle> of(rocksdb::DB* raw,
                                         const std::vector<rocksdb::ColumnFamilyHandle*>& handles,
                                         const std::vector<std::string>& names) {
    auto h = std::make_shared<RocksHandle>();
    h->db.reset(raw);
    h->owned = handles;
    for (std::size_t i = 0; i < handles.size(); ++i) h->by_name.emplace(names[i], handles[i]);
    return h;
  }

  StoreResult<rocksdb::ColumnFamilyHandle*> family(uint8_t index) const {
    // An index outside the table is turned into its decimal text, so 12 is reported as "missing
    // column family 12" and the array is never read past its end.
    std::string name =
        index < kColumnFamilies.size() ? std::string(kColumnFamilies[index]) : std::to_string(index);
    auto it = by_name.find(name);
    if (it == by_name.end()) return fail(StoreError::missing_family(std::move(name)));
    return it->second;
  }

  StoreResult<std::optional<Bytes>> get(uint8_t index, ByteView key) const {
    auto* h = TW_TRY(family(index));
    rocksdb::PinnableSlice value;
    rocksdb::Slice k(reinterpret_cast<const char*>(key.data()), key.size());
    rocksdb::Status s = db->Get(rocksdb::ReadOptions(), h, k, &value);
    // An absent key is a success holding no value, which differs from a key stored with empty
    // bytes.
    if (s.IsNotFound()) return std::optional<Bytes>();
    if (!s.ok()) return fail(StoreError::database(s.ToString()));
    const auto* p = reinterpret_cast<const uint8_t*>(value.data());
    return std::optional<Bytes>(Bytes(p, p + value.size()));
  }
};

namespace {
rocksdb::Slice slice(const Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }
// Copies, because an iterator's slice is valid only until the iterator moves.
Bytes bytes(const rocksdb::Slice& s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  return Bytes(p, p + s.size());
}
}  // namespace

StoreResult<std::optional<Bytes>> BlockReader::read_block(ByteView id) const {
  return db_->get(cf::kBlocks, id);
}

namespace {

// The families to open: every one the database has, ours or not, and with
// `add` the ones it lacks.
std::vector<std::string> family_names(const std::vector<std::string>& existing, bool add) {
  std::vector<std::string> names = existing;
  if (!add) return names;
  for (std::string_view n : kColumnFamilies)
    if (std::find(names.begin(), names.end(), n) == names.end()) names.emplace_back(n);
  if (std::find(names.begin(), names.end(), rocksdb::kDefaultColumnFamilyName) == names.end())
    names.emplace_back(rocksdb::kDefaultColumnFamilyName);
  return names;
}

// Corruption, a missing path or an invalid argument counts as damage; other failures, such as a
// plain I/O error or a held lock, do not.
RocksStore::OpenError open_error(const rocksdb::Status& s) {
  return {s.ToString(), s.IsCorruption() || s.IsPathNotFound() || s.IsInvalidArgument()};
}

// Keeps the look at a folder from writing RocksDB's own log into it.
class QuietLogger final : public rocksdb::Logger {
 public:
  using rocksdb::Logger::Logv;
  void Logv(const char*, va_list) override {}
};

}  // namespace

StoreResult<RocksStore> RocksStore::open(const std::filesystem::path& folder) {
  // A folder that holds anything is never made new: a database whose
  // CURRENT or MANIFEST is lost would otherwise open empty over its files.
  const bool fresh = fresh_folder(folder);
  if (auto made = common::fs::create_private_dir(folder); !made)
    return fail(StoreError::folder(made.error().text()));

  rocksdb::DBOptions options;
  options.create_if_missing = fresh;
  options.create_missing_column_families = true;

  std::vector<std::string> existing;
  // A new folder has no database to list, so a failure here is not final: the list is emptied and
  // the open below gives the verdict. Existing families must all be named, since RocksDB refuses a
  // writable open that leaves one out.
  if (!rocksdb::DB::ListColumnFamilies(options, folder.string(), &existing).ok()) existing.clear();
  const std::vector<std::string> names = family_names(existing, true);
  std::vector<rocksdb::ColumnFamilyDescriptor> descriptors;
  for (const auto& n : names) descriptors.emplace_back(n, rocksdb::ColumnFamilyOptions());
  std::vector<rocksdb::ColumnFamilyHandle*> handles;
  rocksdb::DB* raw = nullptr;
  rocksdb::Status s = rocksdb::DB::Open(options, folder.string(), descriptors, &handles, &raw);
  if (!s.ok()) return fail(StoreError::database(s.ToString()));
  return RocksStore(RocksHandle::of(raw, handles, names));
}

Result<RocksStore, RocksStore::OpenError> RocksStore::open_read_only(const std::filesystem::path& folder) {
  rocksdb::DBOptions options;
  options.info_log = std::make_shared<QuietLogger>();
  std::vector<std::string> existing;
  if (rocksdb::Status s = rocksdb::DB::ListColumnFamilies(options, folder.string(), &existing); !s.ok())
    return fail(open_error(s));
  // Nothing is added here, because a read-only open cannot create families; has_family tells which
  // ones are there.
  const std::vector<std::string> names = family_names(existing, false);
  std::vector<rocksdb::ColumnFamilyDescriptor> descriptors;
  for (const auto& n : names) descriptors.emplace_back(n, rocksdb::ColumnFamilyOptions());
  std::vector<rocksdb::ColumnFamilyHandle*> handles;
  rocksdb::DB* raw = nullptr;
  rocksdb::Status s = rocksdb::DB::OpenForReadOnly(options, folder.string(), descriptors, &handles, &raw);
  if (!s.ok()) return fail(open_error(s));
  return RocksStore(RocksHandle::of(raw, handles, names));
}

StoreResult<FolderLock> FolderLock::take(const std::filesystem::path& folder) {
  const std::filesystem::path file = folder / "LOCK";
  std::error_code ec;
  // Checked first because LockFile would create the file. The null lock returned here counts as
  // success and holds nothing.
  if (!std::filesystem::exists(file, ec)) return FolderLock(nullptr);
  rocksdb::FileLock* lock = nullptr;
  if (rocksdb::Status s = rocksdb::Env::Default()->LockFile(file.string(), &lock); !s.ok())
    return fail(StoreError::database(s.ToString()));
  return FolderLock(lock);
}

FolderLock::~FolderLock() {
  // A moved-from lock is null, so the file is unlocked once, by the last owner.
  if (lock_) (void)rocksdb::Env::Default()->UnlockFile(lock_);
}

bool RocksStore::fresh_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  // An absent folder leaves ec clear and counts as fresh. If the check itself fails the answer is
  // false, so open will not create a database on a doubtful folder.
  if (!std::filesystem::exists(folder, ec)) return !ec;
  return std::filesystem::is_empty(folder, ec) && !ec;
}

bool RocksStore::has_family(uint8_t family) const { return db_->family(family).has_value(); }

StoreResult<std::optional<Bytes>> RocksStore::get(uint8_t family, ByteView key) {
  return db_->get(family, key);
}

// The batch is built in full before anything is written, so an unknown family in any operation
// returns with the store unchanged. Operations keep their order: a put followed by a delete of the
// same key leaves the key absent.
StoreResult<void> RocksStore::write(std::vector<BatchOp> ops) {
  rocksdb::WriteBatch batch;
  for (const BatchOp& op : ops) {
    auto* h = TW_TRY(db_->family(op.family));
    rocksdb::Status s = op.kind == BatchOp::Kind::Put ? batch.Put(h, slice(op.key), slice(op.value))
                                                      : batch.Delete(h, slice(op.key));
    if (!s.ok()) return fail(StoreError::database(s.ToString()));
  }
  rocksdb::WriteOptions wo;
  // Makes RocksDB sync its log before Write returns, so a reported success survives a crash of the
  // machine.
  wo.sync = true;
  rocksdb::Status s = db_->db->Write(wo, &batch);
  if (!s.ok()) return fail(StoreError::database(s.ToString()));
  return {};
}

StoreResult<KeyValues> RocksStore::scan(uint8_t family) {
  auto* h = TW_TRY(db_->family(family));
  std::unique_ptr<rocksdb::Iterator> it(db_->db->NewIterator(rocksdb::ReadOptions(), h));
  KeyValues out;
  for (it->SeekToFirst(); it->Valid(); it->Next()) out.emplace_back(bytes(it->key()), bytes(it->value()));
  // Valid() turns false at the end and on a read error alike; only the status tells a complete
  // result from one cut short.
  if (!it->status().ok()) return fail(StoreError::database(it->status().ToString()));
  return out;
}

// Fallback for stores without a walk of their own: it loads the whole family through scan, then
// visits it. Stopping early is still a success.
StoreResult<void> ChainDb::for_each(uint8_t family, const Visitor& visit) {
  const KeyValues pairs = TW_TRY(scan(family));
  for (const auto& [k, v] : pairs)
    if (!visit(k, v)) break;
  return {};
}

// Hands out views straight from the iterator, with no copy of the family. The iterator reads the
// state as of its creation, so writes made by the visitor do not show up in the walk.
StoreResult<void> RocksStore::for_each(uint8_t family, const Visitor& visit) {
  auto* h = TW_TRY(db_->family(family));
  std::unique_ptr<rocksdb::Iterator> it(db_->db->NewIterator(rocksdb::ReadOptions(), h));
  for (it->SeekToFirst(); it->Valid(); it->Next()) {
    const rocksdb::Slice k = it->key(), v = it->value();
    if (!visit(ByteView(reinterpret_cast<const uint8_t*>(k.data()), k.size()),
               ByteView(reinterpret_cast<const uint8_t*>(v.data()), v.size())))
      return {};
  }
  if (!it->status().ok()) return fail(StoreError::database(it->status().ToString()));
  return {};
}

}  // namespace tallwick::node::chain
