/*
 * Keeps a light client's headers and everything learned about them in one SQLite database, and
 * answers questions about the active chain by joining against it. Opening a store creates or
 * checks its tables and makes sure it belongs to the given network, with genesis already active,
 * before any other call runs. All known headers, side branches included, sit in one table linked
 * by parent id, while the active table maps each height to one of them; set_active moves that map
 * from branch to branch. Records such as votes, downloads and uncertain blocks are keyed by block
 * id, so a branch switch leaves them alone and a join decides which ones count. Stored bytes are
 * checked when read, and damage comes back as a corrupt error rather than a wrong value.
 */
#include "components/light/headers.h"

#include <algorithm>
#include <limits>
#include <system_error>

#include "components/consensus/pow/pow.h"
#include "components/consensus/stake/ffg_records.h"
#include "components/consensus/stake/genesis.h"

namespace tallwick::light {

namespace codec = common::codec;
using consensus::Block;

namespace {

// Runs on each open, so every statement must be harmless on a store that already has content. The
// primary key of contained starts with txid because tx_confirmed looks rows up by transaction. WAL
// mode is why open_or_set_aside has two side files to move along with the database.
constexpr const char* kSchema =
    "PRAGMA journal_mode = WAL;"
    "CREATE TABLE IF NOT EXISTS headers (hash BLOB PRIMARY KEY, height INTEGER NOT NULL, header BLOB NOT "
    "NULL,"
    " work BLOB NOT NULL, last_of_algo BLOB NOT NULL, proof_hash BLOB NOT NULL, last_merged BLOB, seed BLOB);"
    "CREATE TABLE IF NOT EXISTS seed_states (hash BLOB PRIMARY KEY, state BLOB NOT NULL);"
    "CREATE TABLE IF NOT EXISTS active (height INTEGER PRIMARY KEY, hash BLOB NOT NULL);"
    "CREATE INDEX IF NOT EXISTS active_by_hash ON active (hash);"
    "CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value BLOB NOT NULL);"
    "CREATE TABLE IF NOT EXISTS downloaded (hash BLOB PRIMARY KEY);"
    "CREATE TABLE IF NOT EXISTS contained (txid BLOB NOT NULL, block BLOB NOT NULL, PRIMARY KEY (txid, "
    "block));"
    "DROP TABLE IF EXISTS confirmed;"
    "CREATE TABLE IF NOT EXISTS uncertain (hash BLOB PRIMARY KEY, child BLOB NOT NULL,"
    " cancelled INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS node_keys (address TEXT PRIMARY KEY, key BLOB NOT NULL);"
    "CREATE TABLE IF NOT EXISTS tails (hash BLOB PRIMARY KEY, height INTEGER NOT NULL, tail BLOB NOT NULL);"
    "CREATE INDEX IF NOT EXISTS tails_by_height ON tails (height);"
    "CREATE TABLE IF NOT EXISTS periods (hash BLOB PRIMARY KEY, height INTEGER NOT NULL, state BLOB NOT "
    "NULL);"
    "CREATE INDEX IF NOT EXISTS periods_by_height ON periods (height);"
    "CREATE TABLE IF NOT EXISTS vote_checks (child BLOB PRIMARY KEY, height INTEGER NOT NULL,"
    " outcome INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS invalid (hash BLOB PRIMARY KEY);"
    "CREATE TABLE IF NOT EXISTS tips (hash BLOB PRIMARY KEY);"
    "CREATE INDEX IF NOT EXISTS headers_by_work ON headers (work);"
    "CREATE TABLE IF NOT EXISTS derivations (hash BLOB PRIMARY KEY, height INTEGER NOT NULL,"
    " status INTEGER NOT NULL, detail TEXT NOT NULL, version TEXT NOT NULL);"
    "DROP TABLE IF EXISTS attendance;";

// decode_row reads these columns by position, from header at 0 to seed at 6, so a change to the
// order here has to be made there too.
constexpr const char* kHeaderRow =
    "SELECT header, height, work, last_of_algo, last_merged, proof_hash, seed FROM headers WHERE hash = ?1";
constexpr const char* kActiveAt = "SELECT hash FROM active WHERE height = ?1";
constexpr const char* kActiveTip = "SELECT height, hash FROM active ORDER BY height DESC LIMIT 1";

LightError corrupt(const codec::CodecError& e) { return LightError::corrupt(e.text()); }

// A stored 32-byte value, read whole.
LightResult<Hash32> id_of(ByteView v) {
  // decode_all makes bytes left over after the 32 an error, as well as a value that is too short.
  auto r = codec::decode_all(v, [](codec::Reader& rd) { return codec::read_array<32>(rd); });
  if (!r) return fail(corrupt(r.error()));
  return *r;
}

// A NULL column stays an empty optional; a value that is present must still be a whole 32 bytes,
// or the read fails.
LightResult<std::optional<Hash32>> opt_id_of(const std::optional<Bytes>& v) {
  if (!v) return std::optional<Hash32>();
  return std::optional<Hash32>(TW_TRY(id_of(*v)));
}

// Rebuilds a header from the current row of a kHeaderRow query. The id comes from the caller,
// since the query does not select it. Fixed-width columns have their length checked before any
// byte is copied, so a damaged row fails instead of being read past its end.
LightResult<StoredHeader> decode_row(const BlockId& id, const sql::Stmt& st) {
  StoredHeader h;
  h.id = id;
  Bytes work = st.blob(2);
  if (work.size() != kWorkBytes) return fail(LightError::corrupt("stored work has the wrong length"));
  ByteArray<kWorkBytes> wb;
  std::copy(work.begin(), work.end(), wb.begin());
  h.work = work_from_bytes(wb);
  Bytes header = st.blob(0);
  auto hd = codec::decode_all(header, BlockHeader::decode);
  if (!hd) return fail(corrupt(hd.error()));
  h.header = *hd;
  h.height = static_cast<uint64_t>(st.integer(1));
  h.proof_hash = TW_TRY(id_of(st.blob(5)));
  h.seed = TW_TRY(opt_id_of(st.opt_blob(6)));
  Bytes back = st.blob(3);
  if (back.size() != kBackPointerBytes)
    return fail(LightError::corrupt("stored back-pointers have the wrong length"));
  // Each algorithm has a 33-byte slot, a flag and then an id, so slot 2 has its flag at byte 66
  // and its id in bytes 67 to 98. The total length was checked above, which keeps every slot
  // inside the blob. An id under a zero flag is ignored.
  for (std::size_t a = 0; a < consensus::kAlgoCount; ++a) {
    const uint8_t* slot = back.data() + 33 * a;
    if (slot[0] > 1) return fail(LightError::corrupt("a stored back-pointer flag"));
    if (slot[0] == 1) {
      BlockId b;
      std::copy(slot + 1, slot + 33, b.begin());
      h.last_of_algo[a] = b;
    }
  }
  if (auto m = st.opt_blob(4)) {
    if (m->size() != 32) return fail(LightError::corrupt("a merged-seed back-pointer"));
    BlockId b;
    std::copy(m->begin(), m->end(), b.begin());
    h.last_merged = b;
  }
  return h;
}

LightResult<uint64_t> u64_of(const Bytes& v, std::string_view key) {
  // Checking the length first is what allows the read below to be dereferenced without a test of
  // its own.
  if (v.size() != 8) return fail(LightError::corrupt("bad " + std::string(key)));
  codec::Reader r(v);
  return *codec::read_u64(r);
}

Bytes u64_bytes(uint64_t v) {
  Bytes b;
  codec::write_u64(b, v);
  return b;
}

}  // namespace

// The fixed width and big-endian order matter beyond storage: SQLite compares blobs byte by byte,
// so equal-length values sort by amount of work. best_tips and the headers_by_work index depend on
// this.
ByteArray<kWorkBytes> work_to_bytes(const uint512_t& w) {
  // Big-endian, zero-padded on the left; export writes only the used bytes.
  std::array<uint8_t, kWorkBytes> used{};
  auto end = mp::export_bits(w, used.begin(), 8, true);
  const auto n = static_cast<std::size_t>(end - used.begin());
  // Right-aligns the used bytes. Work of 0x0102 exports as the two bytes 01 02, so n is 2 and they
  // land in the last two places, with zeros before them.
  ByteArray<kWorkBytes> out{};
  std::copy(used.begin(), used.begin() + static_cast<std::ptrdiff_t>(n),
            out.end() - static_cast<std::ptrdiff_t>(n));
  return out;
}

// The zeros that work_to_bytes puts in front add nothing to a big-endian number, so the round trip
// gives back the same value.
uint512_t work_from_bytes(const ByteArray<kWorkBytes>& b) {
  uint512_t v;
  mp::import_bits(v, b.begin(), b.end(), 8, true);
  return v;
}

// Writes the slots decode_row reads. An empty slot keeps its 33 zero bytes, so the length is the
// same however many are filled, and an all-zero blob, as genesis has, means no back-pointers.
Bytes encode_back_pointers(const std::array<std::optional<BlockId>, consensus::kAlgoCount>& slots) {
  Bytes out(kBackPointerBytes, 0);
  for (std::size_t a = 0; a < slots.size(); ++a)
    if (slots[a]) {
      out[33 * a] = 1;
      std::copy(slots[a]->begin(), slots[a]->end(), out.begin() + 33 * a + 1);
    }
  return out;
}

// The state before any stake exists: an empty summary, empty lists and a fresh finality state. It
// is set explicitly because ffg is optional, and a state without one encodes differently.
PeriodState PeriodState::genesis() {
  PeriodState s;
  s.summary = consensus::stake_root::empty_summary();
  s.ffg = consensus::FfgState::new_();
  return s;
}

// The field order is the stored format and must match decode step for step. Each list is preceded
// by its length, and ffg by a flag byte, so that decode knows whether a finality state follows. A
// change here makes the periods in existing stores unreadable unless kStoreFormat changes with it.
void PeriodState::encode(Bytes& out) const {
  summary.encode(out);
  codec::write_len(out, stakes.size());
  for (const auto& e : stakes) consensus::StakeSet::encode_stake(out, e);
  codec::write_len(out, voters.size());
  for (const auto& e : voters) consensus::StakeSet::encode_stake(out, e);
  codec::write_len(out, sit_out.size());
  for (const auto& o : sit_out) consensus::tx::encode_outpoint(out, o);
  consensus::delegation::encode_registry_snapshot(out, delegation);
  codec::write_u64(out, minted);
  codec::write_u64(out, carried);
  codec::write_u8(out, ffg ? 1 : 0);
  if (ffg) consensus::ffg_state::encode_state(out, *ffg);
}

// The list limits are passed to the reader so that a damaged length is checked against a bound.
// The period method decodes through decode_all, so bytes after the last field are an error too.
codec::CodecResult<PeriodState> PeriodState::decode(codec::Reader& r) {
  PeriodState s;
  s.summary = TW_TRY(codec::read<consensus::stake_root::StakeRoot>(r));
  s.stakes = TW_TRY(codec::read_vec(r, kMaxPeriodList, consensus::StakeSet::decode_stake));
  s.voters = TW_TRY(codec::read_vec(r, kMaxPeriodList, consensus::StakeSet::decode_stake));
  s.sit_out = TW_TRY(codec::read_vec(r, kMaxPeriodList, consensus::tx::decode_outpoint));
  s.delegation = TW_TRY(consensus::delegation::decode_registry_snapshot(r));
  s.minted = TW_TRY(codec::read_u64(r));
  s.carried = TW_TRY(codec::read_u64(r));
  const bool has_ffg = TW_TRY(codec::read_flag(r, "finality state flag"));
  if (has_ffg) s.ffg = TW_TRY(consensus::ffg_state::decode_state(r));
  return s;
}

// Votes come before the tail, and decode_tail reads them back in that order.
void encode_tail(Bytes& out, std::span<const consensus::Vote> votes, const consensus::BlockTail& tail) {
  codec::write_len(out, votes.size());
  for (const auto& v : votes) v.encode(out);
  tail.encode(out);
}

codec::CodecResult<StoredTail> decode_tail(codec::Reader& r) {
  StoredTail t;
  t.votes = TW_TRY(codec::read_vec(r, kMaxTailVotes, consensus::Vote::decode));
  t.tail = TW_TRY(consensus::BlockTail::decode(r));
  return t;
}

// Only a pointer to the params is kept, so they must outlive the store.
HeaderStore::HeaderStore(sql::Db db, const Params& params)
    : db_(std::move(db)), params_(&params), engines_(consensus::PowEngines::new_(1, 2)) {}

LightResult<HeaderStore> HeaderStore::open(const std::filesystem::path& path, const Params& params) {
  sql::Db db = TW_TRY(sql::Db::open(path));
  return init_schema(std::move(db), params);
}

LightResult<std::optional<Bytes>> HeaderStore::meta(std::string_view key) {
  sql::Stmt st = TW_TRY(db_.prepare("SELECT value FROM meta WHERE key = ?1", {key}));
  if (!TW_TRY(st.step())) return std::optional<Bytes>();
  return std::optional<Bytes>(st.blob(0));
}

// The tables must exist before meta can be queried, so the schema runs first. A stored genesis id
// marks a store that already has content; without one the store is filled from this network's
// genesis.
LightResult<HeaderStore> HeaderStore::init_schema(sql::Db db, const Params& params) {
  TW_TRY(db.exec(kSchema));
  HeaderStore s(std::move(db), params);
  const Block genesis = consensus::genesis::genesis_block(params);
  const BlockId gid = consensus::block::block_id(genesis.header, genesis.proof);
  std::optional<Bytes> format = TW_TRY(s.meta("format"));
  std::optional<Bytes> stored_genesis = TW_TRY(s.meta("genesis"));
  if (stored_genesis) {
    // The network is checked before the format, so a store of another network is reported as that
    // even when its format differs too.
    if (stored_genesis->size() != 32 || !std::equal(gid.begin(), gid.end(), stored_genesis->begin()))
      return fail(LightError::wrong_network());
    Bytes want;
    codec::write_u32(want, kStoreFormat);
    // A missing format counts as outdated, just like a different one; nothing is migrated here.
    if (!format || *format != want) return fail(LightError::outdated());
  } else {
    TW_TRY(s.create_content(genesis, gid));
  }
  return s;
}

// Makes genesis the stored header, the active block at height 0, the best header, the one tip and
// the first period at once. Later code relies on this: walks down a branch end at an active block
// at the latest when they reach genesis, and active_tip always has a row to find.
LightResult<void> HeaderStore::create_content(const Block& genesis, const BlockId& id) {
  Bytes format;
  codec::write_u32(format, kStoreFormat);
  TW_TRY(db_.run("INSERT INTO meta (key, value) VALUES ('format', ?1)", {format}));
  TW_TRY(db_.run("INSERT INTO meta (key, value) VALUES ('genesis', ?1)", {id}));
  Bytes header;
  genesis.header.encode(header);
  const Hash32 seed = consensus::merged::block_seed(genesis.header, genesis.header.hash());
  // last_merged is left out and so is NULL, which decode_row reads as none. The work is that of
  // the genesis bits alone, as there is no parent to add to.
  TW_TRY(
      db_.run("INSERT INTO headers (hash, height, header, work, last_of_algo, proof_hash, seed)"
              " VALUES (?1, 0, ?2, ?3, ?4, ?5, ?6)",
              {id, header, work_to_bytes(uint512_t(consensus::pow::work_from_bits(genesis.header.bits))),
               Bytes(kBackPointerBytes, 0), genesis.proof.hash(), seed}));
  TW_TRY(db_.run("INSERT INTO active (height, hash) VALUES (0, ?1)", {id}));
  TW_TRY(db_.run("INSERT INTO meta (key, value) VALUES ('best', ?1)", {id}));
  TW_TRY(db_.run("INSERT INTO tips (hash) VALUES (?1)", {id}));
  Bytes state;
  PeriodState::genesis().encode(state);
  TW_TRY(db_.run("INSERT INTO periods (hash, height, state) VALUES (?1, 0, ?2)", {id, state}));
  return {};
}

LightResult<std::optional<StoredHeader>> HeaderStore::header_row(const BlockId& id) {
  sql::Stmt st = TW_TRY(db_.prepare(kHeaderRow, {id}));
  if (!TW_TRY(st.step())) return std::optional<StoredHeader>();
  return std::optional<StoredHeader>(TW_TRY(decode_row(id, st)));
}

LightResult<std::optional<BlockHeader>> HeaderStore::header(const BlockId& id) {
  std::optional<StoredHeader> h = TW_TRY(header_row(id));
  if (!h) return std::optional<BlockHeader>();
  return std::optional<BlockHeader>(h->header);
}

// Decodes the whole row, so a damaged header gives an error here rather than true.
LightResult<bool> HeaderStore::contains(const BlockId& id) { return TW_TRY(header_row(id)).has_value(); }

// An unknown block gives an empty result, but a stored header without a seed is an error, so a
// caller can tell "not here" from "damaged".
LightResult<std::optional<Hash32>> HeaderStore::draw_seed(const BlockId& id) {
  std::optional<StoredHeader> h = TW_TRY(header_row(id));
  if (!h) return std::optional<Hash32>();
  if (!h->seed) return fail(LightError::corrupt("a stored header has no draw seed"));
  return h->seed;
}

LightResult<std::optional<BlockId>> HeaderStore::active_hash_at(uint64_t height) {
  sql::Stmt st = TW_TRY(db_.prepare(kActiveAt, {height}));
  if (!TW_TRY(st.step())) return std::optional<BlockId>();
  return std::optional<BlockId>(TW_TRY(id_of(st.blob(0))));
}

LightResult<std::vector<std::pair<BlockId, BlockHeader>>> HeaderStore::active_headers(uint64_t from,
                                                                                      uint64_t count) {
  // Fills the result by position: entry i is the active header at height from + i. It ends early
  // at the tip, so fewer than count entries may come back, and none when from lies above it.
  std::vector<std::pair<BlockId, BlockHeader>> out;
  // Heights are stored as signed 64-bit integers.
  constexpr uint64_t kTop = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (count == 0 || from > kTop) return out;
  // The end is exclusive. Comparing count with the room left avoids the sum from + count wrapping
  // around: from 10 with a count of UINT64_MAX gives kTop, not 9.
  const uint64_t end = count > kTop - from ? kTop : from + count;
  // The left join keeps an active row whose header is missing, with NULL in its place, so that it
  // is reported below. A plain join would drop it and look like the end of the chain.
  sql::Stmt st =
      TW_TRY(db_.prepare("SELECT active.height, active.hash, headers.header FROM active"
                         " LEFT JOIN headers ON headers.hash = active.hash"
                         " WHERE active.height >= ?1 AND active.height < ?2 ORDER BY active.height",
                         {from, end}));
  while (TW_TRY(st.step())) {
    // The first height out of sequence ends the list, since anything added after a gap would sit
    // at the wrong position.
    if (static_cast<uint64_t>(st.integer(0)) != from + out.size()) break;
    const BlockId id = TW_TRY(id_of(st.blob(1)));
    const std::optional<Bytes> raw = st.opt_blob(2);
    if (!raw) return fail(LightError::corrupt("an active header is missing"));
    auto hd = codec::decode_all(*raw, BlockHeader::decode);
    if (!hd) return fail(corrupt(hd.error()));
    out.emplace_back(id, *hd);
  }
  return out;
}

LightResult<std::pair<uint64_t, BlockId>> HeaderStore::active_tip() {
  sql::Stmt st = TW_TRY(db_.prepare(kActiveTip));
  if (!TW_TRY(st.step())) return fail(LightError::db("query returned no rows"));
  const auto h = static_cast<uint64_t>(st.integer(0));
  return std::pair<uint64_t, BlockId>(h, TW_TRY(id_of(st.blob(1))));
}

// Takes the block's height from its header and compares the active block there. A block that is
// not stored is simply not active.
LightResult<bool> HeaderStore::is_active(const BlockId& id) {
  std::optional<StoredHeader> h = TW_TRY(header_row(id));
  if (!h) return false;
  std::optional<BlockId> at = TW_TRY(active_hash_at(h->height));
  return at && *at == id;
}

LightResult<BlockId> HeaderStore::best() {
  std::optional<Bytes> v = TW_TRY(meta("best"));
  if (!v) return fail(LightError::db("query returned no rows"));
  return id_of(*v);
}

// Heaviest first, and the higher block first among equals. Tips are returned whether or not they
// are marked invalid, so a caller choosing a branch has to check that separately.
LightResult<std::vector<BlockId>> HeaderStore::best_tips(uint64_t n) {
  sql::Stmt st =
      TW_TRY(db_.prepare("SELECT headers.hash FROM tips JOIN headers ON headers.hash = tips.hash"
                         " ORDER BY headers.work DESC, headers.height DESC LIMIT ?1",
                         {n}));
  std::vector<BlockId> out;
  while (TW_TRY(st.step())) out.push_back(TW_TRY(id_of(st.blob(0))));
  return out;
}

// Follows parents only while off the active chain, then answers from the active table in one
// lookup. For a side tip at 40 that forked at 25, height 30 is found by walking down from 40,
// while height 10 takes the walk to 25 and one lookup from there. The height is meant to lie at or
// below the block's own.
LightResult<BlockId> HeaderStore::ancestor_at(const BlockId& id, uint64_t height) {
  BlockId cur = id;
  for (;;) {
    std::optional<StoredHeader> row = TW_TRY(header_row(cur));
    if (!row) return fail(LightError::corrupt("an ancestor header is missing"));
    std::optional<BlockId> at = TW_TRY(active_hash_at(row->height));
    if (at && *at == cur) {
      std::optional<BlockId> there = TW_TRY(active_hash_at(height));
      if (!there) return fail(LightError::corrupt("an ancestor header is missing"));
      return *there;
    }
    if (height >= row->height) return cur;
    cur = row->header.prev_id;
  }
}

// Lists known ids from newest to oldest, so that a peer can find the last block it shares with
// this client: first the pending tip and the best branch down to the active chain, then the active
// chain from its own tip.
LightResult<std::vector<BlockId>> HeaderStore::locator() {
  const uint64_t t = TW_TRY(active_tip()).first;
  std::vector<BlockId> out;
  if (pending_) out.push_back(pending_->tip());
  BlockId cur = TW_TRY(best());
  // Stops at 10 entries, so a long side branch cannot crowd out the active chain, whose ids are
  // the ones more likely to be shared.
  while (out.size() < 10) {
    std::optional<StoredHeader> row = TW_TRY(header_row(cur));
    if (!row) break;
    std::optional<BlockId> at = TW_TRY(active_hash_at(row->height));
    if (at && *at == cur) break;
    out.push_back(cur);
    cur = row->header.prev_id;
  }
  uint64_t h = t, step = 1;
  for (;;) {
    if (std::optional<BlockId> id = TW_TRY(active_hash_at(h))) out.push_back(*id);
    if (h == 0 || out.size() >= 63) break;
    // Steps stay at 1 until there are 10 entries, then double. With no side branch and a tip at 30
    // this gives 30 down to 21, then 19, 15, 7 and 0. The doubling stops at UINT64_MAX instead of
    // wrapping to zero, which would leave h where it is.
    if (out.size() >= 10) step = step > UINT64_MAX / 2 ? UINT64_MAX : step * 2;
    h = step > h ? 0 : h - step;
  }
  // The loop can stop at 63 entries before reaching height 0, so genesis is added here, for 64 at
  // most. When the loop did reach it, the comparison prevents a duplicate.
  std::optional<BlockId> g = TW_TRY(active_hash_at(0));
  if (g && (out.empty() || out.back() != *g)) out.push_back(*g);
  return out;
}

// Makes the given block the active tip and returns whether active blocks were dropped, with the
// fork height. From an active tip at 30, a branch forking at 25 gives true and 25, and a plain
// extension gives false and 30. A chain below the network's minimum work is refused before
// anything changes.
LightResult<std::pair<bool, uint64_t>> HeaderStore::set_active(const BlockId& tip) {
  if (std::optional<StoredHeader> row = TW_TRY(header_row(tip)); row && row->work < params_->min_chain_work)
    return fail(LightError::network(
        "the chain the nodes sent has less work than this release expects; still syncing"));
  // The delete and the inserts share one transaction, so that a process killed between them does
  // not leave the active chain cut off at the fork.
  return sql::in_transaction(db_, [&]() -> LightResult<std::pair<bool, uint64_t>> {
    std::vector<std::pair<uint64_t, BlockId>> above;
    BlockId cur = tip;
    uint64_t fork = 0;
    for (;;) {
      std::optional<StoredHeader> row = TW_TRY(header_row(cur));
      if (!row) return fail(LightError::corrupt("a header's parent is missing"));
      std::optional<BlockId> at = TW_TRY(active_hash_at(row->height));
      // The first block already active is the fork. When the new tip is itself active, this
      // matches at once, above stays empty, and the chain is only shortened to it.
      if (at && *at == cur) {
        fork = row->height;
        break;
      }
      above.emplace_back(row->height, cur);
      cur = row->header.prev_id;
    }
    // Has to be read before the delete, after which the highest row would be the fork itself and a
    // reorganisation could not be told from an extension.
    const uint64_t old_tip = TW_TRY(active_tip()).first;
    TW_TRY(db_.run("DELETE FROM active WHERE height > ?1", {fork}));
    // The walk collected blocks from the tip down, so going backwards inserts them in rising
    // height.
    for (auto it = above.rbegin(); it != above.rend(); ++it)
      TW_TRY(db_.run("INSERT INTO active (height, hash) VALUES (?1, ?2)", {it->first, it->second}));
    return std::pair<bool, uint64_t>(fork < old_tip, fork);
  });
}

LightResult<void> HeaderStore::prune(uint64_t h) { return prune(h, h); }

// Drops old records by height on all branches. Headers, active rows and derivations are untouched.
LightResult<void> HeaderStore::prune(uint64_t h, uint64_t periods_from) {
  TW_TRY(db_.run("DELETE FROM tails WHERE height < ?1", {h}));
  // Checks with outcome 2 stay at any height because tx_confirmed still consults them; deleting
  // one would let a transaction in the block below count as confirmed.
  TW_TRY(db_.run("DELETE FROM vote_checks WHERE height < ?1 AND outcome != 2", {h}));
  const uint64_t p = params_->stake_period;
  const uint64_t from = std::min(h, periods_from);
  const uint64_t s = from - from % p;
  // Keeps the period containing the lower of the two heights and the one before it. With a stake
  // period of 10 and both heights at 25, s is 20 and keep is 10, so periods starting below 10 go.
  // Within the first period keep is 0, as the subtraction would wrap, and nothing is deleted.
  const uint64_t keep = s < p ? 0 : s - p;
  TW_TRY(db_.run("DELETE FROM periods WHERE height < ?1", {keep}));
  return {};
}

LightResult<void> HeaderStore::put_tail(const BlockId& id, uint64_t height,
                                        std::span<const consensus::Vote> votes,
                                        const consensus::BlockTail& tail) {
  Bytes v;
  encode_tail(v, votes, tail);
  return db_.run("INSERT OR REPLACE INTO tails (hash, height, tail) VALUES (?1, ?2, ?3)", {id, height, v});
}

LightResult<std::optional<StoredTail>> HeaderStore::tail(const BlockId& id) {
  sql::Stmt st = TW_TRY(db_.prepare("SELECT tail FROM tails WHERE hash = ?1", {id}));
  if (!TW_TRY(st.step())) return std::optional<StoredTail>();
  auto t = codec::decode_all(st.blob(0), decode_tail);
  if (!t) return fail(corrupt(t.error()));
  return std::optional<StoredTail>(std::move(*t));
}

// The key is the child alone, so a new outcome replaces the old one. Outcomes run from 0 to 3; the
// range is enforced on reading, not here.
LightResult<void> HeaderStore::put_vote_check(const BlockId& child, uint64_t height, uint8_t outcome) {
  return db_.run("INSERT OR REPLACE INTO vote_checks (child, height, outcome) VALUES (?1, ?2, ?3)",
                 {child, height, outcome});
}

LightResult<std::optional<uint8_t>> HeaderStore::vote_check(const BlockId& child) {
  sql::Stmt st = TW_TRY(db_.prepare("SELECT outcome FROM vote_checks WHERE child = ?1", {child}));
  if (!TW_TRY(st.step())) return std::optional<uint8_t>();
  const int64_t v = st.integer(0);
  if (v < 0 || v > 3) return fail(LightError::corrupt("unknown vote check"));
  return std::optional<uint8_t>(static_cast<uint8_t>(v));
}

LightResult<void> HeaderStore::put_period(const BlockId& id, uint64_t height, const PeriodState& state) {
  Bytes v;
  state.encode(v);
  return db_.run("INSERT OR REPLACE INTO periods (hash, height, state) VALUES (?1, ?2, ?3)", {id, height, v});
}

LightResult<std::optional<PeriodState>> HeaderStore::period(const BlockId& id) {
  sql::Stmt st = TW_TRY(db_.prepare("SELECT state FROM periods WHERE hash = ?1", {id}));
  if (!TW_TRY(st.step())) return std::optional<PeriodState>();
  auto s = codec::decode_all(st.blob(0), PeriodState::decode);
  if (!s) return fail(corrupt(s.error()));
  return std::optional<PeriodState>(std::move(*s));
}

// Stamps the result with the running release. There is one row per block, so a newer release's
// result overwrites an older one's.
LightResult<void> HeaderStore::put_derivation(const BlockId& id, uint64_t height, uint8_t status,
                                              std::string_view detail) {
  return db_.run(
      "INSERT OR REPLACE INTO derivations (hash, height, status, detail, version)"
      " VALUES (?1, ?2, ?3, ?4, ?5)",
      {id, height, status, detail, kReleaseVersion});
}

LightResult<std::optional<std::pair<uint8_t, std::string>>> HeaderStore::derivation(const BlockId& id) {
  using Out = std::optional<std::pair<uint8_t, std::string>>;
  // A result recorded by another release is treated as absent, so that a block is derived again
  // after an upgrade instead of keeping a verdict from older rules.
  sql::Stmt st = TW_TRY(db_.prepare("SELECT status, detail FROM derivations WHERE hash = ?1 AND version = ?2",
                                    {id, kReleaseVersion}));
  if (!TW_TRY(st.step())) return Out();
  return Out(std::pair<uint8_t, std::string>(static_cast<uint8_t>(st.integer(0)), st.text(1)));
}

LightResult<void> HeaderStore::delete_derivation(const BlockId& id) {
  return db_.run("DELETE FROM derivations WHERE hash = ?1", {id});
}

// Marks this one block and not its descendants, so whoever judges a branch must look for an
// invalid block anywhere along it. Marking it twice changes nothing.
LightResult<void> HeaderStore::mark_invalid(const BlockId& id) {
  return db_.run("INSERT OR IGNORE INTO invalid (hash) VALUES (?1)", {id});
}

LightResult<bool> HeaderStore::is_invalid(const BlockId& id) {
  sql::Stmt st = TW_TRY(db_.prepare("SELECT 1 FROM invalid WHERE hash = ?1", {id}));
  return st.step();
}

// There is one row per block, so a record with another child replaces the earlier one.
LightResult<void> HeaderStore::put_uncertain(const BlockId& block, const BlockId& child, bool cancelled) {
  return db_.run("INSERT OR REPLACE INTO uncertain (hash, child, cancelled) VALUES (?1, ?2, ?3)",
                 {block, child, cancelled ? 1 : 0});
}

// Both the block and the child recorded with it must be active. If the chain has switched to a
// different child, the record says nothing about the present chain and is left out.
LightResult<std::vector<std::pair<uint64_t, BlockId>>> HeaderStore::uncertain_on_active() {
  sql::Stmt st =
      TW_TRY(db_.prepare("SELECT active.height, active.hash FROM uncertain"
                         " JOIN active ON active.hash = uncertain.hash"
                         " JOIN active AS kid ON kid.hash = uncertain.child"
                         " ORDER BY active.height"));
  std::vector<std::pair<uint64_t, BlockId>> out;
  while (TW_TRY(st.step())) {
    const auto h = static_cast<uint64_t>(st.integer(0));
    out.emplace_back(h, TW_TRY(id_of(st.blob(1))));
  }
  return out;
}

// The block is marked and its transactions are listed in one transaction, so a block does not
// count as downloaded with part of its list missing. Repeats are ignored, and a block with no
// txids is still marked.
LightResult<void> HeaderStore::put_downloaded(const BlockId& block, std::span<const Hash32> txids) {
  return sql::in_transaction(db_, [&]() -> LightResult<void> {
    TW_TRY(db_.run("INSERT OR IGNORE INTO downloaded (hash) VALUES (?1)", {block}));
    for (const Hash32& t : txids)
      TW_TRY(db_.run("INSERT OR IGNORE INTO contained (txid, block) VALUES (?1, ?2)", {t, block}));
    return {};
  });
}

LightResult<bool> HeaderStore::is_downloaded(const BlockId& block) {
  sql::Stmt st = TW_TRY(db_.prepare("SELECT 1 FROM downloaded WHERE hash = ?1", {block}));
  return st.step();
}

// A transaction counts as confirmed when at least one active block holds it and that block passes
// two tests: no active child has it recorded as cancelled, and the active block right above it has
// no vote check of outcome 2. For a transaction in block 100, an outcome of 2 on active block 101
// is enough to fail it. All this is worked out at query time, so a branch switch needs no update
// of these tables.
LightResult<bool> HeaderStore::tx_confirmed(const Hash32& txid) {
  sql::Stmt st =
      TW_TRY(db_.prepare("SELECT 1 FROM contained"
                         " JOIN active ON active.hash = contained.block"
                         " WHERE contained.txid = ?1"
                         " AND contained.block NOT IN"
                         " (SELECT uncertain.hash FROM uncertain"
                         " JOIN active AS kid ON kid.hash = uncertain.child"
                         " WHERE uncertain.cancelled = 1)"
                         " AND NOT EXISTS"
                         " (SELECT 1 FROM vote_checks"
                         " JOIN active AS kid ON kid.hash = vote_checks.child"
                         " WHERE kid.height = active.height + 1"
                         " AND vote_checks.outcome = 2)"
                         " LIMIT 1",
                         {txid}));
  return st.step();
}

LightResult<void> HeaderStore::put_node_key(std::string_view address, const Hash32& key) {
  return db_.run("INSERT OR REPLACE INTO node_keys (address, key) VALUES (?1, ?2)", {address, key});
}

LightResult<std::optional<Hash32>> HeaderStore::node_key(std::string_view address) {
  sql::Stmt st = TW_TRY(db_.prepare("SELECT key FROM node_keys WHERE address = ?1", {address}));
  if (!TW_TRY(st.step())) return std::optional<Hash32>();
  Bytes k = st.blob(0);
  if (k.size() != 32) return fail(LightError::corrupt("damaged node key"));
  Hash32 out;
  std::copy(k.begin(), k.end(), out.begin());
  return std::optional<Hash32>(out);
}

// Forgets the key of each address not in the list; an empty list forgets them all. The addresses
// are gathered first and the query closed, so that rows are not deleted from a table still being
// read.
LightResult<void> HeaderStore::retain_node_keys(std::span<const std::string> addresses) {
  std::vector<std::string> stored;
  {
    sql::Stmt st = TW_TRY(db_.prepare("SELECT address FROM node_keys"));
    while (TW_TRY(st.step())) stored.push_back(st.text(0));
  }
  for (const std::string& a : stored)
    if (std::find(addresses.begin(), addresses.end(), a) == addresses.end())
      TW_TRY(db_.run("DELETE FROM node_keys WHERE address = ?1", {a}));
  return {};
}

// A missing key is an empty result and a value of the wrong length an error, so damage is not
// mistaken for a value never set.
LightResult<std::optional<uint64_t>> HeaderStore::meta_u64(std::string_view key) {
  std::optional<Bytes> v = TW_TRY(meta(key));
  if (!v) return std::optional<uint64_t>();
  return std::optional<uint64_t>(TW_TRY(u64_of(*v, key)));
}

LightResult<void> HeaderStore::put_meta_u64(std::string_view key, uint64_t value) {
  return db_.run("INSERT OR REPLACE INTO meta (key, value) VALUES (?1, ?2)", {key, u64_bytes(value)});
}

// The stored height only goes down. Calls with 120, 80 and 100 leave 80.
LightResult<void> HeaderStore::lower_work_only_from(uint64_t height) {
  std::optional<uint64_t> cur = TW_TRY(meta_u64("work_only_from"));
  if (!cur || height < *cur) TW_TRY(put_meta_u64("work_only_from", height));
  return {};
}

// Any failure to open, including another network's genesis or an outdated format, puts the old
// file aside under a name ending in now and starts over from genesis. Nothing is carried across,
// so headers, checks and node keys all have to be gathered again. The old file is renamed, not
// deleted.
LightResult<HeaderStore> open_or_set_aside(const std::filesystem::path& network_folder, const Params& params,
                                           uint64_t now, std::ostream& log) {
  const std::filesystem::path folder = network_folder / "light";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail(LightError::db("could not create " + folder.string() + ": " + ec.message()));
  const std::filesystem::path path = folder / "headers.db";
  auto first = HeaderStore::open(path, params);
  if (first) return first;
  const std::string suffix = ".unreadable-" + std::to_string(now);
  std::filesystem::path aside = path;
  aside += suffix;
  log << "light mode's header store could not be opened (" << first.error().text() << "); moved it to "
      << aside.string() << "\n";
  std::filesystem::rename(path, aside, ec);
  if (ec) return fail(LightError::db("could not move " + path.string() + " aside: " + ec.message()));
  // SQLite would otherwise find the old write-ahead log beside the new database of the same name.
  for (const char* side : {"-wal", "-shm"}) {
    std::filesystem::path from = path, to = path;
    from += side;
    to += side;
    to += suffix;
    std::filesystem::rename(from, to, ec);  // absent or not, the store opens afresh
  }
  // There is no second attempt: if the fresh store fails to open as well, its error goes to the
  // caller.
  return HeaderStore::open(path, params);
}

}  // namespace tallwick::light
