#include "components/wallet-core/ledger/finality_signing.h"

#include <sys/random.h>

#include <algorithm>
#include <limits>

#include "base/checked.h"
#include "components/consensus/model/bls.h"
#include "components/consensus/stake/ffg_signing.h"
#include "components/wallet-core/keys/hd.h"
#include "components/wallet-core/store/batch.h"
#include "components/wallet-core/store/chain_records.h"
#include "components/wallet-core/store/coin_records.h"
#include "components/wallet-core/store/finality_records.h"

namespace tallwick::wallet_core::ledger {
namespace {

constexpr uint64_t kMaxStored = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
const Bytes kFloor = {'f', 'l', 'o', 'o', 'r'};

// Runs `body` in one transaction; commits when it succeeds, rolls back on
// any failure.
template <class T>
WalletResult<T> in_transaction(Wallet& w, const std::function<WalletResult<T>()>& body) {
  return store::in_batch(w.db(), store::Batch::Start::Immediate, body);
}

Bytes encode_duties(uint64_t count, uint64_t last) {
  Bytes out(16);
  for (int i = 0; i < 8; ++i) {
    out[i] = static_cast<uint8_t>(count >> (8 * i));
    out[8 + i] = static_cast<uint8_t>(last >> (8 * i));
  }
  return out;
}

WalletResult<std::optional<Bytes>> row_at(Wallet& w, uint64_t target) {
  return store::finality::signed_at(w.db(), stored_epoch(target));
}

}  // namespace

std::optional<uint8_t> os_random_byte() {
  uint8_t b = 0;
  for (;;) {
    const ssize_t r = getrandom(&b, 1, 0);
    if (r == 1) return b;
    if (r < 0 && errno == EINTR) continue;
    return std::nullopt;
  }
}

int64_t stored_epoch(uint64_t epoch) { return static_cast<int64_t>(std::min(epoch, kMaxStored)); }
uint64_t read_epoch(int64_t stored) { return stored < 0 ? 0 : static_cast<uint64_t>(stored); }

WalletResult<FfgSigner> ffg_signer_state(Wallet& w) {
  const auto r = TW_TRY(store::finality::signer(w.db()));
  if (!r) return FfgSigner{};
  FfgSigner s;
  s.enabled = r->enabled;
  if (r->watch_from) s.watch_from = read_epoch(*r->watch_from);
  s.stopped = r->stopped;
  return s;
}

WalletResult<void> set_ffg_signer(Wallet& w, bool enabled, std::optional<uint64_t> watch_from, bool stopped) {
  std::optional<int64_t> from;
  if (watch_from) from = stored_epoch(*watch_from);
  return store::finality::put_signer(w.db(), enabled, from, stopped);
}

WalletResult<std::pair<uint64_t, uint64_t>> ffg_duties(Wallet& w) {
  auto v = TW_TRY(w.meta_value("ffg_duties"));
  if (!v || v->size() != 16) return std::pair<uint64_t, uint64_t>{0, 0};
  uint64_t count = 0, last = 0;
  for (int i = 7; i >= 0; --i) {
    count = (count << 8) | (*v)[i];
    last = (last << 8) | (*v)[8 + i];
  }
  return std::pair{count, last};
}

WalletResult<bool> ffg_long(Wallet& w) {
  auto v = TW_TRY(w.meta_value("ffg_long"));
  return v && v->size() == 1 && (*v)[0] == 0x01;
}

WalletResult<uint64_t> finality_wait_epochs(Wallet& w) {
  auto extra = TW_TRY(w.meta_value("ffg_extra"));
  const uint64_t e = (extra && !extra->empty()) ? std::min<uint64_t>((*extra)[0], 2) : 0;
  return (TW_TRY(ffg_long(w)) ? 36 : 2) + e;
}

WalletResult<FinalitySigningStatus> finality_signing_status(Wallet& w, uint64_t epoch) {
  using K = FinalitySigningStatus::Kind;
  const FfgSigner s = TW_TRY(ffg_signer_state(w));
  if (!s.enabled) return FinalitySigningStatus{K::Off};
  if (s.stopped) return FinalitySigningStatus{K::Stopped};
  const uint64_t wait = TW_TRY(finality_wait_epochs(w));
  // A restored wallet whose restore is not confirmed signs only after a long watch.
  if (w.network() != common::Network::Regtest && TW_TRY(w.restored()) && !TW_TRY(w.restore_confirmed())) {
    const bool lng = TW_TRY(ffg_long(w));
    if (!s.watch_from) return FinalitySigningStatus{K::Watching, saturating::add(epoch, wait)};
    if (!lng) return FinalitySigningStatus{K::Watching, saturating::add(*s.watch_from, wait)};
  }
  if (!s.watch_from) return FinalitySigningStatus{K::Watching, saturating::add(epoch, wait)};
  const auto [count, last] = TW_TRY(ffg_duties(w));
  (void)last;
  const uint64_t done = saturating::add(*s.watch_from, wait);
  if (epoch >= done && count >= wait) return FinalitySigningStatus{K::On};
  const uint64_t left = count < wait ? wait - count : 0;
  return FinalitySigningStatus{K::Watching, std::max(done, saturating::add(epoch, left))};
}

WalletResult<void> set_finality_signing(Wallet& w, bool on) {
  const FfgSigner s = TW_TRY(ffg_signer_state(w));
  // Turning on is the user's word that no other computer signs: it clears a
  // stop and any watch.
  if (on) return set_ffg_signer(w, true, std::nullopt, false);
  return set_ffg_signer(w, false, s.watch_from, s.stopped);
}

WalletResult<void> record_ffg_vote(Wallet& w, FinalityMarkStore& marks, uint64_t target, uint64_t source,
                                   bool long_watch, const RandomByte& random) {
  const FfgSigner s = TW_TRY(ffg_signer_state(w));
  const auto r = random();
  if (!r) return fail(WalletError::from(store::KeyError(store::KeyError::Kind::NoRandomness)));
  const auto mark = TW_TRY(marks.load_mark());
  FinalityMark raised{target, source};
  if (mark) raised = {std::max(mark->target, target), std::max(mark->source, source)};
  if (!mark || raised != *mark) TW_TRY(marks.save_mark(raised));
  return in_transaction<void>(w, [&]() -> WalletResult<void> {
    TW_TRY(w.put_meta("ffg_extra", Bytes{static_cast<uint8_t>(*r % 3)}));
    TW_TRY(w.delete_meta("ffg_duties"));
    if (long_watch)
      TW_TRY(w.put_meta("ffg_long", Bytes{0x01}));
    else
      TW_TRY(w.delete_meta("ffg_long"));
    TW_TRY(store::finality::add_signed_if_absent(w.db(), stored_epoch(target), stored_epoch(source), kFloor));
    return set_ffg_signer(w, s.enabled, target, s.stopped);
  });
}

WalletResult<void> start_ffg_watch(Wallet& w, FinalityMarkStore& marks, uint64_t target, uint64_t source) {
  return record_ffg_vote(w, marks, target, source, false);
}

WalletResult<void> start_long_ffg_watch(Wallet& w, FinalityMarkStore& marks, uint64_t target,
                                        uint64_t source) {
  return record_ffg_vote(w, marks, target, source, true);
}

WalletResult<void> note_ffg_duty(Wallet& w, uint64_t epoch) {
  const FfgSigner s = TW_TRY(ffg_signer_state(w));
  if (!s.watch_from || epoch < *s.watch_from) return {};
  const auto [count, last] = TW_TRY(ffg_duties(w));
  if (count != 0 && last >= epoch) return {};
  return w.put_meta("ffg_duties", encode_duties(saturating::add<uint64_t>(count, 1), epoch));
}

WalletResult<bool> observe_ffg_votes(Wallet& w, std::span<const consensus::AttestationData> votes) {
  FfgSigner s = TW_TRY(ffg_signer_state(w));
  if (!s.watch_from) return false;
  const uint64_t from = *s.watch_from;
  bool stopped_now = false;
  for (const auto& vote : votes) {
    const Bytes data = vote.to_bytes();
    const uint64_t t = vote.target_epoch;
    const auto row = TW_TRY(row_at(w, t));
    bool stop = false;
    if (row) {
      if (*row == data) continue;
      stop = t >= from && !s.stopped && !stopped_now;
    } else if (t < from) {
      // History of the key learned from the chain.
      TW_TRY(store::finality::add_signed_if_absent(w.db(), stored_epoch(t), stored_epoch(vote.source_epoch),
                                                   data));
    } else {
      stop = !s.stopped && !stopped_now;
    }
    if (stop) {
      TW_TRY(set_ffg_signer(w, s.enabled, s.watch_from, true));
      stopped_now = true;
    }
  }
  return stopped_now;
}

WalletResult<void> restart_ffg_watch(Wallet& w) {
  return in_transaction<void>(w, [&]() -> WalletResult<void> {
    TW_TRY(w.delete_meta("ffg_duties"));
    TW_TRY(w.delete_meta("ffg_long"));
    return store::finality::clear_watch(w.db());
  });
}

WalletResult<std::pair<std::optional<int64_t>, std::optional<int64_t>>> signed_epoch_maxima(Wallet& w) {
  return store::finality::signed_maxima(w.db());
}

WalletResult<std::optional<BlsSig96>> sign_finality_vote(Wallet& w, FinalityMarkStore& marks,
                                                         const consensus::AttestationData& vote,
                                                         uint64_t current_epoch) {
  using Out = std::optional<BlsSig96>;
  const auto status = TW_TRY(finality_signing_status(w, current_epoch));
  if (status.kind != FinalitySigningStatus::Kind::On) return Out{};
  const Bytes data = vote.to_bytes();
  const WalletSeed seed = hd::make_seed(Secret<64>(w.keys().seed), w.network());
  const Secret<32> secret = hd::finality_vote_secret(seed, 0);
  const auto sk = consensus::BlsSecretKey::from_bytes(secret.array());
  if (!sk) return fail(WalletError::from(store::KeyError(store::KeyError::Kind::InvalidSecretKey)));
  const Hash32 message = consensus::ffg_signing_hash(w.params(), "vote", data);
  const uint64_t t = vote.target_epoch, s = vote.source_epoch;

  // A refusal leaves nothing written: the transaction is rolled back.
  bool sign = false;
  store::Batch batch(w.db());
  TW_TRY(batch.begin());
  auto decided = [&]() -> WalletResult<bool> {
    if (const auto row = TW_TRY(row_at(w, t))) {
      sign = *row == data;
      return false;
    }
    const auto [max_target, max_source] = TW_TRY(signed_epoch_maxima(w));
    if (max_target && *max_target >= stored_epoch(t)) return false;
    if (max_source && s <= kMaxStored && static_cast<int64_t>(s) < *max_source) return false;
    const auto mark = TW_TRY(marks.load_mark());
    if (mark && (mark->target >= t || s < mark->source)) return false;
    TW_TRY(marks.save_mark(FinalityMark{t, s}));
    TW_TRY(store::finality::add_signed(w.db(), stored_epoch(t), stored_epoch(s), data));
    TW_TRY(batch.commit());
    sign = true;
    return true;
  }();
  if (!decided || !*decided) batch.abort();
  if (!decided) return fail(std::move(decided).error());
  if (!sign) return Out{};
  return Out{consensus::ffg::bls_sign(*sk, message)};
}

uint64_t withdrawable_height(Wallet& w, const Hash32& txid, uint32_t vout, uint64_t height) {
  const auto& p = w.params();
  const uint64_t len = p.ffg_epoch_length;
  const auto row = store::coins::withdrawable_epoch(w.db(), txid, vout);
  uint64_t epoch = 0;
  if (row && *row >= 0) {
    epoch = static_cast<uint64_t>(*row);
  } else if (row) {
    // Pending or gone: estimated from the wallet's tip.
    const auto tip = store::blocks::top_height_or_none(w.db());
    const uint64_t from = (tip && *tip >= 0) ? static_cast<uint64_t>(*tip) : height;
    epoch = saturating::add<uint64_t>(from / len, p.ffg_withdrawal_delay + 2);
  } else {
    epoch =
        saturating::add<uint64_t>(saturating::add(height, p.stake_period) / len, p.ffg_withdrawal_delay + 2);
  }
  return std::max(saturating::add(height, p.unlock_delay_blocks), saturating::mul(epoch, len));
}

}  // namespace tallwick::wallet_core::ledger
