// The ledger's reads for the user (balances, history, transaction details),
// the user's own names, and the handing of an own transaction to the network.
#include <algorithm>
#include <limits>

#include "base/checked.h"
#include "components/common/address.h"
#include "components/wallet-core/keys/hd.h"
#include "components/wallet-core/ledger/ledger.h"
#include "components/wallet-core/store/address_records.h"
#include "components/wallet-core/store/batch.h"
#include "components/wallet-core/store/coin_records.h"
#include "components/wallet-core/store/payment_records.h"
#include "components/wallet-core/store/plan_records.h"
#include "components/wallet-core/texts/message.h"
#include "components/wallet-core/texts/screen.h"

namespace tallwick::wallet_core::ledger {

using consensus::OutputKind;

namespace {

// Stored integers are signed. A negative one reads as 0, where a bare cast would turn -1 into
// 18446744073709551615.
uint64_t non_negative(int64_t v) { return v < 0 ? 0 : static_cast<uint64_t>(v); }

// The length is checked before the copy because the target holds exactly 32 bytes; why becomes the
// text of the damage error.
WalletResult<Hash32> stored_id(const Bytes& b, const char* why) {
  if (b.size() != 32) return fail(WalletError::damaged(why));
  Hash32 h{};
  std::copy(b.begin(), b.end(), h.begin());
  return h;
}

// Counts the bytes that do not continue a UTF-8 sequence, which gives characters, not bytes: "é"
// is C3 A9 and counts as 1.
std::size_t scalar_count(std::string_view s) {
  return static_cast<std::size_t>(std::count_if(
      s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The sum never wraps: an amount that would overflow is left out and the bucket keeps its value.
void add_to(uint64_t& bucket, uint64_t amount) {
  if (auto s = checked::add(bucket, amount)) bucket = *s;
}

// A history row as the views show it, with its recipient as stored.
struct HistoryRow {
  HistoryEntry entry;
  // Raw bytes, since the length is not checked here: transaction_details refuses anything but 32
  // bytes, while history drops the field unread.
  std::optional<Bytes> recipient;
};

HistoryRow history_row(store::payments::HistoryRecord r) {
  HistoryRow out;
  HistoryEntry& e = out.entry;
  // Copies at most 32 bytes, so a stored id of the wrong length cannot run past the array; a
  // shorter one leaves the remaining bytes as they were.
  std::copy_n(r.txid.begin(), std::min<std::size_t>(r.txid.size(), 32), e.txid.begin());
  // No height means the transaction is not in a block, so the entry's height stays empty instead
  // of becoming 0.
  if (r.height) e.height = non_negative(*r.height);
  e.time = non_negative(r.time);
  e.received = non_negative(r.received);
  e.sent = non_negative(r.sent);
  if (r.fee) e.fee = non_negative(*r.fee);
  e.coinbase = r.coinbase;
  // A missing moved amount reads as 0, so a row labelled stake or unstake still carries its
  // action.
  const uint64_t moved = non_negative(r.moved.value_or(0));
  if (r.label == "stake") e.stake_action = std::pair(StakeAction::Stake, moved);
  if (r.label == "unstake") e.stake_action = std::pair(StakeAction::Unstake, moved);
  e.reward = r.label == "reward";
  e.inheritance = r.label == "inheritance";
  out.recipient = std::move(r.recipient);
  return out;
}

}  // namespace

// ---- names ----

WalletResult<std::optional<std::string>> check_name(std::string_view text) {
  std::string tidy = link::tidy_text(text);
  // The limit applies to the tidied text and counts characters, so blanks or bytes that tidying
  // removes do not use it up. A name of exactly kMaxNameChars passes.
  if (scalar_count(tidy) > kMaxNameChars) return fail(WalletError::of(WalletError::Kind::NameLength));
  // An empty name is a valid result here, and the caller decides what it means: labels and stake
  // names are removed, while save_contact refuses it.
  if (tidy.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(tidy));
}

// For names read back from the database. Where check_name refuses a long name, this cuts it, so
// one such row cannot make a whole list fail.
std::string tidy_stored_name(std::string_view text) {
  std::string tidy = link::tidy_text(text);
  std::size_t chars = 0, i = 0;
  for (; i < tidy.size(); ++i) {
    if ((static_cast<unsigned char>(tidy[i]) & 0xC0) != 0x80) {
      // Stops at the first byte of the character past the limit, so i sits on a character boundary
      // and the resize does not split a UTF-8 sequence. Shorter names run to the end and are kept
      // whole.
      if (chars == kMaxNameChars) break;
      ++chars;
    }
  }
  tidy.resize(i);
  return tidy;
}

// Turns a transaction id, with or without a ":" part behind it, into the key that stake_name and
// set_stake_name share. The part behind the colon is dropped unread, so id:0 and id:1 lead to the
// same name.
std::optional<std::string> parse_stake_id(std::string_view text) {
  // Without a colon find returns npos, and substr then keeps the whole text.
  text = text.substr(0, text.find(':'));
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  // 32 bytes written as hex make 64 characters.
  if (text.size() != 64) return std::nullopt;
  std::string out;
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    // Lower case gives an id one key, however it was typed.
    out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return out;
}

namespace {

// The result points into the caller's text, which must outlive it. The casts matter because
// isspace is undefined for negative char values.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace

WalletResult<std::vector<Contact>> Ledger::address_book() {
  const auto rows = TW_TRY(store::payments::contacts(w_.db()));
  std::vector<Contact> out;
  for (const auto& [raw_lock, name] : rows) {
    // A row whose lock has the wrong length is skipped, and the other contacts are still listed.
    // An address that cannot be encoded fails the whole call instead.
    if (raw_lock.size() != 32) continue;
    Hash32 lock{};
    std::copy(raw_lock.begin(), raw_lock.end(), lock.begin());
    auto text = common::address::encode(w_.params().address_prefix, lock);
    if (!text) return fail(WalletError::from(text.error()));
    out.push_back({*text, tidy_stored_name(name)});
  }
  return out;
}

// Contacts are keyed by the decoded lock, not by the typed text, so saving a known address again
// takes the rename path. The returned address is encoded anew from the lock, and the returned name
// is the tidied one.
WalletResult<Contact> Ledger::save_contact(std::string_view address, std::string_view name) {
  auto lock = common::address::decode(trim(address), w_.params().address_prefix);
  if (!lock) return fail(WalletError::from(lock.error()));
  auto tidy = TW_TRY(check_name(name));
  // A contact needs a name, so one that tidies to nothing is refused with the same error as one
  // that is too long.
  if (!tidy) return fail(WalletError::of(WalletError::Kind::NameLength));
  // The limit is checked for new contacts only; with a full book an existing one can still be
  // renamed.
  if (!TW_TRY(store::payments::contact_exists(w_.db(), *lock))) {
    const int64_t count = TW_TRY(store::payments::contact_count(w_.db()));
    if (count >= static_cast<int64_t>(kMaxContacts))
      return fail(WalletError::of(WalletError::Kind::AddressBookFull));
  }
  TW_TRY(store::payments::put_contact(w_.db(), *lock, *tidy));
  auto text = common::address::encode(w_.params().address_prefix, *lock);
  if (!text) return fail(WalletError::from(text.error()));
  return Contact{*text, *tidy};
}

WalletResult<void> Ledger::remove_contact(std::string_view address) {
  auto lock = common::address::decode(trim(address), w_.params().address_prefix);
  if (!lock) return fail(WalletError::from(lock.error()));
  return store::payments::remove_contact(w_.db(), *lock);
}

WalletResult<void> Ledger::set_address_label(std::string_view address, std::string_view label) {
  auto lock = common::address::decode(trim(address), w_.params().address_prefix);
  if (!lock) return fail(WalletError::from(lock.error()));
  // Chain 0 holds the receive addresses, so a change address of this wallet is refused as not ours
  // too.
  auto idx = TW_TRY(store::addresses::index_on(w_.db(), 0, *lock));
  if (!idx) return fail(WalletError::of(WalletError::Kind::NotOurAddress));
  // The stored row has to pass its check before a label is written to it.
  TW_TRY(w_.check_stored_address(0, *idx, Bytes(lock->begin(), lock->end())));
  auto tidy = TW_TRY(check_name(label));
  // A label that tidies to nothing removes the stored one.
  if (!tidy) return store::payments::remove_address_label(w_.db(), *lock);
  return store::payments::put_address_label(w_.db(), *lock, *tidy);
}

// Lists nothing until the backup is confirmed. A stored address that fails its check ends the
// whole call, unlike address_book, which skips a bad row.
WalletResult<std::vector<OwnAddress>> Ledger::own_addresses() {
  if (!TW_TRY(w_.backup_confirmed())) return fail(WalletError::of(WalletError::Kind::BackupNotConfirmed));
  const Hash32 current = TW_TRY(receive_address());
  const auto rows = TW_TRY(store::addresses::shown_receive(w_.db(), current));
  std::vector<OwnAddress> out;
  for (const auto& raw : rows) {
    const Hash32 lock = TW_TRY(w_.check_stored_address(0, raw.idx, raw.lock));
    auto text = common::address::encode(w_.params().address_prefix, lock);
    if (!text) return fail(WalletError::from(text.error()));
    // The last field marks the address that receive_address currently gives out.
    OwnAddress a{*text, std::nullopt, raw.has_coins, lock == current};
    if (raw.label) {
      std::string tidy = tidy_stored_name(*raw.label);
      // A stored label that tidies to nothing is shown as no label.
      if (!tidy.empty()) a.label = std::move(tidy);
    }
    out.push_back(std::move(a));
  }
  return out;
}

// Gives out the unused address after the current one and marks it used. All refusals come before
// the first write, so a bad label, an active plan or too many waiting addresses do not use up an
// address.
WalletResult<std::string> Ledger::new_receive_address(std::string_view label) {
  if (!TW_TRY(w_.backup_confirmed())) return fail(WalletError::of(WalletError::Kind::BackupNotConfirmed));
  const auto tidy = TW_TRY(check_name(label));
  if (TW_TRY(active_plan())) return fail(WalletError::of(WalletError::Kind::PlanAddressOnly));
  if (TW_TRY(w_.waiting_addresses()).size() >= store::kWaitingLimit)
    return fail(WalletError::of(WalletError::Kind::TooManyUnpaid));
  const Hash32 current = TW_TRY(w_.first_unused_address(0)).second;
  auto next = w_.next_unused_address_after(0, current);
  if (!next) {
    // NoRows means there is no unused address after the current one, which is reported as damage.
    // Other database errors pass through unchanged.
    if (next.error().kind == WalletError::Kind::Database &&
        next.error().db.kind == store::DbError::Kind::NoRows)
      return fail(WalletError::damaged("no unused receive address is stored"));
    return fail(next.error());
  }
  const uint32_t idx = next->first;
  const Hash32 lock = next->second;
  TW_TRY(w_.check_stored_address(0, idx, Bytes(lock.begin(), lock.end())));
  // The mark and the label go in together, so a failed label does not leave behind a used address
  // that nobody was given.
  TW_TRY(store::in_batch(w_.db(), store::Batch::Start::Immediate, [&]() -> WalletResult<void> {
    TW_TRY(store::addresses::mark_used_at(w_.db(), 0, idx));
    if (tidy) TW_TRY(store::payments::put_address_label(w_.db(), lock, *tidy));
    return {};
  }));
  // The address just marked has left the unused stock, which is refilled here.
  TW_TRY(w_.top_up_addresses());
  auto text = common::address::encode(w_.params().address_prefix, lock);
  if (!text) return fail(WalletError::from(text.error()));
  return *text;
}

// An id that does not parse, an id without a name and a name that tidies to nothing all give an
// empty result; errors come from the database alone.
WalletResult<std::optional<std::string>> Ledger::stake_name(std::string_view stake_id) {
  auto id = parse_stake_id(stake_id);
  if (!id) return std::optional<std::string>();
  auto name = TW_TRY(store::payments::stake_name(w_.db(), *id));
  if (!name) return std::optional<std::string>();
  std::string tidy = tidy_stored_name(*name);
  if (tidy.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(tidy));
}

// Here an id that does not parse is an error, unlike in stake_name. Only its form is checked, not
// whether such a stake exists.
WalletResult<void> Ledger::set_stake_name(std::string_view stake_id, std::string_view name) {
  auto id = parse_stake_id(stake_id);
  if (!id) return fail(WalletError::of(WalletError::Kind::StakeNotFound));
  auto tidy = TW_TRY(check_name(name));
  if (!tidy) return store::payments::remove_stake_name(w_.db(), *id);
  return store::payments::put_stake_name(w_.db(), *id, *tidy);
}

// ---- addresses in use ----

WalletResult<std::pair<bool, uint32_t>> Ledger::address_position(std::string_view address) {
  // This set has no vertical tab, so it is narrower than the isspace used by trim.
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
  while (!address.empty() && blank(address.front())) address.remove_prefix(1);
  while (!address.empty() && blank(address.back())) address.remove_suffix(1);
  auto lock = common::address::decode(address, w_.params().address_prefix);
  if (!lock) return fail(WalletError::from(lock.error()));
  auto row = TW_TRY(store::addresses::position(w_.db(), *lock));
  // Chains 0 and 1 are receive and change. An address stored under a higher chain number has no
  // place in the returned pair and is refused.
  if (!row || row->first > 1) return fail(WalletError::of(WalletError::Kind::NotOurAddress));
  return std::pair<bool, uint32_t>(row->first == 1, row->second);
}

// Finds the chain and index of the address, derives the key at that position and signs with it. An
// address that is not ours therefore fails before a key is derived.
WalletResult<std::string> Ledger::sign_message(std::string_view address, std::string_view text) {
  const auto [change, idx] = TW_TRY(address_position(address));
  const auto key =
      TW_TRY_MAP(store::wallet::derive_chain_key(
                     w_.keys(), change ? store::KeyChain::Change : store::KeyChain::Receive, idx),
                 WalletError::from);
  auto signed_text = message::sign(key.bytes, w_.params().magic, text);
  if (!signed_text) return fail(message_refusal(signed_text.error()));
  return std::move(*signed_text);
}

// Carries the signer's refusal over into the wallet's error type, so that the caller can tell the
// reasons apart.
WalletError message_refusal(const message::TextError& e) {
  WalletError out(WalletError::Kind::Message);
  switch (e.kind) {
    case message::TextError::Kind::Empty:
      out.message_kind = WalletError::MessageKind::Empty;
      break;
    case message::TextError::Kind::TooLong:
      out.message_kind = WalletError::MessageKind::TooLong;
      break;
    case message::TextError::Kind::Transaction:
      out.message_kind = WalletError::MessageKind::LooksLikeTransaction;
      break;
    case message::TextError::Kind::TypedData:
      out.message_kind = WalletError::MessageKind::LooksLikeApproval;
      break;
    // The fault lies with the key and not with the text, so this returns a key error instead of a
    // message error.
    case message::TextError::Kind::BadKey:
      return WalletError::from(store::KeyError(store::KeyError::Kind::InvalidSecretKey));
  }
  return out;
}

WalletResult<std::optional<uint32_t>> Ledger::find_vote_key(const Key33& public_key) {
  return w_.find_vote_key(public_key);
}

// ---- views ----

WalletResult<Balances> Ledger::balances() { return balances({}); }

// Sorts each unspent coin into one bucket by its status at the current tip. seen is called before
// any coin is skipped, so it also gets the unusable ones that no bucket counts.
WalletResult<Balances> Ledger::balances(const std::function<void(const OwnCoin&, CoinStatus)>& seen) {
  const uint64_t t = TW_TRY(tip());
  Balances b;
  const auto& claims = w_.claims();
  for (const auto& c : TW_TRY(unspent_coins())) {
    const CoinStatus s = TW_TRY(coin_status(c, t));
    if (seen) seen(c, s);
    const bool at_claim = std::any_of(claims.begin(), claims.end(),
                                      [&](const store::ClaimEntry& e) { return e.lock == c.lock(); });
    if (s == CoinStatus::Unusable) continue;
    // At a claim address the address outweighs the status: a staked or maturing coin there counts
    // as waiting, not as staked or maturing. Ready and burned coins go on to their own buckets.
    if (at_claim && s != CoinStatus::ClaimReady && s != CoinStatus::Burned) {
      add_to(b.claims_waiting, c.amount());
      continue;
    }
    switch (s) {
      case CoinStatus::Spendable:
        add_to(b.spendable, c.amount());
        break;
      case CoinStatus::Maturing:
        add_to(b.maturing, c.amount());
        break;
      case CoinStatus::Staked:
        add_to(b.staked, c.amount());
        break;
      case CoinStatus::Unbonding:
        add_to(b.unbonding, c.amount());
        break;
      case CoinStatus::ClaimWaiting:
        add_to(b.claims_waiting, c.amount());
        break;
      case CoinStatus::ClaimReady:
        add_to(b.claims_ready, c.amount());
        break;
      case CoinStatus::Burned:
        add_to(b.burned, c.amount());
        break;
      case CoinStatus::Unusable:
        break;
    }
  }
  b.pending_change = non_negative(TW_TRY(store::payments::pending_change(w_.db())));
  b.incoming = non_negative(TW_TRY(store::payments::incoming_total(w_.db())));
  // The total is spendable, maturing, staked, unbonding and pending change. With 50, 10, 100, 0
  // and 5 it is 165; claims, burned coins and incoming payments stay out of it.
  std::optional<uint64_t> total = b.spendable;
  for (uint64_t part : {b.maturing, b.staked, b.unbonding, b.pending_change})
    if (total) total = checked::add(*total, part);
  // If the sum overflows, total is empty and the spendable amount stands in for it.
  b.total = total.value_or(b.spendable);
  return b;
}

namespace {

bool at_claim_lock(const std::vector<store::ClaimEntry>& claims, const Hash32& lock) {
  return std::any_of(claims.begin(), claims.end(),
                     [&](const store::ClaimEntry& e) { return e.lock == lock; });
}

}  // namespace

WalletResult<std::vector<StakeEntry>> Ledger::stakes() {
  const uint64_t t = TW_TRY(tip());
  std::vector<StakeEntry> out;
  for (const auto& c : TW_TRY(unspent_coins())) {
    // Stakes at a claim address are left out here; plan_coins reports them under their claim.
    if (!c.output.kind.is<OutputKind::Stake>() || at_claim_lock(w_.claims(), c.lock())) continue;
    if (TW_TRY(coin_status(c, t)) == CoinStatus::Burned) continue;
    // The third field is the height at which the stake reaches its age: made at 100 with an age of
    // 20 it is 120. The addition stops at the maximum instead of wrapping.
    out.push_back(
        {c.amount(), c.height, saturating::add(c.height, w_.params().stake_age_blocks), c.txid, c.vout});
  }
  return out;
}

WalletResult<std::vector<UnbondingCoin>> Ledger::unbonding_coins() {
  const uint64_t t = TW_TRY(tip());
  std::vector<UnbondingCoin> out;
  for (const auto& c : TW_TRY(unspent_coins())) {
    // Testing the lock first skips the status lookup for claim coins, which balances does not
    // count as unbonding either.
    if (at_claim_lock(w_.claims(), c.lock()) || TW_TRY(coin_status(c, t)) != CoinStatus::Unbonding) continue;
    out.push_back({c.txid, c.amount(), withdrawable_height(c, t)});
  }
  return out;
}

WalletResult<std::vector<ChooserCoin>> Ledger::chooser_coins() {
  const uint64_t t = TW_TRY(tip());
  std::vector<ChooserCoin> out;
  for (const auto& c : TW_TRY(unspent_coins())) {
    const CoinStatus s = TW_TRY(coin_status(c, t));
    // Burned coins are listed as well and carry their status, so the caller can tell them apart.
    if (s != CoinStatus::Spendable && s != CoinStatus::Maturing && s != CoinStatus::Unbonding &&
        s != CoinStatus::Burned)
      continue;
    // An unbonding coin carries the height at which it can be withdrawn, with true. The others
    // carry the height they were made at, with false, and that includes maturing coins.
    const ChooserCoin::Ready ready = s == CoinStatus::Unbonding
                                         ? ChooserCoin::Ready{withdrawable_height(c, t), true}
                                         : ChooserCoin::Ready{c.height, false};
    out.push_back({ready, c.amount(), c.lock(), c.height, c.txid, c.vout, s});
  }
  return out;
}

// Gives one entry per claim, in the order of claims(), and also for a claim without coins, whose
// ready height stays empty. The coins are read once and walked again for each claim.
WalletResult<std::vector<PlanHoldings>> Ledger::plan_coins() {
  const uint64_t t = TW_TRY(tip());
  const auto coins = TW_TRY(unspent_coins());
  const auto& p = w_.params();
  std::vector<PlanHoldings> out;
  const auto& claims = w_.claims();
  for (std::size_t i = 0; i < claims.size(); ++i) {
    const store::ClaimEntry& claim = claims[i];
    PlanHoldings h;
    h.index = i;
    h.wait = claim.claim.wait_blocks;
    for (const auto& c : coins) {
      if (c.lock() != claim.lock) continue;
      // The status is worked out against this claim, not by the general lookup that the other
      // views use.
      const CoinStatus s = status_at(c, t, &claim);
      // A stake's amount counts whatever its status, but its outpoint is listed only while it is
      // still staked.
      if (c.output.kind.is<OutputKind::Stake>()) {
        add_to(h.staked, c.amount());
        if (s == CoinStatus::Staked) h.stake_outpoints.push_back(c.outpoint());
        continue;
      }
      if (s == CoinStatus::ClaimReady) {
        add_to(h.claimable, c.amount());
        continue;
      }
      if (s == CoinStatus::Unusable) continue;
      add_to(h.waiting, c.amount());
      // The waits run from the same height, so the longest one decides and they are not added up.
      // A maturing coin at height 100, with a wait of 50 and a maturity of 100, is ready at 200.
      uint64_t delay = h.wait;
      if (s == CoinStatus::Maturing) delay = std::max(delay, p.coinbase_maturity);
      if (s == CoinStatus::Unbonding) delay = std::max(delay, p.unlock_delay_blocks);
      const uint64_t ready = saturating::add(c.height, delay);
      // Keeps the earliest height: after 200, a coin ready at 170 lowers it to 170. The first coin
      // is compared with itself.
      h.ready_height = std::min(h.ready_height.value_or(ready), ready);
    }
    out.push_back(std::move(h));
  }
  return out;
}

// The query takes a signed value. Without the cap, a since above the int64 maximum would turn
// negative.
WalletResult<uint64_t> Ledger::reward_income_since(uint64_t since) {
  return non_negative(TW_TRY(store::payments::reward_income_since(
      w_.db(), static_cast<int64_t>(std::min<uint64_t>(since, std::numeric_limits<int64_t>::max())))));
}

WalletResult<uint64_t> Ledger::reward_total() {
  return non_negative(TW_TRY(store::coins::reward_total(w_.db())));
}

WalletResult<std::optional<uint64_t>> Ledger::stake_moved(const consensus::Txid& txid) {
  auto moved = TW_TRY(store::payments::moved_of(w_.db(), txid));
  // The outer optional is empty when there is no row, the inner one when the row has no moved
  // amount; callers see both as empty.
  if (!moved || !*moved) return std::optional<uint64_t>();
  return std::optional<uint64_t>(non_negative(**moved));
}

WalletResult<uint64_t> Ledger::own_amount_to_lock(const consensus::Txid& txid, const Hash32& lock) {
  return non_negative(TW_TRY(store::coins::amount_to_lock(w_.db(), txid, lock)));
}

WalletResult<std::optional<uint64_t>> Ledger::coin_amount(const OutPoint& outpoint) {
  auto amount = TW_TRY(store::coins::amount_at(w_.db(), outpoint));
  if (!amount) return std::optional<uint64_t>();
  return std::optional<uint64_t>(non_negative(*amount));
}

// Incoming payments come first and count towards the limit. With a limit of 10 and 3 incoming, at
// most 7 history rows follow.
WalletResult<std::vector<HistoryEntry>> Ledger::history(uint32_t limit) {
  std::vector<HistoryEntry> out;
  if (limit == 0) return out;
  std::vector<HistoryEntry> incoming;
  for (const auto& r : TW_TRY(store::payments::incoming(w_.db()))) {
    HistoryEntry e;
    std::copy_n(r.txid.begin(), std::min<std::size_t>(r.txid.size(), 32), e.txid.begin());
    e.received = non_negative(r.amount);
    e.time = non_negative(r.first_seen);
    incoming.push_back(e);
  }
  for (auto& e : incoming) {
    if (out.size() >= limit) return out;
    out.push_back(std::move(e));
  }
  // The query may return up to limit rows although some places are taken, so the loop stops at the
  // limit itself.
  for (auto& r : TW_TRY(store::payments::history(w_.db(), limit))) {
    if (out.size() >= limit) break;
    out.push_back(history_row(std::move(r)).entry);
  }
  return out;
}

WalletResult<std::optional<TxDetails>> Ledger::transaction_details(const consensus::Txid& txid) {
  std::optional<HistoryRow> row;
  if (auto r = TW_TRY(store::payments::history_of(w_.db(), txid))) row = history_row(std::move(*r));
  TxDetails d;
  d.txid = txid;
  // With no history row the payment may still be an incoming one, which has just a time and an
  // amount. If it is neither, the result is empty, not an error.
  if (!row) {
    const auto in = TW_TRY(store::payments::incoming_of(w_.db(), txid));
    if (!in) return std::optional<TxDetails>();
    d.time = non_negative(in->first_seen);
    d.received = non_negative(in->amount);
    d.amount = d.received;
    return std::optional<TxDetails>(d);
  }
  const HistoryEntry& e = row->entry;
  d.height = e.height;
  d.fee = e.fee;
  d.time = e.time;
  d.received = e.received;
  d.sent = e.sent;
  d.mined = e.coinbase;
  d.reward = e.reward;
  d.inheritance = e.inheritance;
  if (e.stake_action) {
    // 0 is a stake and 1 an unstake; the choice of the amount below treats 2 as neither.
    d.kind = e.stake_action->first == StakeAction::Stake ? 0 : 1;
    d.moved = e.stake_action->second;
  } else {
    d.moved = TW_TRY(stake_moved(txid)).value_or(0);
  }
  bool own_recipient = false;
  if (row->recipient) {
    if (row->recipient->size() != 32) return fail(WalletError::damaged("bad recipient in history"));
    std::copy(row->recipient->begin(), row->recipient->end(), d.recipient.begin());
    d.has_recipient = true;
    // Whether the recipient is one of our listed addresses decides below between a payment out and
    // one to ourselves.
    own_recipient = TW_TRY(store::addresses::listed(w_.db(), d.recipient));
  }
  if (d.kind != 2) {
    d.amount = d.moved;
  } else if (d.sent == 0) {
    d.amount = d.received;
  } else {
    // What left the wallet apart from the fee: sent 100, received 30 and fee 2 give 68. Both steps
    // stop at 0, since unsigned values would wrap.
    uint64_t net = d.sent >= d.received ? d.sent - d.received : 0;
    if (d.fee) net = net >= *d.fee ? net - *d.fee : 0;
    std::optional<uint64_t> to_self_sum;
    if (own_recipient) {
      // When we pay ourselves the net is about 0, so the amount comes from the outputs to the
      // recipient's lock.
      to_self_sum = TW_TRY(own_amount_to_lock(txid, d.recipient));
    } else if (d.sent >= d.received && net > 0) {
      d.amount = net;
    } else {
      // Nothing is left after the fee, as with sent 100, received 98 and fee 2, so the amount is
      // what reached our receive addresses.
      to_self_sum = non_negative(TW_TRY(store::coins::amount_to_receive_addresses(w_.db(), txid)));
    }
    if (to_self_sum) {
      d.to_self = true;
      // With no such outputs on record, the moved amount comes next, then what was received if the
      // transaction is in a block and names no recipient, and last the net.
      if (*to_self_sum > 0)
        d.amount = *to_self_sum;
      else if (d.moved > 0)
        d.amount = d.moved;
      else if (!d.has_recipient && d.height && d.received > 0)
        d.amount = d.received;
      else if (net != 0)
        d.amount = net;
    }
  }
  const auto locks = TW_TRY(store::coins::receive_locks_paid(w_.db(), txid));
  for (const auto& l : locks)
    d.addresses.push_back(TW_TRY(stored_id(l, "address lock has the wrong length")));
  return std::optional<TxDetails>(d);
}

// ---- broadcast ----

WalletResult<consensus::Txid> Ledger::note_broadcast_transaction(const PreparedPayment& p,
                                                                 chain_source::ChainSource& source) {
  auto sent = source.submit_tx(p.transaction);
  // Nothing has been recorded yet, so a refused payment only has its hold released. The result of
  // that is ignored, and the caller gets the network's error.
  if (!sent) {
    (void)safety_.release_spend(p.hold, p.saved_entry);
    return fail(WalletError::with_text(WalletError::Kind::Network, sent.error().text()));
  }
  const consensus::Txid txid = consensus::tx::txid(p.transaction);
  {
    // The inner block ends the life of the seed and the note key before the payment is recorded.
    const Secret<64> seed(w_.keys().seed);
    const Secret<32> key = hd::plan_note_key(seed, w_.network());
    bool all = true;
    for (const auto& o : p.transaction.outputs) {
      const auto* data = o.kind.get<OutputKind::Data>();
      // Trying the wallet's own key is the test: a data output that does not open with it is no
      // note of ours and is skipped.
      if (!data || !plan_note::open(data->payload(), key)) continue;
      // Already on the network: a failure here only loses the early note,
      // which the block scan records again.
      auto r = store::plans::add_pending_note(w_.db(), data->payload(), txid);
      all = all && r.has_value();
    }
    // Also true when there was no note at all. One failed write is enough to skip the refresh,
    // while the remaining outputs are still tried.
    if (all) {
      drop_plan_cache();
      (void)w_.repair_addresses();
    }
  }
  (void)safety_.note_paid(p.hold);
  const bool own = TW_TRY(w_.is_own_address(p.recipient));
  // The inputs are amount, fee and change together: 68, 2 and 30 give 100 sent. With a foreign
  // recipient 30 is received, and transaction_details gets back to 68; with an own one 98 is
  // received.
  const uint64_t sum = saturating::add(saturating::add(p.amount, p.fee), p.change);
  const uint64_t received = own ? saturating::add(p.change, p.amount) : p.change;
  TW_TRY(record_sent_transaction(txid, p.transaction,
                                 {sum, received, p.fee, p.recipient, std::nullopt, std::nullopt}));
  return *sent;
}

}  // namespace tallwick::wallet_core::ledger
