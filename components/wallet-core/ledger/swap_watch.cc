/*
 * Follows the coins paid to watched swap locks, from the block that makes them to the one that
 * spends them, and collects the secrets that claims reveal. A lock has to be watched before
 * record_swap_coins sees its payment; one watched too late leaves a height in swap_rescan_from for
 * the next sync. Spends are matched by the outpoint of a recorded coin, outputs by the watch list.
 * swap_coins turns the stored rows back into coins, and reads each spend again with the same
 * hash_lock_reveal that was used when recording. Transactions still waiting for a block give only
 * their secrets.
 */
#include "components/wallet-core/ledger/swap_watch.h"

#include <algorithm>

#include "components/common/hash.h"
#include "components/wallet-core/ledger/swap_keys.h"
#include "components/wallet-core/store/batch.h"
#include "components/wallet-core/store/swap_records.h"

namespace tallwick::wallet_core::ledger {
namespace {

namespace tx = consensus::tx;
using consensus::OutputKind;
using consensus::SpendPolicy;
using consensus::Witness;

constexpr uint8_t kHashLockVersion = 2;

Bytes le64(uint64_t v) {
  Bytes b(8);
  for (int i = 0; i < 8; ++i) b[i] = uint8_t(v >> (8 * i));
  return b;
}

WalletError codec_damage(const common::codec::CodecError& e) { return WalletError::damaged(e.text()); }

template <class T>
WalletResult<T> decode_whole(ByteView b) {
  common::codec::Reader r(b);
  auto v = T::decode(r);
  if (!v) return fail(codec_damage(v.error()));
  // Bytes left over after a good value also mean a damaged row, since each column holds exactly
  // one value.
  if (!r.empty()) return fail(codec_damage(common::codec::CodecError::trailing_bytes()));
  return std::move(*v);
}

Bytes encode_output(const TxOutput& o) {
  Bytes b;
  tx::encode_output(b, o);
  return b;
}

}  // namespace

WalletResult<std::optional<uint64_t>> upsert_swap_watch(Db& db, const Hash32& lock, uint64_t from) {
  // Must be read before the watch is written, or the caller could not tell a new lock from a known
  // one. Empty means new; a negative stored height is returned as 0.
  const auto prev = TW_TRY(store::swaps::watched_from(db, lock));
  TW_TRY(store::swaps::watch(db, lock, from));
  if (!prev) return std::optional<uint64_t>();
  return std::optional<uint64_t>(static_cast<uint64_t>(std::max<int64_t>(*prev, 0)));
}

WalletResult<void> watch_swap_lock(Wallet& w, const Hash32& lock, uint64_t from) {
  const std::optional<uint64_t> prev = TW_TRY(upsert_swap_watch(w.db(), lock, from));
  // Blocks from prev on were already covered for this lock, so only an earlier start needs a
  // rescan. With the tip at 120 and from at 110, an old start of 100 needs nothing, while 115 or a
  // new lock asks for a rescan from 110.
  if (prev && *prev <= from) return {};
  const uint64_t tip = TW_TRY(w.tip());
  if (from > tip) return {};
  const std::optional<Bytes> stored = TW_TRY(w.meta_value("swap_rescan_from"));
  uint64_t value = from;
  if (stored && stored->size() == 8) {
    uint64_t s = 0;
    for (int i = 7; i >= 0; --i) s = s << 8 | (*stored)[i];
    // One height serves all locks, so the lowest wins: 105 already stored and 110 now keeps 105. A
    // stored value that is not 8 bytes long is ignored.
    value = std::min(value, s);
  }
  return w.put_meta("swap_rescan_from", le64(value));
}

std::optional<HashLockReveal> hash_lock_reveal(const TxInput& in, const Hash32& lock) {
  const auto* g = in.witness.get<Witness::Program>();
  if (!g || g->version != kHashLockVersion) return std::nullopt;
  auto policy = SpendPolicy::decode_checked(g->program);
  // The program comes from the spender, so it counts only when its lock id is that of the coin
  // being spent.
  if (!policy || tx::lock_id_v2(*policy) != lock) return std::nullopt;
  auto d = Witness::parse_signatures(g->data);
  if (!d) return std::nullopt;
  HashLockReveal r;
  r.path = d->path;
  if (d->path == HashLockData::Path::Claim) {
    // A claim whose secret does not hash to the policy's value gives no reveal at all. Other paths
    // return their path with the secret empty.
    if (common::hash::sha256(d->secret) != policy->hash) return std::nullopt;
    r.secret = d->secret;
  }
  return r;
}

std::optional<Hash32> claim_secret_in_input(const TxInput& in, const Hash32& lock) {
  const auto r = hash_lock_reveal(in, lock);
  if (!r) return std::nullopt;
  return r->secret;
}

// Filed under its own hash, so a swap that knows only the hash from its terms can find it.
WalletResult<void> store_swap_secret(Db& db, const Hash32& secret) {
  return store::swaps::put_secret(db, common::hash::sha256(secret), secret);
}

namespace {

// The lock of the swap coin an input spends, when it spends one.
WalletResult<std::optional<Hash32>> spent_swap_lock(Db& db, const TxInput& in) {
  const auto stored = TW_TRY(store::swaps::coin_lock(db, in.prev));
  if (!stored) return std::optional<Hash32>();
  // The length is checked first because the copy below would run past the 32 bytes of the hash.
  if (stored->size() != 32) return fail(WalletError::damaged("address lock has the wrong length"));
  Hash32 lock;
  std::copy(stored->begin(), stored->end(), lock.begin());
  return std::optional<Hash32>(lock);
}

}  // namespace

// Works only for coins already recorded from a block. The coin is not marked as spent here,
// because the claim may still fail to reach a block.
WalletResult<void> store_pending_swap_secrets(Db& db, const Transaction& t) {
  for (const TxInput& in : t.inputs) {
    const std::optional<Hash32> lock = TW_TRY(spent_swap_lock(db, in));
    if (!lock) continue;
    if (const std::optional<Hash32> secret = claim_secret_in_input(in, *lock))
      TW_TRY(store_swap_secret(db, *secret));
  }
  return {};
}

// Returns true when at least one input spent a recorded swap coin; new coins at watched locks do
// not change the result.
WalletResult<bool> record_swap_coins(Db& db, const Transaction& t, const Hash32& txid, uint64_t height) {
  bool spent = false;
  std::optional<Bytes> encoded;
  for (uint32_t i = 0; i < t.inputs.size(); ++i) {
    const TxInput& in = t.inputs[i];
    const std::optional<Hash32> found = TW_TRY(spent_swap_lock(db, in));
    if (!found) continue;
    const Hash32& lock = *found;
    const std::optional<Hash32> secret = claim_secret_in_input(in, lock);
    if (secret) TW_TRY(store_swap_secret(db, *secret));
    // The whole transaction is encoded at the first matching input and reused for the others, so
    // transactions that touch no swap coin skip the work.
    if (!encoded) {
      encoded.emplace();
      t.encode(*encoded);
    }
    // The coin is marked as spent even when secret is empty, as for a spend by another path.
    TW_TRY(store::swaps::mark_spent(db, in.prev, *encoded, i, height, secret));
    spent = true;
  }
  for (uint32_t j = 0; j < t.outputs.size(); ++j) {
    const TxOutput& o = t.outputs[j];
    // Outputs of zero amount and extension outputs are not kept as coins, even at a watched lock.
    if (o.amount == 0 || o.kind.is<OutputKind::Extension>()) continue;
    if (!TW_TRY(store::swaps::is_watched(db, o.lock))) continue;
    TW_TRY(store::swaps::put_coin(db, txid, j, o.lock, height, t.inputs.empty(), encode_output(o)));
  }
  return spent;
}

WalletResult<SwapCoin> swap_coin_from_row(const SwapCoinRow& row, uint64_t tip, uint64_t cutoff) {
  SwapCoin c;
  if (row.txid.size() != 32) return fail(WalletError::damaged("bad swap coin id"));
  std::copy(row.txid.begin(), row.txid.end(), c.txid.begin());
  c.vout = row.vout;
  c.output = TW_TRY(decode_whole<TxOutput>(row.output));
  c.height = row.height;
  c.coinbase = row.coinbase;
  // The block itself counts as one: height 118 with the tip at 120 gives 3. A coin above the tip
  // gives 0, and the cap on tip keeps the addition from overflowing.
  const int64_t conf = static_cast<int64_t>(std::min<uint64_t>(tip, INT64_MAX - 1)) + 1 - row.height;
  c.confirmations = conf > 0 ? static_cast<uint64_t>(conf) : 0;
  // A cutoff of 0 means none, and nothing is marked until the tip reaches it. With a cutoff of
  // 100, a coin in block 99 is marked from tip 100 on, and one in block 100 is not.
  const bool cut = cutoff != 0 && tip >= cutoff;
  c.before_cutoff = cut && row.height < static_cast<int64_t>(std::min<uint64_t>(cutoff, INT64_MAX));
  // All three columns must be set; otherwise the coin is reported as unspent.
  if (row.spent_tx && row.spent_input && row.spent_height) {
    SwapCoinSpend s;
    s.tx = TW_TRY(decode_whole<Transaction>(*row.spent_tx));
    s.input = *row.spent_input;
    s.height = *row.spent_height;
    s.spent_before_cutoff = cut && s.height < static_cast<int64_t>(std::min<uint64_t>(cutoff, INT64_MAX));
    if (s.input < s.tx.inputs.size()) s.reveal = hash_lock_reveal(s.tx.inputs[s.input], c.output.lock);
    c.spend = std::move(s);
  }
  // Unlike a bad coin id, a secret of the wrong length is left out without failing the row.
  if (row.secret && row.secret->size() == 32) {
    Hash32 s;
    std::copy(row.secret->begin(), row.secret->end(), s.begin());
    c.secret = s;
  }
  return c;
}

WalletResult<std::vector<SwapCoin>> swap_coins(Wallet& w, const Hash32& lock, uint64_t cutoff) {
  // Read once, so that all coins in the answer are measured against the same tip.
  const uint64_t tip = TW_TRY(w.tip());
  const std::vector<SwapCoinRow> rows = TW_TRY(store::swaps::coins_at(w.db(), lock));
  std::vector<SwapCoin> out;
  out.reserve(rows.size());
  for (const SwapCoinRow& r : rows) out.push_back(TW_TRY(swap_coin_from_row(r, tip, cutoff)));
  return out;
}

WalletResult<void> unwind_swaps(Db& db, uint64_t h) { return store::swaps::unwind(db, h); }

WalletResult<void> forget_swap_lock(Wallet& w, const Hash32& lock) {
  Db& db = w.db();
  // The watch goes together with its coins, so a later watch_swap_lock sees the lock as new and
  // asks for a rescan if its start is not above the tip.
  return store::in_batch(db, store::Batch::Start::Deferred, [&]() -> WalletResult<void> {
    TW_TRY(store::swaps::forget_watch(db, lock));
    return store::swaps::forget_coins(db, lock);
  });
}

}  // namespace tallwick::wallet_core::ledger
