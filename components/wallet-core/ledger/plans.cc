// The inheritance operations of both sides: the owner prepares a plan, sees
// its overview and the money left at old plans; the heir adds a claim code
// through the plan lock watch and claims what has waited long enough.
#include "components/wallet-core/ledger/plans.h"

#include <algorithm>
#include <limits>

#include "base/checked.h"
#include "components/common/address.h"
#include "components/wallet-core/ledger/ledger.h"
#include "components/wallet-core/safety/wallet_safety.h"
#include "components/wallet-core/store/address_records.h"
#include "components/wallet-core/store/chain_records.h"
#include "components/wallet-core/store/plan_records.h"

namespace tallwick::wallet_core::ledger {
namespace {

using consensus::OutputKind;
using K = WalletError::Kind;

// Raises the Inheritance kind, and prepare_claim depends on that: it swaps any error of this kind
// from build_claim for one fixed sentence, so a text raised there through this helper doesn't
// reach the caller.
WalletError message(const char* text) { return WalletError::with_text(K::Inheritance, text); }
WalletError chain_changed() {
  return WalletError::with_text(K::BadChainData, "the network's chain changed; sync and try again");
}

struct TipBlock {
  uint64_t height = 0;
  Hash32 id{};
};

WalletResult<TipBlock> last_block(store::Wallet& w) {
  const auto [height, id] = TW_TRY(store::blocks::tip_id(w.db()));
  return TipBlock{height, id};
}

bool in(const std::vector<Hash32>& locks, const Hash32& lock) {
  return std::find(locks.begin(), locks.end(), lock) != locks.end();
}

// An empty optional takes the first height and later ones can only lower it, so the field stays
// empty when no coin was counted.
void earliest(std::optional<uint64_t>& at, uint64_t h) { at = at ? std::min(*at, h) : h; }

}  // namespace

// ---- the owner's side ----

WalletResult<PreparedPayment> Ledger::prepare_plan(std::string_view heir_code, uint32_t wait) {
  // Every refusal in this method comes before move_all_coins at its end, so a refused plan has
  // moved no money and admitted no spend.
  if (!TW_TRY(w_.backup_confirmed())) return fail(WalletError::of(K::BackupNotConfirmed));
  const auto plans = TW_TRY(inheritance_plans());
  // A new plan only follows plans whose end is in a block.
  if (std::any_of(plans.begin(), plans.end(), [](const InheritancePlan& p) { return !p.ended; }))
    return fail(message("a plan is already on, or still being set up or ended"));
  const uint32_t shortest = store::shortest_plan_wait(w_.params());
  if (wait < shortest)
    return fail(WalletError::with_text(K::Inheritance,
                                       "the wait must be at least " + std::to_string(shortest) + " blocks"));
  const store::HeirCode code = TW_TRY(store::inheritance::decode_heir_code(heir_code, w_.params()));
  // The heir code brings both an index and a public key. Deriving this wallet's own heir key at
  // the same index and comparing the two shows whether the owner pasted a code that came from
  // here.
  const auto own = TW_TRY_MAP(store::wallet::derive_chain_key(w_.keys(), store::KeyChain::Heir, code.index),
                              WalletError::from);
  if (TW_TRY_MAP(store::wallet::public_key_of(own), WalletError::from) == code.public_key)
    return fail(message("that is this wallet's own heir code; ask your heir for theirs"));

  // Numbers are never used twice, even when note rows were removed.
  std::optional<uint32_t> largest;
  // The plan number also picks the owner's key for the plan (see plan_overview), so a repeated
  // number would bring back an old key. Both the notes and the safety state's ended list are
  // searched, since either may know a number the other lacks.
  for (const auto& p : plans) largest = std::max(largest.value_or(0), p.number);
  for (uint32_t n : TW_TRY(safety_.ended_plans())) largest = std::max(largest.value_or(0), n);
  // Adding one to the largest 32-bit number would wrap to 0 and hand out a used number again.
  if (largest == std::numeric_limits<uint32_t>::max()) return fail(message("no plan numbers left"));

  InheritancePlan plan;
  // The optional tells "no plan yet" from "plan 0 exists": the first plan gets 0, and with 3 as
  // the largest known number the next gets 4.
  plan.number = largest ? *largest + 1 : 0;
  plan.heir_key_index = code.index;
  plan.heir_key = code.public_key;
  plan.wait_blocks = wait;
  // The tip is 64-bit and the plan's field 32-bit, so the height is capped, not cut. It later
  // reaches the heir in the claim code and decides where the heir's watch starts reading.
  plan.made_at_height =
      static_cast<uint32_t>(std::min<uint64_t>(TW_TRY(tip()), std::numeric_limits<uint32_t>::max()));
  // The lock is derived from the plan, so its terms must be filled in before this line.
  const Hash32 lock = TW_TRY(plan_lock(w_.keys(), plan));
  return move_all_coins(lock, PlanNote{NoteKind::Start, plan});
}

// Gives an empty optional, not an error, when no plan is running. The search goes from the back,
// so the plan listed last wins. A plan with end_seen set is passed over here, while prepare_plan
// still refuses a new one until ended is set too.
WalletResult<std::optional<PlanOverview>> Ledger::plan_overview() {
  const auto plans = TW_TRY(inheritance_plans());
  auto current = std::find_if(plans.rbegin(), plans.rend(),
                              [](const InheritancePlan& p) { return !p.end_seen && !p.ended; });
  if (current == plans.rend()) return std::optional<PlanOverview>();
  const InheritancePlan& plan = *current;
  const Hash32 lock = TW_TRY(plan_lock(w_.keys(), plan));
  const uint64_t t = TW_TRY(last_block(w_)).height;

  PlanOverview o;
  o.number = plan.number;
  o.heir_key = plan.heir_key;
  o.wait = plan.wait_blocks;
  o.started = plan.started;
  auto text = common::address::encode(w_.params().address_prefix, lock);
  if (!text) return fail(WalletError::from(text.error()));
  o.address = *text;
  const auto owner = TW_TRY_MAP(
      store::wallet::derive_chain_key(w_.keys(), store::KeyChain::Plan, plan.number), WalletError::from);
  const Key33 owner_key = TW_TRY_MAP(store::wallet::public_key_of(owner), WalletError::from);
  // The code names the heir's key by index alone, because the heir's wallet derives that key
  // itself and so reaches the same lock.
  const store::Claim claim{owner_key, plan.heir_key_index, plan.wait_blocks, plan.made_at_height};
  o.claim_code = TW_TRY(store::inheritance::encode_claim_code(claim, w_.params()));

  const auto ending = TW_TRY(stored_plan_locks());
  for (const auto& c : TW_TRY(unspent_coins())) {
    const CoinStatus s = TW_TRY(coin_status(c, t));
    // Coins waiting at or ready from someone else's plan are an inheritance to this wallet, so
    // they count neither as covered nor as uncovered money.
    if (s == CoinStatus::Unusable || s == CoinStatus::ClaimWaiting || s == CoinStatus::ClaimReady) continue;
    // Money at the lock of an ending plan is reported by leftovers instead.
    if (in(ending, c.lock())) continue;
    if (c.lock() == lock) {
      // The wait runs for each coin from its own block: a coin from block 220 under a wait of 90
      // can be claimed from 310. The earliest such height is what the overview shows.
      const uint64_t claimable = saturating::add(c.height, uint64_t{plan.wait_blocks});
      if (c.output.kind.is<OutputKind::Stake>()) {
        o.covered_stakes = saturating::add(o.covered_stakes, c.amount());
        earliest(o.stakes_claimable_from, claimable);
      } else {
        o.covered = saturating::add(o.covered, c.amount());
        earliest(o.claimable_from, claimable);
      }
    } else if (s == CoinStatus::Spendable) {
      o.uncovered = saturating::add(o.uncovered, c.amount());
    } else if (s == CoinStatus::Staked) {
      o.staked_outside = saturating::add(o.staked_outside, c.amount());
    } else {
      o.uncovered_later = saturating::add(o.uncovered_later, c.amount());
    }
  }
  if (o.claimable_from) {
    // With a regtest wait of 90 the margin is 30, so a coin claimable from 310 asks for a refresh
    // from 280.
    const uint64_t margin =
        w_.params().network == common::Network::Regtest ? plan.wait_blocks / 3 : kRefreshMargin;
    o.refresh_from = saturating::sub(*o.claimable_from, margin);
    // Compares with the next block, so a refresh from 280 is already due when the tip is 279.
    o.refresh_due = saturating::add(t, uint64_t{1}) >= *o.refresh_from;
  }
  return std::optional<PlanOverview>(std::move(o));
}

WalletResult<uint64_t> Ledger::leftovers() {
  const auto ending = TW_TRY(stored_plan_locks());
  if (ending.empty()) return uint64_t{0};
  const uint64_t t = TW_TRY(tip());
  uint64_t sum = 0;
  // The lock is tested first, so a status is worked out just for coins at ending plans. Whatever
  // isn't Unusable counts, staked or unripe coins too.
  for (const auto& c : TW_TRY(unspent_coins()))
    if (in(ending, c.lock()) && TW_TRY(coin_status(c, t)) != CoinStatus::Unusable)
      sum = saturating::add(sum, c.amount());
  return sum;
}

// ---- the heir's side ----

WalletResult<Hash32> Ledger::claim_lock(const store::Claim& claim) {
  // The qualified name is needed: a plain claim_lock would find this method itself. Both
  // begin_claim and finish_claim come through here, so the two refusals below are tested before
  // and after the long read.
  const Hash32 lock = TW_TRY(store::wallet::claim_lock(w_.keys(), claim));
  if (w_.claim_for_lock(lock)) return fail(message("that inheritance is already added"));
  for (const auto& p : TW_TRY(inheritance_plans()))
    if (TW_TRY(plan_lock(w_.keys(), p)) == lock) return fail(message("that is this wallet's own plan"));
  return lock;
}

WalletResult<PlanWatch> Ledger::begin_claim(std::string_view code) {
  PlanWatch watch;
  watch.claim = TW_TRY(store::inheritance::decode_claim_code(code, w_.params()));
  watch.lock = TW_TRY(claim_lock(watch.claim));
  watch.items = {Bytes(watch.lock.begin(), watch.lock.end())};
  // A plan made at 1400 is watched from 400; one made at 400 is watched from 0, as the subtraction
  // stops there.
  watch.height = saturating::sub(uint64_t{watch.claim.made_at_height}, kClaimWatchMargin);
  watch.end = TW_TRY(tip());
  return watch;
}

// Runs under the ledger's lock once most blocks are read. It reads the rest up to the wallet's own
// tip, checks that both saw the same chain, and only then records the coins and the claim.
WalletResult<void> Ledger::finish_claim(PlanWatch& watch, chain_source::ChainSource& source) {
  // The ledger was unlocked during the read, so the same claim or a matching plan may have been
  // added meanwhile.
  if (TW_TRY(claim_lock(watch.claim)) != watch.lock)
    return fail(message("the wallet changed while looking; add the code again"));
  const TipBlock t = TW_TRY(last_block(w_));
  // A watch that has read past the stored tip means the wallet's chain has since become shorter.
  if (watch.anchor && watch.height > t.height) return fail(chain_changed());
  std::optional<WatchedBlock> noted;
  // Copied out before the scan below, which works on the same watch.
  if (watch.last_match && watch.last_match->height == t.height) noted = watch.last_match;
  const bool below = watch.height < t.height;

  TW_TRY(watch_scan(watch, source, t.height, t.height));
  // Heights alone can't tell two branches apart; equal block ids at the tip do.
  if (watch.anchor && watch.anchor->id != t.id) return fail(chain_changed());
  if (noted) {
    if (below) {
      // The match's cancelled answer came from an earlier read. If the scan still had blocks to
      // go, the source is asked again and a different answer stops the claim.
      auto cancelled = source.block_votes(noted->id);
      if (!cancelled) return fail(WalletError::with_text(K::Network, cancelled.error().text()));
      if (*cancelled != noted->cancelled) return fail(chain_changed());
    } else if (noted->cancelled) {
      return fail(chain_changed());
    }
  }

  auto kept = record_watched_coins(w_, watch);
  if (kept) kept = safety::remember_claim_code(w_, watch.claim);
  if (!kept) {
    // Take back what the recording wrote.
    for (const auto& f : watch.found) TW_TRY(store::plans::take_back_found(w_.db(), f.txid, watch.lock));
    return kept;
  }
  // Has to run before the claims are read below, because the loop looks there for the claim just
  // remembered.
  TW_TRY(safety::refresh_claims(w_));
  // The watch has read the claim's blocks: its row goes in before the repair
  // so that the sync does not read them all again.
  const auto& claims = w_.claims();
  for (uint32_t k = 0; k < claims.size(); ++k)
    if (claims[k].lock == watch.lock)
      TW_TRY(store::addresses::put_watched(w_.db(), store::kClaimChain, k, watch.lock));
  TW_TRY(w_.repair_addresses());
  return w_.delete_meta("claims_lost");
}

WalletResult<PreparedPayment> Ledger::prepare_claim(std::size_t index) {
  const auto& claims = w_.claims();
  if (index >= claims.size()) return fail(message("no such inheritance"));
  // Errors of other kinds, such as a refused admission, pass through unchanged.
  auto r = build_claim(claims[index]);
  // What keeps a claim from being made now is told in one sentence.
  if (!r && r.error().kind == K::Inheritance) return fail(message("nothing can be claimed yet"));
  return r;
}

WalletResult<PreparedPayment> Ledger::build_claim(const store::ClaimEntry& claim) {
  const Hash32 destination = TW_TRY(change_address());
  const CoinList l = TW_TRY(coin_list());
  if (l.cover.size() > kMaxSpendCoins) return fail(WalletError::of(K::TooManyCoinsChosen));
  // Cover coins go in first and number at most kMaxSpendCoins, so the cut below can drop only
  // claimable coins. With no cover and 700 ready coins, 500 go in and 200 stay.
  std::vector<OwnCoin> inputs;
  for (const auto& c : l.coins)
    if (std::find(l.cover.begin(), l.cover.end(), c.outpoint()) != l.cover.end()) inputs.push_back(c);
  for (std::size_t i = 0; i < l.coins.size(); ++i)
    if (l.coins[i].lock() == claim.lock && l.statuses[i] == CoinStatus::ClaimReady)
      inputs.push_back(l.coins[i]);
  if (inputs.size() > kMaxSpendCoins) inputs.resize(kMaxSpendCoins);  // the rest stay for a later claim
  if (inputs.empty()) return fail(message("there is no spendable money to move yet"));
  const uint64_t total = TW_TRY(coin_total(inputs));
  const auto [keys, policies] = count_listed_coins(inputs, TW_TRY(plan_locks()));
  const uint64_t fee = TW_TRY(estimate_fee(keys, policies, kOutputBytes, kCombineRate));
  // The first test keeps the unsigned subtraction from wrapping. Inputs worth the fee plus 999 are
  // refused; one unit more pays out 1,000.
  if (total < fee || total - fee < 1'000) return fail(message("there is too little money to cover the fee"));
  // Only the fee leaves the heir's money; the claimed coins stay his.
  const uint64_t hold = TW_TRY(admit_internal(fee, destination));
  return release_spend_on_error(
      sign_own_payment(destination, total - fee, std::move(inputs), fee, 0, {}, hold, std::nullopt), hold);
}

// The long read runs without the ledger's lock, which is taken just briefly for the start and for
// each look at the tip.
WalletResult<void> add_claim(Guarded<Ledger>& ledger, chain_source::ChainSource& source,
                             std::string_view code) {
  PlanWatch watch = TW_TRY(ledger.with_lock([&](Ledger& l) { return l.begin_claim(code); }));
  for (int pass = 0; pass < kClaimWatchPasses; ++pass) {
    TW_TRY(watch_scan(watch, source, saturating::sub(watch.end, uint64_t{1}), watch.end));
    const uint64_t tip = TW_TRY(ledger.with_lock([](Ledger& l) { return l.tip(); }));
    // The tip may move during a pass. Having read to 300, a tip of 310 is close enough to finish
    // under the lock, while 311 starts another pass, up to kClaimWatchPasses.
    if (saturating::add(watch.end, kClaimWatchSlack) >= tip) break;
    watch.end = tip;
  }
  // Held until finish_claim returns, so the tip it compares with can't move under it.
  Guarded<Ledger>::Lock hold(ledger);
  return hold->finish_claim(watch, source);
}

}  // namespace tallwick::wallet_core::ledger
