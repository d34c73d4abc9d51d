#include "components/wallet-core/ledger/scan_block.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>

#include "base/checked.h"
#include "components/common/codec.h"
#include "components/consensus/model/tx.h"
#include "components/wallet-core/keys/hd.h"
#include "components/wallet-core/keys/plan_note.h"
#include "components/wallet-core/ledger/swap_notes.h"
#include "components/wallet-core/ledger/swap_watch.h"
#include "components/wallet-core/safety/state.h"
#include "components/wallet-core/safety/wallet_safety.h"
#include "components/wallet-core/store/address_records.h"
#include "components/wallet-core/store/batch.h"
#include "components/wallet-core/store/coin_records.h"
#include "components/wallet-core/store/payment_records.h"
#include "components/wallet-core/store/plan_records.h"

namespace tallwick::wallet_core::ledger {
namespace {

using store::WalletError;

constexpr uint64_t kMaxStored = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

int64_t capped(uint64_t v) { return static_cast<int64_t>(std::min(v, kMaxStored)); }

// Wallet sums saturate: an addition that would overflow leaves the sum as it was.
void add_to(uint64_t& sum, uint64_t v) {
  if (auto s = checked::add(sum, v)) sum = *s;
}

// The reward lock of a stake coin of this wallet's, or nothing.
WalletResult<std::optional<Hash32>> stake_reward_lock(Wallet& w, const consensus::OutPoint& op) {
  const auto r = TW_TRY(store::coins::output_at(w.db(), op));
  if (!r) return std::optional<Hash32>{};
  common::codec::Reader reader(*r);
  auto out = consensus::TxOutput::decode(reader);
  if (!out || reader.remaining() != 0) return std::optional<Hash32>{};
  const auto* stake = out->kind.get<consensus::OutputKind::Stake>();
  if (!stake) return std::optional<Hash32>{};
  return std::optional<Hash32>(stake->reward_lock);
}

// Plan notes of the wallet's own transactions: the note row, and the plan's
// lock among the addresses so that later payments to the plan are found. A
// rewritten plan row keeps its used flag.
WalletResult<void> record_plan_notes(Wallet& w, const Secret<32>& note_key, const consensus::Transaction& tx,
                                     const consensus::Txid& txid, uint64_t height, bool& noted) {
  for (const auto& out : tx.outputs) {
    const auto* data = out.kind.get<consensus::OutputKind::Data>();
    if (!data) continue;
    const auto note = plan_note::open(data->payload(), note_key);
    if (!note) continue;
    TW_TRY(store::plans::put_note(w.db(), data->payload(), txid, height));
    noted = true;
    const Hash32 lock = TW_TRY(store::wallet::plan_lock(w.keys(), note->terms));
    TW_TRY(store::addresses::put_watched(w.db(), static_cast<uint32_t>(store::KeyChain::Plan),
                                         note->terms.number, lock));
  }
  return {};
}

// Plans whose end note is now in a block go into the safety state's list of
// ended plans, which only grows: a later loss of the notes cannot bring
// them back on.
WalletResult<void> carry_ended_plans(Wallet& w) {
  const auto plans = TW_TRY(w.noted_plans());
  auto state = TW_TRY(safety::load_safety(w));
  bool grew = false;
  for (const auto& p : plans) {
    if (!p.ended) continue;
    if (std::find(state.ended_plans.begin(), state.ended_plans.end(), p.number) != state.ended_plans.end())
      continue;
    state.ended_plans.push_back(p.number);
    grew = true;
  }
  if (grew) {
    TW_TRY(safety::save_safety(w, state));
    w.drop_plan_cache();
  }
  return {};
}

bool listed(std::span<const Hash32> locks, ByteView lock) {
  return std::any_of(locks.begin(), locks.end(), [&](const Hash32& l) {
    return std::equal(l.begin(), l.end(), lock.begin(), lock.end());
  });
}

WalletResult<void> scan_transactions(Wallet& w, const consensus::Block& block, uint64_t height, uint64_t time,
                                     std::span<const Hash32> claims, const Secret<32>& note_key,
                                     bool& plans_noted) {
  for (const auto& tx : block.transactions) {
    const consensus::Txid txid = consensus::tx::txid(tx);
    uint64_t sent = 0, received = 0, staked = 0, stake_spent = 0, own_inputs = 0;
    bool claim_touched = false;
    bool reward_only = tx.inputs.empty();

    for (const auto& in : tx.inputs) {
      const auto coin = TW_TRY(store::coins::summary_at(w.db(), in.prev));
      if (!coin) continue;
      TW_TRY(store::coins::mark_spent_at(w.db(), txid, height, in.prev));
      if (listed(claims, coin->lock)) {
        claim_touched = true;
        continue;
      }
      const uint64_t amount = coin->amount < 0 ? 0 : static_cast<uint64_t>(coin->amount);
      if (coin->kind == 1) add_to(stake_spent, amount);
      add_to(sent, amount);
      ++own_inputs;
    }

    if (own_inputs > 0) TW_TRY(record_plan_notes(w, note_key, tx, txid, height, plans_noted));
    // A recovery note is looked for only in the wallet's own transactions,
    // and before the swap coins, so that the lock it rebuilds is watched
    // when the transaction's own outputs are looked at.
    if (own_inputs > 0) TW_TRY(record_swap_notes(w.db(), w.keys(), tx, txid, height));
    const bool swap_spent = TW_TRY(record_swap_coins(w.db(), tx, txid, height));

    // Vote rewards: the coinbase pays the voters in the order of the block's
    // votes, so a reward is matched to the next vote of one of our stakes
    // whose reward lock it pays.
    std::vector<Hash32> candidates;
    if (tx.inputs.empty()) {
      for (const auto& vote : block.votes)
        if (auto lock = TW_TRY(stake_reward_lock(w, vote.voter))) candidates.push_back(*lock);
    }
    std::size_t next_candidate = 0;

    for (uint32_t j = 0; j < tx.outputs.size(); ++j) {
      const auto& out = tx.outputs[j];
      if (out.amount == 0 || out.kind.is<consensus::OutputKind::Extension>()) continue;
      if (!TW_TRY(store::addresses::mark_used(w.db(), out.lock))) continue;
      bool reward = false;
      for (std::size_t k = next_candidate; k < candidates.size(); ++k) {
        if (candidates[k] == out.lock) {
          reward = true;
          next_candidate = k + 1;
          break;
        }
      }
      TW_TRY(store::coins::put(w.db(), {txid, j, out, height, tx.inputs.empty(), reward}));
      if (listed(claims, out.lock)) {
        claim_touched = true;
        continue;
      }
      add_to(received, out.amount);
      reward_only = reward_only && reward;
      if (out.kind.is<consensus::OutputKind::Stake>()) add_to(staked, out.amount);
    }

    if (received == 0 && sent == 0 && !claim_touched) continue;
    std::optional<int64_t> fee;
    if (own_inputs != 0 && own_inputs == tx.inputs.size()) {
      std::optional<uint64_t> total = 0;
      for (const auto& out : tx.outputs)
        if (total) total = checked::add(*total, out.amount);
      if (total && *total <= sent) fee = capped(sent - *total);
    }
    std::optional<std::string> label;
    std::optional<int64_t> moved;
    if (received == 0 && sent == 0) {
      label = "inheritance";
    } else if (staked > 0) {
      label = "stake";
      moved = capped(staked);
    } else if (stake_spent > 0) {
      label = "unstake";
      moved = capped(received);
    } else if (reward_only) {
      label = "reward";
    } else if (swap_spent && own_inputs == 0) {
      label = "swap";
    }
    TW_TRY(store::payments::record_in_block(w.db(), {txid, height, time, received, sent, fee, label, moved}));
  }
  return record_evidence_burns(w, block.evidence, height);
}

}  // namespace

WalletResult<void> scan_block(Wallet& w, const consensus::Block& block, uint64_t height, bool fresh,
                              uint64_t now, const std::function<WalletResult<void>()>& also) {
  const Secret<64> seed(w.keys().seed);
  const Secret<32> note_key = hd::plan_note_key(seed, w.network());
  std::vector<Hash32> claims;
  for (const auto& c : w.claims()) claims.push_back(c.lock);
  const uint64_t time = fresh ? now : block.header.time;
  store::Batch batch(w.db(), store::Batch::Start::Deferred);
  TW_TRY(batch.begin());
  bool plans_noted = false;
  auto done = scan_transactions(w, block, height, time, claims, note_key, plans_noted);
  // The address rows change only with the plans (claims change elsewhere,
  // and repair there): a repair of every block would visit every coin.
  if (done && plans_noted) repair_addresses_within(w);
  if (done && also) done = also();
  if (done) done = batch.commit();
  if (!done) return done;
  w.drop_plan_cache();
  (void)carry_ended_plans(w);
  return {};
}

void repair_addresses_within(Wallet& w) { store::repair_addresses_in_savepoint(w); }

WalletResult<void> record_burned_key(Wallet& w, const BlsKey48& key, uint64_t height) {
  return store::coins::record_burned_key(w.db(), key, height);
}

WalletResult<void> record_evidence_burns(Wallet& w, std::span<const consensus::Evidence> evidence,
                                         uint64_t height) {
  for (const auto& e : evidence)
    for (const auto& key : e.first.keys)
      if (std::find(e.second.keys.begin(), e.second.keys.end(), key) != e.second.keys.end())
        TW_TRY(record_burned_key(w, key, height));
  return {};
}

bool is_key_burned(Wallet& w, const BlsKey48& key) { return store::coins::is_key_burned(w.db(), key); }

}  // namespace tallwick::wallet_core::ledger
