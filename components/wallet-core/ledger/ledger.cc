/*
 * Turns the wallet's stored coins into statuses and then into signed payments, stakes, unstakes
 * and plan moves. coin_list() is the shared start: it joins unspent coins, their statuses and the
 * picks from dropped transactions, and the builders other than prepare_unstake() draw their inputs
 * from it. A payment builder prices the fee, takes a hold from the safety state and signs; an
 * error after the hold gives it back. Preparing does not mark coins spent, so a caller ends with
 * record_sent_transaction() after the broadcast or cancel_prepared_send() to return the hold.
 * While an inheritance plan is on, receive and change addresses are the plan's lock.
 */
#include "components/wallet-core/ledger/ledger.h"

#include <algorithm>
#include <limits>
#include <map>
#include <set>

#include "base/checked.h"
#include "components/common/address.h"
#include "components/common/codec.h"
#include "components/consensus/model/bls.h"
#include "components/consensus/stake/ffg_signing.h"
#include "components/wallet-core/keys/hd.h"
#include "components/wallet-core/store/address_records.h"
#include "components/wallet-core/store/batch.h"
#include "components/wallet-core/store/chain_records.h"
#include "components/wallet-core/store/coin_records.h"
#include "components/wallet-core/store/payment_records.h"

namespace tallwick::wallet_core::ledger {

using consensus::OutputKind;
using consensus::TxOutput;
namespace tx = consensus::tx;

namespace {

// A shorter input leaves zeros at the end and a longer one is cut at 32 bytes, both without an
// error, so a caller that needs an exact hash checks the size first.
Hash32 to_hash(const Bytes& b) {
  Hash32 h{};
  std::copy_n(b.begin(), std::min<std::size_t>(b.size(), 32), h.begin());
  return h;
}

// The store takes signed 64-bit numbers; a larger value becomes the signed maximum instead of
// turning negative.
int64_t capped(uint64_t v) {
  return static_cast<int64_t>(std::min<uint64_t>(v, std::numeric_limits<int64_t>::max()));
}

uint64_t non_negative(int64_t v) { return v < 0 ? 0 : static_cast<uint64_t>(v); }

TxOutput plain_output(uint64_t amount, const Hash32& lock) {
  TxOutput o;
  o.amount = amount;
  o.lock = lock;
  return o;
}

WalletError inheritance(const char* text) {
  return WalletError::with_text(WalletError::Kind::Inheritance, text);
}

}  // namespace

// The blob must hold exactly one output: bytes left over after decoding count as damage, just like
// a failed decode.
WalletResult<TxOutput> decode_stored_output(ByteView blob) {
  common::codec::Reader r(blob);
  auto out = TxOutput::decode(r);
  if (!out) return fail(WalletError::damaged(out.error().text()));
  if (!r.empty()) return fail(WalletError::damaged(common::codec::CodecError::trailing_bytes().text()));
  return *out;
}

// Splits at the last '1' and builds 12 characters from the data part: six from the start, after
// skipping its first character, and the last six. The data needs at least 13 characters (1 + 6 +
// 6) so the two pieces never overlap; "qabcdefghijkl" gives "abcdefghijkl".
std::optional<std::pair<std::string, std::string>> address_fingerprint(std::string_view text) {
  const auto one = text.rfind('1');
  const std::string_view prefix = one == std::string_view::npos ? std::string_view{} : text.substr(0, one);
  const std::string_view data = one == std::string_view::npos ? text : text.substr(one + 1);
  if (data.size() <= 12) return std::nullopt;
  std::string fp(data.substr(1, 6));
  fp += data.substr(data.size() - 6);
  return std::pair<std::string, std::string>(std::string(prefix), fp);
}

// Two different addresses look alike when their prefixes match and at least 6 of the 12
// fingerprint characters agree position by position. Equal texts give false, since that is the
// same address and not a lookalike.
bool looks_like(std::string_view a, std::string_view b) {
  auto ascii = [](std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  };
  if (!ascii(a) || !ascii(b) || a == b) return false;
  auto fa = address_fingerprint(a), fb = address_fingerprint(b);
  if (!fa || !fb || fa->first != fb->first) return false;
  int same = 0;
  for (std::size_t i = 0; i < 12; ++i) same += fa->second[i] == fb->second[i];
  return same >= 6;
}

// ---- reads ----

WalletResult<uint64_t> Ledger::tip() {
  const int64_t h = TW_TRY(store::blocks::last_height(w_.db()));
  return non_negative(h);
}

WalletResult<std::vector<OwnCoin>> Ledger::unspent_coins() {
  const auto rows = TW_TRY(store::coins::unspent(w_.db()));
  std::vector<OwnCoin> out;
  out.reserve(rows.size());
  for (const auto& raw : rows) {
    // Checked before to_hash(), which would pad or cut a wrong-sized id and yield an outpoint that
    // names another coin. One bad row fails the whole read, so no caller works from a partial coin
    // list.
    if (raw.txid.size() != 32) return fail(WalletError::damaged("bad coin txid"));
    OwnCoin c;
    c.output = TW_TRY(decode_stored_output(raw.output));
    c.txid = to_hash(raw.txid);
    c.vout = raw.vout;
    c.height = non_negative(raw.height);
    c.coinbase = raw.coinbase != 0;
    out.push_back(std::move(c));
  }
  return out;
}

WalletResult<std::vector<DroppedGroup>> Ledger::dropped_coins() {
  // A dropped transaction one of whose coins is spent again can no longer
  // confirm, so its group is left out here.
  const auto rows = TW_TRY(store::payments::dropped_coins(w_.db()));
  std::vector<DroppedGroup> out;
  std::optional<Bytes> current;
  for (const auto& raw : rows) {
    // A new group starts whenever the dropped id differs from the row before, so rows of one
    // dropped transaction must arrive next to each other. Ids A, A, B give two groups; A, B, A
    // would give three.
    if (!current || *current != raw.dropped) {
      out.emplace_back();
      current = raw.dropped;
    }
    out.back().push_back(OutPoint{to_hash(raw.txid), raw.vout});
  }
  return out;
}

bool Ledger::is_key_burned(const BlsKey48& key) { return store::coins::is_key_burned(w_.db(), key); }

// The later of two heights: the coin's height plus the unlock delay, and the start of its
// withdrawable epoch. With a delay of 100, epochs of 32 blocks and a coin at height 1,000, a
// stored epoch of 40 gives max(1,100, 1,280) = 1,280; with no stored epoch the estimate is 1,100 /
// 32 = 34, whose start 1,088 loses to 1,100.
uint64_t Ledger::withdrawable_height(const OwnCoin& coin, uint64_t tip) {
  const auto& p = w_.params();
  const uint64_t by_period = saturating::add(coin.height, p.unlock_delay_blocks);
  const auto epoch = store::coins::withdrawable_epoch(w_.db(), coin.txid, coin.vout);
  uint64_t e = 0;
  // A negative stored epoch means the answer is still pending; it takes the estimate below,
  // counted from the tip, and so moves on as the tip grows.
  if (epoch && *epoch >= 0) {
    e = static_cast<uint64_t>(*epoch);
  } else {
    // No answer from the chain yet: the estimate counts the unbonding period
    // from the tip (a pending answer) or from the coin's own height.
    const uint64_t from = epoch ? tip : coin.height;
    // The floor of 1 prevents a division by zero. With an epoch length of 0 the product below is
    // 0, and the period alone decides.
    const uint64_t len = std::max<uint64_t>(p.ffg_epoch_length, 1);
    e = saturating::add(from, p.unlock_delay_blocks) / len;
  }
  return std::max(by_period, saturating::mul(e, p.ffg_epoch_length));
}

namespace {

// A coin in the tip block has one confirmation: with tip 100, height 100 gives 1 and height 98
// gives 3. A height above tip + 1 gives 0 instead of wrapping below zero.
uint64_t confirmations_at(const OwnCoin& coin, uint64_t tip) {
  const uint64_t next = saturating::add(tip, uint64_t{1});
  return coin.height > next ? 0 : next - coin.height;
}

}  // namespace

// Judges a coin by its output kind alone; claims and held locks are handled by status_at(), so
// callers should go through coin_status().
CoinStatus Ledger::stake_coin_status(const OwnCoin& coin, uint64_t confirmations, uint64_t tip) {
  const auto& kind = coin.output.kind;
  if (kind.is<OutputKind::Pay>())
    return coin.coinbase && confirmations < w_.params().coinbase_maturity ? CoinStatus::Maturing
                                                                          : CoinStatus::Spendable;
  if (const auto* s = kind.get<OutputKind::Stake>())
    return is_key_burned(s->finality_key) ? CoinStatus::Burned : CoinStatus::Staked;
  if (kind.is<OutputKind::Unbonding>()) {
    // An unbonding coin does not carry the finality key itself. The key is found through the
    // stakes spent by the transaction that created the coin, and one burned key among them marks
    // the coin as burned. Stakes that can't be read or decoded are passed over.
    if (store::coins::withdrawable_gone(w_.db(), coin.txid, coin.vout)) {
      auto stakes = store::coins::stakes_spent_by(w_.db(), coin.txid);
      if (stakes)
        for (const auto& b : *stakes) {
          auto o = decode_stored_output(b);
          if (!o) continue;
          if (const auto* s = o->kind.get<OutputKind::Stake>(); s && is_key_burned(s->finality_key))
            return CoinStatus::Burned;
        }
    }
    // Confirmations plus height come to tip + 1, the height of the next block, for a coin no
    // higher than that. With a withdrawable height of 1,280 the coin turns spendable at tip 1,279,
    // because the next block may already include the spend.
    return saturating::add(confirmations, coin.height) < withdrawable_height(coin, tip)
               ? CoinStatus::Unbonding
               : CoinStatus::Spendable;
  }
  // Any other output kind, such as a data output, has no spending path here.
  return CoinStatus::Unusable;
}

// The order of the checks matters: a held lock overrides everything, then a claim's wait, and the
// coin's own kind comes last. A claimed coin that could be spent becomes ClaimReady and not
// Spendable, which keeps it out of fund_transaction(), prepare_combine() and the ordinary picks of
// move().
CoinStatus Ledger::status_at(const OwnCoin& coin, uint64_t tip, const store::ClaimEntry* claim) {
  const auto& held = w_.held_locks();
  if (std::find(held.begin(), held.end(), coin.lock()) != held.end()) return CoinStatus::Unusable;
  const uint64_t confirmations = confirmations_at(coin, tip);
  if (!claim) return stake_coin_status(coin, confirmations, tip);
  if (confirmations < claim->claim.wait_blocks) return CoinStatus::ClaimWaiting;
  const CoinStatus s = stake_coin_status(coin, confirmations, tip);
  return s == CoinStatus::Spendable ? CoinStatus::ClaimReady : s;
}

WalletResult<CoinStatus> Ledger::coin_status(const OwnCoin& coin, uint64_t tip) {
  const auto& claims = w_.claims();
  // The claim is matched by lock, so one claim covers every coin held under that lock.
  const auto claim = std::find_if(claims.begin(), claims.end(),
                                  [&](const store::ClaimEntry& c) { return c.lock == coin.lock(); });
  return status_at(coin, tip, claim == claims.end() ? nullptr : &*claim);
}

WalletResult<std::vector<InheritancePlan>> Ledger::inheritance_plans() {
  // A cached list already carries its ended marks and is returned without asking the safety state
  // again.
  if (const auto& cached = w_.plan_cache()) return *cached;
  auto plans = TW_TRY(w_.noted_plans());
  const auto ended = safety_.ended_plans();
  // An unreadable safety state counts every plan as ended: no plan takes
  // money while the state cannot be read.
  for (auto& p : plans)
    if (!ended || std::find(ended->begin(), ended->end(), p.number) != ended->end()) p.ended = true;
  // Cached only when the safety state could be read. Otherwise one failed read would keep every
  // plan marked as ended in later calls too.
  if (ended) w_.plan_cache() = plans;
  return plans;
}

WalletResult<std::optional<InheritancePlan>> Ledger::active_plan() {
  const auto plans = TW_TRY(inheritance_plans());
  // Searched from the back, so when several plans are on, the last one in the list wins.
  for (auto it = plans.rbegin(); it != plans.rend(); ++it)
    if (it->on()) return std::optional<InheritancePlan>(*it);
  return std::optional<InheritancePlan>();
}

// Locks of all plans, ended ones included, and of all claims. Fee estimates use this list to tell
// policy inputs from key inputs, and coins under an ended plan still need the policy form.
WalletResult<std::vector<Hash32>> Ledger::plan_locks() {
  std::vector<Hash32> out;
  for (const auto& p : TW_TRY(inheritance_plans())) out.push_back(TW_TRY(plan_lock(w_.keys(), p)));
  for (const auto& c : w_.claims()) out.push_back(c.lock);
  return out;
}

// Locks of plans that are over, either by an end seen for them or by the safety state.
// prepare_move_leftovers() collects coins from these.
WalletResult<std::vector<Hash32>> Ledger::stored_plan_locks() {
  std::vector<Hash32> out;
  for (const auto& p : TW_TRY(inheritance_plans()))
    if (p.end_seen || p.ended) out.push_back(TW_TRY(plan_lock(w_.keys(), p)));
  return out;
}

WalletResult<Hash32> Ledger::receive_address() {
  if (auto plan = TW_TRY(active_plan())) return plan_lock(w_.keys(), *plan);
  return TW_TRY(w_.first_unused_address(0)).second;
}

WalletResult<Hash32> Ledger::change_address() {
  if (auto plan = TW_TRY(active_plan())) return plan_lock(w_.keys(), *plan);
  return TW_TRY(w_.first_unused_address(1)).second;
}

// The clock is limited to 7,200 seconds past chain time, because a clock far ahead would push the
// window beyond recent payments and make the sum too small. With chain time 1,000,000 and a clock
// of 1,500,000, now is 1,007,200 and the window starts at 920,800.
WalletResult<uint64_t> Ledger::sent_last_day(uint64_t chain_time) {
  const uint64_t now = std::min(unix_now(), saturating::add(chain_time, uint64_t{7'200}));
  const uint64_t since = now < 86'400 ? 0 : now - 86'400;
  const int64_t sum = TW_TRY(store::payments::sent_since(w_.db(), capped(since)));
  return non_negative(sum);
}

// ---- funding ----

WalletResult<Ledger::CoinList> Ledger::coin_list() {
  // statuses runs parallel to coins: index i in one belongs to index i in the other, and callers
  // rely on it.
  CoinList l;
  l.tip = TW_TRY(tip());
  l.coins = TW_TRY(unspent_coins());
  std::vector<SpendCandidate> candidates;
  for (const auto& c : l.coins) {
    l.statuses.push_back(TW_TRY(coin_status(c, l.tip)));
    candidates.push_back({c.amount(), c.outpoint(), static_cast<uint8_t>(l.statuses.back())});
  }
  // cover holds the outpoints select_coins() picks from the dropped groups. The spending builders
  // put them ahead of other coins, since spending a coin of a dropped transaction keeps that
  // transaction from confirming later.
  l.cover = TW_TRY(select_coins(TW_TRY(dropped_coins()), candidates));
  return l;
}

// Picks inputs for amount plus fee and returns them with the fee and change. extra_bytes is the
// size of the outputs the caller will add, without change. Coins named in the options are used as
// given; otherwise the cover coins come first and more are added until the sum suffices.
WalletResult<Funding> Ledger::fund_transaction(uint64_t amount, uint64_t extra_bytes,
                                               const SendOptions& options) {
  const uint64_t rate = options.fee_rate.value_or(kDefaultFeeRate);
  if (rate < 1 || rate > kMaxFeeRate) return fail(WalletError::of(WalletError::Kind::FeeRateRange));
  const CoinList l = TW_TRY(coin_list());
  const auto locks = TW_TRY(plan_locks());
  const std::set<OutPoint> cover(l.cover.begin(), l.cover.end());

  std::vector<const OwnCoin*> spendable;
  for (std::size_t i = 0; i < l.coins.size(); ++i)
    if (l.statuses[i] == CoinStatus::Spendable) spendable.push_back(&l.coins[i]);

  // Gives an empty optional when the coins can't pay amount and fee, which lets each caller go on
  // or report a shortage; real failures travel as errors.
  auto covered = [&](const std::vector<OwnCoin>& coins) -> WalletResult<std::optional<FeeSplit>> {
    const uint64_t total = TW_TRY(coin_total(coins));
    const auto [keys, policies] = count_listed_coins(coins, locks);
    return split_change(total, amount, keys, policies, extra_bytes, rate);
  };

  std::vector<OwnCoin> chosen;
  if (!options.chosen.empty()) {
    if (options.chosen.size() > kMaxSpendCoins)
      return fail(WalletError::of(WalletError::Kind::TooManyCoinsChosen));
    std::set<OutPoint> seen;
    for (const auto& o : options.chosen) {
      // A repeated outpoint would be counted twice in the total and spent twice in the
      // transaction.
      if (!seen.insert(o).second) return fail(WalletError::of(WalletError::Kind::DuplicateCoin));
      auto it = std::find_if(spendable.begin(), spendable.end(),
                             [&](const OwnCoin* c) { return c->outpoint() == o; });
      if (it == spendable.end()) return fail(WalletError::of(WalletError::Kind::CoinNotSpendable));
      chosen.push_back(**it);
    }
    // Cover coins join even a manual choice, so the transaction may spend more coins than the user
    // named. The seen set prevents adding one twice.
    for (const OwnCoin* c : spendable)
      if (cover.count(c->outpoint()) && !seen.count(c->outpoint())) chosen.push_back(*c);
    if (chosen.size() > kMaxSpendCoins + cover.size())
      return fail(WalletError::of(WalletError::Kind::TooManyCoinsChosen));
    if (auto split = TW_TRY(covered(chosen))) return Funding{std::move(chosen), split->fee, split->change};
    const uint64_t sum = TW_TRY(coin_total(chosen));
    const auto [keys, policies] = count_listed_coins(chosen, locks);
    // The shortage is reported with a change output priced in, hence the added kOutputBytes. If
    // the sum of amount and fee overflows, the bare amount is shown as needed.
    const uint64_t fee =
        TW_TRY(estimate_fee(keys, policies, saturating::add(extra_bytes, kOutputBytes), rate));
    WalletError e(WalletError::Kind::InsufficientFunds);
    e.amount = sum;
    e.needed = checked::add(amount, fee).value_or(amount);
    return fail(e);
  }

  uint64_t total = 0;
  for (const OwnCoin* c : spendable) total = checked::add(total, c->amount()).value_or(0);
  if (l.cover.size() > kMaxSpendCoins) return fail(WalletError::of(WalletError::Kind::TooManyCoinsChosen));
  for (const OwnCoin* c : spendable)
    if (cover.count(c->outpoint())) chosen.push_back(*c);
  TW_TRY(coin_total(chosen));
  // The cover coins may be enough by themselves. An empty choice skips this attempt and goes
  // straight to the loop.
  if (!chosen.empty())
    if (auto split = TW_TRY(covered(chosen))) return Funding{std::move(chosen), split->fee, split->change};
  // Adding coins largest first, with a running sum and counts.
  uint64_t sum = TW_TRY(coin_total(chosen));
  auto [keys, policies] = count_listed_coins(chosen, locks);
  // spendable keeps the order of unspent_coins(), and nothing here sorts it, so largest first
  // depends on the store's query.
  for (const OwnCoin* c : spendable) {
    if (chosen.size() >= kMaxSpendCoins) break;
    if (cover.count(c->outpoint())) continue;
    chosen.push_back(*c);
    sum = checked::add(sum, c->amount()).value_or(sum);
    if (std::find(locks.begin(), locks.end(), c->lock()) != locks.end())
      ++policies;
    else
      ++keys;
    // Tried after each added coin, because every input raises the fee as well as the sum; a coin
    // may add less than its own amount towards the goal.
    if (auto split = TW_TRY(split_change(sum, amount, keys, policies, extra_bytes, rate)))
      return Funding{std::move(chosen), split->fee, split->change};
  }
  std::vector<OwnCoin> all;
  for (const OwnCoin* c : spendable) all.push_back(*c);
  const auto [all_keys, all_policies] = count_listed_coins(all, locks);
  // Prices a spend of every spendable coin, to tell a real shortage from a wallet split into too
  // many pieces. At least one key input is assumed, so an empty wallet still gets a fee figure.
  const uint64_t all_fee = TW_TRY(estimate_fee(std::max<uint64_t>(all_keys, 1), all_policies,
                                               saturating::add(extra_bytes, kOutputBytes), rate));
  const uint64_t need = checked::add(amount, all_fee).value_or(amount);
  // The wallet holds enough, but not within kMaxSpendCoins inputs. The error carries what the
  // gathered coins could send after their fee: a sum of 10,000 and a fee of 600 give 9,400.
  if (chosen.size() >= kMaxSpendCoins && total >= need) {
    const uint64_t fee500 =
        TW_TRY(estimate_fee(keys, policies, saturating::add(extra_bytes, kOutputBytes), rate));
    WalletError e(WalletError::Kind::TooManySmallCoins);
    e.amount = sum > fee500 ? sum - fee500 : 0;
    return fail(e);
  }
  WalletError e(WalletError::Kind::InsufficientFunds);
  e.amount = total;
  e.needed = need;
  return fail(e);
}

// ---- finishing ----

WalletResult<PreparedPayment> Ledger::sign_own_payment(const Hash32& recipient, uint64_t amount,
                                                       std::vector<OwnCoin> coins, uint64_t fee,
                                                       uint64_t change, std::vector<TxOutput> extra_outputs,
                                                       uint64_t hold,
                                                       std::optional<ScheduledSend> saved_entry) {
  // The payment comes first, then change, then extra outputs. Zero change adds no output.
  std::vector<TxOutput> outputs{plain_output(amount, recipient)};
  if (change != 0) outputs.push_back(plain_output(change, TW_TRY(change_address())));
  for (auto& o : extra_outputs) outputs.push_back(std::move(o));
  // The outpoints are copied before coins is moved into sign_inputs(); the count of replaced
  // dropped groups below still needs them.
  std::vector<OutPoint> spent;
  for (const auto& c : coins) spent.push_back(c.outpoint());

  PreparedPayment p;
  p.transaction = TW_TRY(sign_inputs(w_, plan_list(), std::move(coins), std::move(outputs), {}));
  // Checked after signing, when the real encoded size is known. The caller must then give the hold
  // back, as with every error from this method.
  if (tx::encoded_size(p.transaction) > kMaxTxBytes)
    return fail(WalletError::of(WalletError::Kind::TooManyCoinsChosen));

  const int64_t paid = TW_TRY(store::payments::payments_to(w_.db(), recipient));
  p.new_recipient = paid == 0;

  // Counts each dropped group at most once, however many of its coins this payment spends.
  for (const auto& g : TW_TRY(dropped_coins()))
    if (std::any_of(g.begin(), g.end(), [&](const OutPoint& o) {
          return std::find(spent.begin(), spent.end(), o) != spent.end();
        }))
      ++p.replaced_dropped;

  const auto prefix = w_.params().address_prefix;
  auto text = common::address::encode(prefix, recipient);
  if (!text) return fail(WalletError::from(text.error()));
  // The recipient is compared with the wallet's own addresses, earlier recipients and contacts.
  // The recipient's own lock is skipped, and the first lookalike found is the one reported.
  std::vector<Bytes> known = TW_TRY(store::addresses::locks(w_.db()));
  for (auto& b : TW_TRY(store::payments::recipients(w_.db()))) known.push_back(std::move(b));
  for (auto& b : TW_TRY(store::payments::contact_locks(w_.db()))) known.push_back(std::move(b));
  for (const auto& b : known) {
    if (b.size() != 32) continue;
    const Hash32 lock = to_hash(b);
    if (lock == recipient) continue;
    auto other = common::address::encode(prefix, lock);
    if (!other) return fail(WalletError::from(other.error()));
    if (looks_like(*text, *other)) {
      p.lookalike_of = *other;
      break;
    }
  }
  p.saved_entry = std::move(saved_entry);
  p.recipient = recipient;
  p.amount = amount;
  p.fee = fee;
  p.change = change;
  p.hold = hold;
  return p;
}

// For payments without a scheduled entry, hence the nullopt. The result of the release is ignored
// so the caller sees the error that stopped the payment.
WalletResult<PreparedPayment> Ledger::release_spend_on_error(WalletResult<PreparedPayment> r, uint64_t hold) {
  if (!r) (void)safety_.release_spend(hold, std::nullopt);
  return r;
}

// ---- builders ----

WalletResult<PreparedPayment> Ledger::prepare_send(std::string_view address, uint64_t amount,
                                                   const SendOptions& options) {
  auto recipient = common::address::decode(address, w_.params().address_prefix);
  if (!recipient) return fail(WalletError::from(recipient.error()));
  if (amount == 0) return fail(WalletError::of(WalletError::Kind::ZeroAmount));
  // Funding comes before admission, because the admitted sum includes the fee and a shortage of
  // coins should not leave a hold behind.
  Funding f = TW_TRY(fund_transaction(amount, kOutputBytes, options));
  const uint64_t chain_time = TW_TRY(safety_.chain_time());
  const uint64_t now = unix_now();
  // A recipient counts as known only if the safety state and the payment history both agree. The
  // earlier of clock and chain time is used, so a clock set ahead doesn't make a fresh payment
  // look old.
  bool known = now > 0 && TW_TRY(safety_.paid_before(*recipient, std::min(now, chain_time)));
  if (known) {
    const uint64_t day_before = chain_time < 86'400 ? 0 : chain_time - 86'400;
    const int64_t confirmed =
        TW_TRY(store::payments::confirmed_payments_to(w_.db(), *recipient, capped(day_before)));
    known = confirmed > 0;
  }
  const uint64_t last_day = TW_TRY(sent_last_day(chain_time));
  // On overflow the largest value is reported, so the admission check never sees a small wrapped
  // sum.
  const uint64_t out = checked::add(amount, f.fee).value_or(std::numeric_limits<uint64_t>::max());
  const uint64_t hold = TW_TRY(safety_.admit_send({out, *recipient, known, now, last_day}));
  auto r = sign_own_payment(*recipient, amount, std::move(f.coins), f.fee, f.change, {}, hold, std::nullopt);
  if (r) r->chosen_coins = options.chosen.size();
  return release_spend_on_error(std::move(r), hold);
}

WalletResult<PreparedPayment> Ledger::prepare_scheduled(uint64_t id) {
  const uint64_t now = unix_now();
  const auto entry = TW_TRY(safety_.scheduled(id, now));
  if (!entry)
    return fail(WalletError::with_text(WalletError::Kind::Safety, "that scheduled payment was not found"));
  const uint64_t chain_time = TW_TRY(safety_.chain_time());
  // Both the clock and the chain must have reached ready_at: moving the clock forward alone does
  // not end the wait.
  if (now < entry->ready_at || chain_time < entry->ready_at)
    return fail(WalletError::with_text(
        WalletError::Kind::Safety,
        "that scheduled payment's 24-hour wait has not ended yet (the wallet must also be synced)"));
  auto recipient = common::address::decode(entry->address, w_.params().address_prefix);
  if (!recipient) return fail(WalletError::from(recipient.error()));
  Funding f = TW_TRY(fund_transaction(entry->amount, kOutputBytes, {}));
  const uint64_t last_day = TW_TRY(sent_last_day(chain_time));
  const uint64_t out = checked::add(entry->amount, f.fee).value_or(std::numeric_limits<uint64_t>::max());
  // Admission also takes the saved entry out, so it comes after every step that can fail without
  // needing it back. The recipient is passed as not known.
  const auto [hold, taken] = TW_TRY(safety_.admit_scheduled(id, {out, *recipient, false, now, last_day}));
  auto r = sign_own_payment(*recipient, entry->amount, std::move(f.coins), f.fee, f.change, {}, hold, taken);
  // Hands the taken entry back along with the hold. release_spend_on_error() passes no entry, so
  // using it here would not restore the scheduled payment.
  if (!r) (void)safety_.release_spend(hold, taken);
  return r;
}

// Reports just the fee as outgoing and the destination as known. This suits money that stays with
// the wallet; the amount moved is not counted, so don't use it for payments to others.
WalletResult<uint64_t> Ledger::admit_internal(uint64_t fee, const Hash32& destination) {
  const uint64_t chain_time = TW_TRY(safety_.chain_time());
  const uint64_t last_day = TW_TRY(sent_last_day(chain_time));
  return safety_.admit_send({fee, destination, true, unix_now(), last_day});
}

WalletResult<PreparedPayment> Ledger::prepare_combine() {
  const CoinList l = TW_TRY(coin_list());
  const std::set<OutPoint> cover(l.cover.begin(), l.cover.end());
  std::vector<OwnCoin> spendable;
  for (std::size_t i = 0; i < l.coins.size(); ++i)
    if (l.statuses[i] == CoinStatus::Spendable) spendable.push_back(l.coins[i]);
  // Smallest coins first, so one transaction clears as many small coins as it can. Equal amounts
  // are ordered by outpoint, which makes the choice repeatable.
  std::stable_sort(spendable.begin(), spendable.end(), [](const OwnCoin& a, const OwnCoin& b) {
    if (a.amount() != b.amount()) return a.amount() < b.amount();
    return a.outpoint() < b.outpoint();
  });
  std::vector<OwnCoin> list;
  for (const auto& c : spendable)
    if (cover.count(c.outpoint())) list.push_back(c);
  if (list.size() > kMaxSpendCoins) return fail(WalletError::of(WalletError::Kind::TooManyCoinsChosen));
  const uint64_t floor = std::max<uint64_t>(kCombineRate * 1'430, kMinChange);
  // The floor applies to ordinary coins, not to the cover coins already in the list.
  for (const auto& c : spendable) {
    if (list.size() >= kMaxSpendCoins) break;
    if (!cover.count(c.outpoint()) && c.amount() >= floor) list.push_back(c);
  }
  if (list.size() < 2) return fail(WalletError::of(WalletError::Kind::NothingToCombine));
  const uint64_t total = TW_TRY(coin_total(list));
  const auto [keys, policies] = count_listed_coins(list, TW_TRY(plan_locks()));
  const uint64_t fee = TW_TRY(estimate_fee(keys, policies, kOutputBytes, kCombineRate));
  // The first test protects the unsigned subtraction in the second: a total of 900 with a fee of
  // 1,000 would wrap to a huge number and pass.
  if (total < fee || total - fee < kMinChange)
    return fail(WalletError::of(WalletError::Kind::NothingToCombine));
  const Hash32 destination = TW_TRY(change_address());
  const uint64_t hold = TW_TRY(admit_internal(fee, destination));
  return release_spend_on_error(
      sign_own_payment(destination, total - fee, std::move(list), fee, 0, {}, hold, std::nullopt), hold);
}

WalletResult<StakeChange> Ledger::prepare_unstake(const OutPoint& stake) {
  const uint64_t t = TW_TRY(tip());
  std::optional<OwnCoin> coin;
  for (auto& c : TW_TRY(unspent_coins()))
    if (c.outpoint() == stake && c.output.kind.is<OutputKind::Stake>()) coin = std::move(c);
  if (!coin) return fail(WalletError::of(WalletError::Kind::StakeNotFound));
  // The claim's wait applies to stakes as well, and it is checked before anything is signed.
  if (TW_TRY(coin_status(*coin, t)) == CoinStatus::ClaimWaiting)
    return fail(inheritance("this inheritance's wait isn't over yet"));
  const auto locks = TW_TRY(plan_locks());
  const bool policy = std::find(locks.begin(), locks.end(), coin->lock()) != locks.end();
  const uint64_t fee = TW_TRY(estimate_fee(policy ? 0 : 1, policy ? 1 : 0, kOutputBytes, kCombineRate));
  if (coin->amount() < fee) return fail(WalletError::of(WalletError::Kind::StakeNotFound));
  Hash32 destination{};
  const auto& claims = w_.claims();
  // A stake under a claim's lock unbonds to the same lock, so coin_status() still matches the new
  // coin to its claim. Other stakes go to the change address, which is the plan's lock while a
  // plan is on.
  if (std::any_of(claims.begin(), claims.end(),
                  [&](const store::ClaimEntry& c) { return c.lock == coin->lock(); }))
    destination = coin->lock();
  else
    destination = TW_TRY(change_address());
  TxOutput out = plain_output(coin->amount() - fee, destination);
  // The output is marked as unbonding, so its amount stays locked until withdrawable_height() is
  // reached.
  out.kind = OutputKind::Unbonding{};
  StakeChange s;
  s.amount = out.amount;
  s.fee = fee;
  s.transaction = TW_TRY(sign_inputs(w_, plan_list(), {*coin}, {out}, {}));
  return s;
}

WalletResult<PreparedStake> Ledger::prepare_stake(uint64_t amount, const SendOptions& options,
                                                  std::optional<Key33> voting_key) {
  const auto& params = w_.params();
  if (amount < params.min_stake) {
    WalletError e(WalletError::Kind::StakeTooSmall);
    e.amount = params.min_stake;
    return fail(std::move(e));
  }
  PreparedStake p;
  p.amount = amount;
  OutputKind::Stake st;
  if (voting_key) {
    // With a key from the caller, vote_index stays empty; otherwise it names the wallet key that
    // was derived for this stake.
    st.voting_key = *voting_key;
  } else {
    p.vote_index = TW_TRY(w_.next_vote_index());
    const auto secret = TW_TRY_MAP(
        store::wallet::derive_chain_key(w_.keys(), store::KeyChain::Vote, *p.vote_index), WalletError::from);
    st.voting_key = TW_TRY_MAP(store::wallet::public_key_of(secret), WalletError::from);
  }
  const Hash32 stake_lock = TW_TRY(change_address());
  st.reward_lock = TW_TRY(receive_address());
  // The first unused change address holds the stake; its change goes to the
  // next one (or to the plan's lock while a plan is on).
  const Hash32 change_lock = TW_TRY(active_plan()) ? stake_lock : TW_TRY(w_.second_unused_address(1));

  const Secret<32> fsecret =
      hd::finality_vote_secret(hd::make_seed(Secret<64>(w_.keys().seed), w_.network()), 0);
  const auto bls = consensus::BlsSecretKey::from_bytes(fsecret.array());
  if (!bls) return fail(WalletError::from(store::KeyError(store::KeyError::Kind::InvalidSecretKey)));
  st.finality_key = consensus::ffg::bls_public_key(*bls);
  // The signature covers the finality key, both locks and the amount. Changing any of them after
  // this point makes the deposit signature invalid.
  const auto msg = consensus::tx::deposit_message(st.finality_key, stake_lock, st.reward_lock, amount);
  st.deposit_signature = consensus::ffg::bls_sign(*bls, consensus::ffg_signing_hash(params, "deposit", msg));

  TxOutput stake = plain_output(amount, stake_lock);
  stake.kind = OutputKind{st};
  // A stake output carries keys and a signature, so the fee is based on its real encoded size and
  // not on kOutputBytes.
  Bytes encoded;
  tx::encode_output(encoded, stake);
  Funding f = TW_TRY(fund_transaction(amount, encoded.size(), options));
  std::vector<TxOutput> outputs{std::move(stake)};
  if (f.change != 0) outputs.push_back(plain_output(f.change, change_lock));
  // f.coins is passed without a move here because the result still needs it below.
  p.transaction = TW_TRY(sign_inputs(w_, plan_list(), f.coins, std::move(outputs), {}));
  p.fee = f.fee;
  p.change = f.change;
  p.coins = std::move(f.coins);
  return p;
}

// Sends everything it gathers, less the fee, to one output without change. Cover coins are
// included even when leftovers_only is set; the other coins must be spendable and, with that flag,
// lie under the lock of a plan that is over.
WalletResult<PreparedPayment> Ledger::move(const Hash32& destination, const std::optional<PlanNote>& note,
                                           bool leftovers_only) {
  const CoinList l = TW_TRY(coin_list());
  if (l.cover.size() > kMaxSpendCoins) return fail(WalletError::of(WalletError::Kind::TooManyCoinsChosen));
  const std::set<OutPoint> cover(l.cover.begin(), l.cover.end());
  std::vector<Hash32> leftover_locks;
  if (leftovers_only) leftover_locks = TW_TRY(stored_plan_locks());
  std::vector<OwnCoin> list;
  for (std::size_t i = 0; i < l.coins.size(); ++i)
    if (cover.count(l.coins[i].outpoint())) list.push_back(l.coins[i]);
  for (std::size_t i = 0; i < l.coins.size(); ++i) {
    const OwnCoin& c = l.coins[i];
    if (cover.count(c.outpoint()) || l.statuses[i] != CoinStatus::Spendable) continue;
    if (leftovers_only &&
        std::find(leftover_locks.begin(), leftover_locks.end(), c.lock()) == leftover_locks.end())
      continue;
    list.push_back(c);
  }
  // Cutting the tail can't remove a cover coin: they were added first and number at most
  // kMaxSpendCoins. What is cut stays in the wallet for a later call.
  if (list.size() > kMaxSpendCoins) list.resize(kMaxSpendCoins);
  if (list.empty()) return fail(inheritance("there is no spendable money to move yet"));
  std::vector<TxOutput> extra;
  // The note travels in a data output of amount 0, sealed with a key derived from the seed and the
  // network, so the same seed can derive that key again.
  if (note) {
    const Secret<64> seed(w_.keys().seed);
    const Secret<32> key = hd::plan_note_key(seed, w_.network());
    const auto sealed = plan_note::seal(*note, key);
    if (!sealed) return fail(WalletError::from(store::KeyError(store::KeyError::Kind::NoRandomness)));
    auto kind = OutputKind::data(*sealed);
    if (!kind) return fail(inheritance("plan note too long"));
    TxOutput o;
    o.amount = 0;
    o.kind = *kind;
    extra.push_back(std::move(o));
  }
  const uint64_t total = TW_TRY(coin_total(list));
  const auto [keys, policies] = count_listed_coins(list, TW_TRY(plan_locks()));
  // A note makes the transaction larger, so kNoteMoveBytes replaces the size of a single plain
  // output.
  const uint64_t fee =
      TW_TRY(estimate_fee(keys, policies, note ? kNoteMoveBytes : kOutputBytes, kCombineRate));
  if (total < fee || total - fee < kMinChange)
    return fail(inheritance("there is too little money to cover the fee"));
  const uint64_t hold = TW_TRY(admit_internal(fee, destination));
  return release_spend_on_error(sign_own_payment(destination, total - fee, std::move(list), fee, 0,
                                                 std::move(extra), hold, std::nullopt),
                                hold);
}

WalletResult<PreparedPayment> Ledger::move_all_coins(const Hash32& destination,
                                                     const std::optional<PlanNote>& note) {
  return move(destination, note, false);
}

WalletResult<PreparedPayment> Ledger::prepare_end_plan() {
  const auto plan = TW_TRY(active_plan());
  if (!plan) return fail(inheritance("no plan is on"));
  const Hash32 lock = TW_TRY(plan_lock(w_.keys(), *plan));
  const int64_t pending = TW_TRY(store::payments::pending_count(w_.db()));
  // While the plan is on, change goes to its lock, so a pending transaction could still bring
  // money there after this move.
  if (pending != 0) return fail(inheritance("wait until your pending transactions are in a block"));
  for (const auto& c : TW_TRY(unspent_coins()))
    if (c.lock() == lock && c.output.kind.is<OutputKind::Stake>())
      return fail(inheritance("unstake the plan's stakes first: their rewards would keep going to the plan"));
  // Asks for the unused address directly, because change_address() would return the lock of the
  // very plan being ended.
  const Hash32 destination = TW_TRY(w_.first_unused_address(1)).second;
  return move_all_coins(destination, PlanNote{NoteKind::End, *plan});
}

// Moves coins from the plan's lock back to that lock. The new coins start with no confirmations,
// and a claim's wait_blocks is measured in confirmations.
WalletResult<PreparedPayment> Ledger::prepare_plan_refresh() {
  const auto plan = TW_TRY(active_plan());
  if (!plan) return fail(inheritance("no plan is on"));
  return move(TW_TRY(plan_lock(w_.keys(), *plan)), std::nullopt, false);
}

WalletResult<PreparedPayment> Ledger::prepare_move_leftovers() {
  if (TW_TRY(stored_plan_locks()).empty()) return fail(inheritance("no plan has ended"));
  // If another plan is on, change_address() is that plan's lock, so the leftovers go to it.
  return move(TW_TRY(change_address()), std::nullopt, true);
}

// ---- recording ----

WalletResult<void> Ledger::record_sent_transaction(const consensus::Txid& txid, const Transaction& t,
                                                   const SentRecord& record) {
  {
    // The spends, the used addresses and the history row are one commit.
    store::Batch batch(w_.db());
    TW_TRY(batch.begin());
    // Marking the locks used makes later address requests move on to fresh ones. A stake's reward
    // lock is not the lock of its output, so it is marked separately.
    for (const auto& o : t.outputs) {
      TW_TRY(store::addresses::mark_used(w_.db(), o.lock));
      if (const auto* s = o.kind.get<OutputKind::Stake>())
        TW_TRY(store::addresses::mark_used(w_.db(), s->reward_lock));
    }
    for (const auto& in : t.inputs) TW_TRY(store::coins::mark_spent(w_.db(), txid, in.prev));
    // The block scan may have recorded this transaction in a block between
    // the broadcast and this call: its height and time stay.
    TW_TRY(store::payments::record_sent(w_.db(), {txid, unix_now(), record.received, record.sent, record.fee,
                                                  record.recipient, record.label, record.moved}));
    TW_TRY(batch.commit());
  }
  // Runs after the commit, since marking addresses used leaves fewer unused ones. An error here
  // does not undo the record already committed.
  return w_.top_up_addresses();
}

// Gives back the hold and, for a payment from prepare_scheduled(), the saved entry with it. Other
// payments carry an empty entry.
WalletResult<void> Ledger::cancel_prepared_send(const PreparedPayment& p) {
  return safety_.release_spend(p.hold, p.saved_entry);
}

}  // namespace tallwick::wallet_core::ledger
