/*
 * Finds this wallet's swap recovery notes in transactions, stores them with a MAC, and turns the
 * stored rows back into swaps; it also reads and writes the sealed swap records file. A note
 * doesn't say which number sealed it, so the search tries the key of one number after another and
 * accepts a match only if the same transaction pays the lock rebuilt from the opened terms.
 * Recording a note also watches its lock and raises swap_next. Reading back trusts no row by
 * itself: the MAC, the note and the lock must all agree.
 */
#include "components/wallet-core/ledger/swap_notes.h"

// The low-level SHA-256 calls: an HMAC resumed from saved pad states costs
// two compressions per number, with none of the wrappers' setup around them.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>
#include <sodium.h>

#include <algorithm>
#include <filesystem>

#include "components/common/network.h"
#include "components/wallet-core/keys/crypto.h"
#include "components/wallet-core/keys/hd.h"
#include "components/wallet-core/ledger/swap_watch.h"
#include "components/wallet-core/store/swap_records.h"

namespace tallwick::wallet_core::ledger {
namespace {

namespace tx = consensus::tx;
using consensus::OutputKind;

constexpr const char* kRecordsFile = "swaps.sealed";
constexpr const char* kRecordsLabel = "tallwick/swap-records/v1";

void put_le(Bytes& b, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

// Turns a database blob into a fixed-size array, or nothing if the length differs, so that a short
// or long column can't be read as a key or hash.
template <std::size_t N>
std::optional<ByteArray<N>> exact(const Bytes& b) {
  if (b.size() != N) return std::nullopt;
  ByteArray<N> out;
  std::copy(b.begin(), b.end(), out.begin());
  return out;
}

}  // namespace

// Binds every column of a note row to the seed. The fields before the note all have fixed widths
// and the note comes last, so two different rows can't give the same message. Changing the order
// or a width makes all stored rows fail their check.
Hash32 swap_note_row_mac(const KeySet& keys, const Hash32& txid, uint32_t counter, uint32_t vout,
                         const Hash32& lock, uint64_t height, ByteView note) {
  const Secret<32> key = hd::swap_note_rows_key(Secret<64>(keys.seed), keys.network);
  Bytes msg(txid.begin(), txid.end());
  put_le(msg, counter, 4);
  put_le(msg, vout, 4);
  msg.insert(msg.end(), lock.begin(), lock.end());
  put_le(msg, height, 8);
  msg.insert(msg.end(), note.begin(), note.end());
  return crypto::hmac_sha256(key.view(), msg);
}

// Both states are as good as the key they were made from, so they are wiped on destruction.
struct NoteKeys::Pads {
  SHA256_CTX inner, outer;
  ~Pads() { sodium_memzero(this, sizeof *this); }
};

NoteKeys::NoteKeys(const KeySet& keys) : keys_(keys), pads_(std::make_unique<Pads>()) {
  // HKDF-SHA-256 with no salt: the extract step is the same for every number,
  // so only the one-block expand is made per number, from the HMAC pads of
  // the pseudo-random key.
  const Secret<32> prk = crypto::hkdf_extract(ByteView(keys.seed.data(), 64));
  uint8_t pad[SHA256_CBLOCK];
  // Builds the HMAC pads: the 32-byte key is filled up with zeros to the 64-byte block, then XORed
  // with 0x36 for the inner hash and 0x5c for the outer.
  for (std::size_t i = 0; i < sizeof pad; ++i)
    pad[i] = static_cast<uint8_t>((i < 32 ? prk.data()[i] : 0) ^ 0x36);
  // Each state takes in exactly one full block, so a copy of it can resume without hashing the pad
  // again.
  SHA256_Init(&pads_->inner);
  SHA256_Update(&pads_->inner, pad, sizeof pad);
  for (std::size_t i = 0; i < sizeof pad; ++i)
    pad[i] = static_cast<uint8_t>((i < 32 ? prk.data()[i] : 0) ^ 0x5c);
  SHA256_Init(&pads_->outer);
  SHA256_Update(&pads_->outer, pad, sizeof pad);
  sodium_memzero(pad, sizeof pad);
  // The part of the HKDF info that is the same for every number; key() adds the decimal number.
  prefix_ = "tallwick/swap-note/v1/";
  prefix_ += common::network::name(keys.network);
  prefix_ += '/';
}

NoteKeys::~NoteKeys() = default;

Secret<32> NoteKeys::key(uint32_t n) const {
  // Ten digits hold the largest uint32_t, 4294967295. They come out lowest first, so 305 is stored
  // as 5, 0, 3 and copied backwards below; the do loop makes 0 give one digit.
  char digits[10];
  int len = 0;
  do {
    digits[len++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0);
  // The prefix, up to ten digits and the final byte must fit in 64 bytes, which leaves 30 for the
  // network name.
  uint8_t info[64];
  std::size_t used = prefix_.size();
  std::copy(prefix_.begin(), prefix_.end(), info);
  while (len > 0) info[used++] = static_cast<uint8_t>(digits[--len]);
  // HKDF's block counter: the 32-byte key is the first and only block of the expand step.
  info[used++] = 0x01;
  // Works on a copy, so the saved pads stay ready for the next number and the method can be const.
  SHA256_CTX st = pads_->inner;
  SHA256_Update(&st, info, used);
  uint8_t inner_hash[SHA256_DIGEST_LENGTH];
  SHA256_Final(inner_hash, &st);
  st = pads_->outer;
  SHA256_Update(&st, inner_hash, sizeof inner_hash);
  Secret<32> out;
  SHA256_Final(out.data(), &st);
  sodium_memzero(&st, sizeof st);
  sodium_memzero(inner_hash, sizeof inner_hash);
  return out;
}

std::optional<FoundNote> find_swap_note(const NoteKeys& search, const consensus::Transaction& t,
                                        ByteView note, uint32_t first_unused) {
  // The size check also makes the reads of note[0] and note[1] below valid.
  if (note.size() != swap_note::kNoteSize) return std::nullopt;
  const KeySet& keys = search.keys();
  const Secret<64> seed(keys.seed);
  // Added in 64 bits so that a high first_unused can't wrap; numbers from 2^20 up are never tried.
  const uint64_t limit = std::min<uint64_t>(uint64_t{first_unused} + kNoteSearchAhead, kSwapNumberLimit);
  for (uint64_t c = 0; c < limit; ++c) {
    const auto n = static_cast<uint32_t>(c);
    // The first two bytes tell almost every wrong number; the rest is opened only for the few left.
    uint8_t head[swap_note::kNoteSize] = {note[0], note[1]};
    crypto::chacha20_xor(search.key(n), ByteArray<12>{}, 0, head, 2);
    // Accepts 4 values of the first byte and 2 of the second, so a wrong key passes about 8 times
    // in 65536. Even a search of all 2^20 numbers opens only about 128 notes in full.
    const bool may_open = head[0] >= 0x10 && head[0] <= 0x13 && (head[1] == 2 || head[1] == 3);
    sodium_memzero(head, 2);
    if (!may_open) continue;
    const std::optional<SwapLockTerms> terms = swap_note::open_note(note, seed, keys.network, n);
    if (!terms) continue;
    auto lock = swap_lock_for_index(keys, n, *terms);
    if (!lock) continue;
    // Opened terms alone prove little; the note counts when an output of this transaction pays a
    // nonzero amount to the very lock they describe.
    const Hash32 id = tx::lock_id_v2(*lock);
    for (uint32_t j = 0; j < t.outputs.size(); ++j)
      if (t.outputs[j].lock == id && t.outputs[j].kind.is<OutputKind::Pay>() && t.outputs[j].amount != 0)
        return FoundNote{n, *terms, j, id};
  }
  return std::nullopt;
}

std::optional<FoundNote> find_swap_note(const KeySet& keys, const consensus::Transaction& t, ByteView note,
                                        uint32_t first_unused) {
  return find_swap_note(NoteKeys(keys), t, note, first_unused);
}

// True means that a note of ours was recorded; false covers both no note and a note that isn't
// ours. No transaction is opened here, so a caller that needs the writes to land together must
// hold one.
WalletResult<bool> record_swap_notes(Db& db, const KeySet& keys, const consensus::Transaction& t,
                                     const Hash32& txid, uint64_t height) {
  // A lock payment carries one note; later 80-byte outputs are not looked at.
  const auto at = std::find_if(t.outputs.begin(), t.outputs.end(), [](const TxOutput& o) {
    const auto* d = o.kind.get<OutputKind::Data>();
    return d && d->payload().size() == swap_note::kNoteSize;
  });
  if (at == t.outputs.end()) return false;
  // A view into t, which has to outlive its use below.
  const ByteView note = at->kind.get<OutputKind::Data>()->payload();
  const uint32_t first_unused = TW_TRY(max_swap_note_counter(db));
  const std::optional<FoundNote> f = find_swap_note(keys, t, note, first_unused);
  if (!f) return false;
  const Hash32 mac = swap_note_row_mac(keys, txid, f->counter, f->vout, f->lock, height, note);
  TW_TRY(store::swaps::put_note(db, {txid, f->counter, f->vout, f->lock, height, note, mac}));
  TW_TRY(upsert_swap_watch(db, f->lock, height));
  // Moves the counter past the note: one with number 12 leaves swap_next at 13 or higher.
  TW_TRY(set_swap_next(db, f->counter));
  return true;
}

// A row that fails any check is skipped without an error, so one bad row doesn't hide the other
// swaps.
WalletResult<std::vector<NoteSwap>> swaps_from_notes(Wallet& w) {
  const std::vector<store::swaps::NoteRecord> rows = TW_TRY(store::swaps::notes(w.db()));
  std::vector<NoteSwap> out;
  const Secret<64> seed(w.keys().seed);
  for (const store::swaps::NoteRecord& r : rows) {
    const auto txid = exact<32>(r.txid);
    const auto lock = exact<32>(r.lock);
    const auto mac = exact<32>(r.mac);
    if (!txid || !lock || !mac) continue;
    // Checked before narrowing, since a counter of 2^32 + 5 would otherwise turn into 5.
    if (r.counter < 0 || r.counter > int64_t{UINT32_MAX} || r.vout < 0 || r.vout > int64_t{UINT32_MAX})
      continue;
    const auto counter = static_cast<uint32_t>(r.counter);
    const auto vout = static_cast<uint32_t>(r.vout);
    const uint64_t height = static_cast<uint64_t>(r.height);
    // The MAC is checked before the note is opened. It covers the height as well, so that needs no
    // range check of its own.
    const Hash32 want = swap_note_row_mac(w.keys(), *txid, counter, vout, *lock, height, r.note);
    if (sodium_memcmp(want.data(), mac->data(), 32) != 0) continue;
    const std::optional<SwapLockTerms> terms = swap_note::open_note(r.note, seed, w.network(), counter);
    if (!terms) continue;
    auto policy = swap_lock_for_index(w.keys(), counter, *terms);
    // The lock is derived anew from the note's terms, and the row's lock id has to match it.
    if (!policy || tx::lock_id_v2(*policy) != *lock) continue;
    out.push_back(NoteSwap{*terms, counter, *policy, *txid, vout, height});
  }
  return out;
}

WalletResult<FileKey> swap_records_file(Wallet& w) {
  const std::string file = w.db().file_name();
  if (file.empty()) return fail(WalletError::damaged("the wallet has no folder"));
  const std::filesystem::path folder = std::filesystem::path(file).parent_path();
  // A bare file name has no parent path, so it is refused like a database without a file.
  if (folder.empty()) return fail(WalletError::damaged("the wallet has no folder"));
  return swap_records_key(folder, w.keys());
}

// Ties the file to this seed, the records label and the network, so a wallet with another seed or
// network gets a different key.
WalletResult<FileKey> swap_records_key(const std::filesystem::path& folder, const KeySet& keys) {
  auto key = at_rest::make_file_key(folder, kRecordsFile, ByteView(keys.seed.data(), 64), kRecordsLabel,
                                    common::network::name(keys.network));
  if (!key) return fail(WalletError::with_text(WalletError::Kind::SealedFile, key.error().text()));
  return std::move(*key);
}

WalletResult<std::optional<SecretBytes>> read_swap_records(Wallet& w) {
  const FileKey key = TW_TRY(swap_records_file(w));
  auto r = at_rest::open_sealed_file(key);
  if (!r) return fail(WalletError::with_text(WalletError::Kind::SealedFile, r.error().text()));
  return std::move(*r);
}

// `content` is the complete new set of records, not an addition to what the file holds.
WalletResult<void> write_swap_records(Wallet& w, ByteView content) {
  const FileKey key = TW_TRY(swap_records_file(w));
  if (auto r = at_rest::seal_to_file(key, content); !r)
    return fail(WalletError::with_text(WalletError::Kind::SealedFile, r.error().text()));
  return {};
}

}  // namespace tallwick::wallet_core::ledger
