/*
 * Joins the ledger, the wallet's safety state and the network source into single calls, where the
 * first failure ends the call and goes to the caller. The allowance and scheduling calls weigh two
 * records against the daily limit: the safety state and the history's total for the last day,
 * taken at the state's chain time. For stakes, the two of() overloads bring a prepared stake or
 * unstake into one shape for submission. Submission then goes in a fixed order: network, history,
 * next vote key index.
 */
#include "components/wallet-core/ledger/lifecycle.h"

#include <algorithm>

#include "base/checked.h"
#include "components/common/address.h"
#include "components/wallet-core/safety/wallet_safety.h"
#include "components/wallet-core/store/coin_records.h"

namespace tallwick::wallet_core::ledger {

namespace {

// Turns a missing session into an error, so callers can dereference the pointer without a test.
WalletResult<safety::SafetySession*> session_of(store::Wallet& w) {
  if (auto* s = w.safety_session()) return s;
  return fail(safety::no_safety_file());
}

// Whether every input spends a coin at one of the wallet's claim locks (an
// heir unstaking what it claimed).
WalletResult<bool> spends_only_claims(store::Wallet& w, const Transaction& t) {
  // Without this, a transaction with no inputs would pass the loop and count as an inheritance.
  if (t.inputs.empty()) return false;
  const auto& claims = w.claims();
  for (const auto& in : t.inputs) {
    const auto lock = TW_TRY(store::coins::lock_at(w.db(), in.prev));
    // A coin the wallet has no lock for settles the answer, as does one at an ordinary lock: a
    // single such input makes it a normal stake or unstake.
    if (!lock) return false;
    if (!std::any_of(claims.begin(), claims.end(), [&](const store::ClaimEntry& c) {
          return std::equal(c.lock.begin(), c.lock.end(), lock->begin(), lock->end());
        }))
      return false;
  }
  return true;
}

}  // namespace

StakeSubmission StakeSubmission::of(const PreparedStake& p) {
  return {p.transaction, StakeAction::Stake, p.amount, p.change, p.fee, p.vote_index};
}

// An unstake has no change and names no vote key, so submitting it leaves the next vote index
// alone.
StakeSubmission StakeSubmission::of(const StakeChange& c) {
  return {c.transaction, StakeAction::Unstake, c.amount, 0, c.fee, std::nullopt};
}

WalletResult<Allowance> own_left_today(Ledger& ledger, uint64_t now) {
  store::Wallet& w = ledger.wallet();
  const safety::SafetyState st = TW_TRY(safety::safety_state(w, *TW_TRY(session_of(w)), now));
  const uint64_t sent = TW_TRY(ledger.sent_last_day(st.chain_time));
  // Tested after the reads, so an unreadable state or history is an error even for a wallet
  // without a limit.
  if (!st.settings.daily_limit) return Allowance{};
  // used() is the larger of the holds and the history, saturated on overflow.
  return Allowance{true, saturating::sub(*st.settings.daily_limit, st.used(now, sent))};
}

// effective_at is filled in even when the change applied at once; pending tells which case it is.
WalletResult<LimitsChange> change_own_limits(Ledger& ledger, const safety::SafetySettings& requested,
                                             std::optional<std::string_view> password, uint64_t now) {
  store::Wallet& w = ledger.wallet();
  const auto [pending, at] =
      TW_TRY(safety::change_own_safety(w, *TW_TRY(session_of(w)), requested, password, now));
  return LimitsChange{pending, at};
}

WalletResult<safety::ScheduledSend> schedule_own_send(Ledger& ledger, std::string_view address,
                                                      uint64_t amount, uint64_t now) {
  store::Wallet& w = ledger.wallet();
  // Decoded only to see that it is valid under this network's prefix. Address and amount are
  // judged before the safety state is loaded, so bad input is reported even on a wallet that has
  // not synced.
  if (auto lock = common::address::decode(address, w.params().address_prefix); !lock)
    return fail(WalletError::from(lock.error()));
  if (amount == 0) return fail(WalletError::of(WalletError::Kind::ZeroAmount));
  safety::SafetyState st = TW_TRY(safety::load_safety(w));
  const uint64_t sent = TW_TRY(ledger.sent_last_day(st.chain_time));
  auto scheduled = st.schedule_send(std::string(address), amount, now, sent);
  if (!scheduled) return fail(safety::safety_error(scheduled.error()));
  // schedule_send changed just the local copy; without this save the payment would be lost. A
  // refusal returns earlier and leaves the file as it was.
  TW_TRY(safety::save_safety(w, st));
  return std::move(*scheduled);
}

WalletResult<void> check_sign_request(Ledger& ledger, std::string_view address, std::string_view text) {
  // Only success matters here; the position itself is dropped.
  TW_TRY(ledger.address_position(address));
  if (auto refused = message::check_text(text)) return fail(message_refusal(*refused));
  return {};
}

// Reserves nothing: preparing twice gives the same vote index, which moves on at submission.
WalletResult<PreparedStake> prepare_stake_entry(Ledger& ledger, uint64_t amount) {
  return ledger.prepare_stake(amount);
}

WalletResult<consensus::Txid> submit_stake_transaction(Ledger& ledger, const StakeSubmission& s,
                                                       chain_source::ChainSource& source) {
  store::Wallet& w = ledger.wallet();
  auto sent = source.submit_tx(s.transaction);
  if (!sent) return fail(WalletError::from(sent.error()));
  const consensus::Txid txid = consensus::tx::txid(s.transaction);
  if (TW_TRY(spends_only_claims(w, s.transaction))) {
    // The amounts are zero and the fee is left empty, whatever the submission says. Returning
    // right after also skips the vote index.
    TW_TRY(ledger.record_sent_transaction(txid, s.transaction,
                                          {0, 0, std::nullopt, std::nullopt, "inheritance", std::nullopt}));
    return *sent;
  }
  // Moved amount and change both stay with the wallet, so they count as received, and sent is that
  // plus the fee. With 1,000 moved, 300 change and a fee of 7, received is 1,300 and sent 1,307, a
  // net loss of 7.
  const uint64_t received = saturating::add(s.moved, s.change);
  TW_TRY(ledger.record_sent_transaction(txid, s.transaction,
                                        {saturating::add(received, s.fee), received, s.fee, std::nullopt,
                                         s.action == StakeAction::Unstake ? "unstake" : "stake", s.moved}));
  if (s.vote_index) {
    // The stored index only rises, so a late submission cannot bring back a key index already
    // passed: with 4 stored, index 1 gives 2 and nothing is written. It is stored as four bytes,
    // low byte first, and stays at the maximum instead of wrapping to 0.
    const uint32_t next = saturating::add(*s.vote_index, uint32_t{1});
    // An absent or malformed value reads as 0.
    if (TW_TRY(w.next_vote_index()) < next)
      TW_TRY(w.put_meta("next_vote_index",
                        Bytes{static_cast<uint8_t>(next), static_cast<uint8_t>(next >> 8),
                              static_cast<uint8_t>(next >> 16), static_cast<uint8_t>(next >> 24)}));
  }
  return *sent;
}

WalletResult<BalancesWithHint> balances_with_combine_hint(Ledger& ledger) {
  BalancesWithHint out;
  // Counts with the status the ledger has just judged, so hint and balances cannot disagree about
  // a coin.
  out.balances = TW_TRY(ledger.balances([&](const OwnCoin& c, CoinStatus s) {
    if (s == CoinStatus::Spendable && c.amount() >= kWorthwhileCoin) ++out.combine.coins;
  }));
  out.combine.suggested = out.combine.coins > kMaxSpendCoins;
  return out;
}

}  // namespace tallwick::wallet_core::ledger
