// What the page shows of TLWK: the overview, the history with its details
// and raw form, the receive address and the address check.
#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "apps/wallet/app-core/app_core.h"
#include "apps/wallet/app-core/core_ledger.h"
#include "apps/wallet/app-core/lane_figures.h"
#include "apps/wallet/app-core/qr.h"
#include "components/common/address.h"
#include "components/common/amount.h"
#include "components/wallet-core/ledger/lifecycle.h"
#include "components/wallet-core/safety/wallet_safety.h"
#include "components/wallet-core/texts/unicode.h"

namespace tallwick::app_core {

namespace wc = wallet_core;
using wc::store::Wallet;

namespace {

// Mined coins count down from here: at 1 confirmation the views show 99 blocks to wait, at 100
// they show 0.
constexpr uint64_t kMaturity = 100;
// In seconds, set against the age of the chain tip's block time; an age of exactly 1,800 is not
// yet stuck.
constexpr uint64_t kStuckAfter = 1'800;
// Applied by history alone; history_rows takes its limit as given.
constexpr uint32_t kMaxHistoryRows = 500;

// Gives nothing rather than a wrapped sum. The test subtracts from the maximum, so it cannot
// overflow itself.
std::optional<uint64_t> add(uint64_t a, uint64_t b) {
  if (a > std::numeric_limits<uint64_t>::max() - b) return std::nullopt;
  return a + b;
}

// The block that holds the transaction counts as the first: height 96 under tip 100 gives 5. No
// height gives 0, and a height above the tip gives 1 instead of an underflow.
uint64_t confirmations(std::optional<uint64_t> height, uint64_t tip) {
  if (!height) return 0;
  return (tip >= *height ? tip - *height : 0) + 1;
}

// The remainder is padded to two digits, so 525 becomes "5.25" and 7 becomes "0.07".
std::string apr_text(uint64_t hundredths) {
  return fmt::format("{}.{:02}", hundredths / 100, hundredths % 100);
}

}  // namespace

uint64_t AppCore::final_height() { return access_->final_height(); }

// Only the lane rates are cached, since they depend on the walk back from the tip; the supply
// shares are built anew from the summary on each call. The cache lock is not held during the walk,
// so two callers at a new tip may both walk.
Result<NetworkFigures, std::string> AppCore::network_figures(const ChainTip& tip,
                                                             const std::optional<SupplySummary>& summary) {
  std::optional<std::vector<LaneRate>> rates =
      lane_cache_.with_lock([&](std::optional<LaneCache>& c) -> std::optional<std::vector<LaneRate>> {
        // Matched by block id, not height, so another block at the same height is a miss.
        if (c && c->tip == tip.id) return c->rates;
        return std::nullopt;
      });
  if (!rates) {
    // Newest first, then turned round: the lanes count oldest first.
    std::vector<lanes::WalkedBlock> walk;
    consensus::BlockId id = tip.id;
    while (walk.size() < lanes::kWalkBlocks) {
      auto e = access_->source().header_info(id);
      if (!e || !*e) break;
      const chain_source::HeaderInfo& h = **e;
      walk.push_back({h.header.time, h.header.bits, static_cast<uint8_t>(h.header.algo)});
      // Height 0 has no block before it, so the walk must stop here before it follows prev_id.
      if (h.height == 0) break;
      id = h.header.prev_id;
    }
    std::reverse(walk.begin(), walk.end());
    rates = lanes::lane_rates(walk, params_.algo_spacing);
    // Stores a copy, because the rates themselves are moved into the figures below.
    lane_cache_.with_lock([&](std::optional<LaneCache>& c) { c = LaneCache{tip.id, *rates}; });
  }
  std::optional<lanes::SupplyShares> shares;
  // Shares need both the issued and the staked amount; with either one absent the figures are
  // built without shares.
  if (summary && summary->issued && summary->staked)
    shares =
        lanes::SupplyShares{*summary->issued, *summary->staked, summary->voting_stake, summary->from_chain};
  return lanes::figures(std::move(*rates), shares);
}

// Gathers the wallet's own figures in one locked block, then lets go of the wallet before asking
// for the tip, the peers and the supply. The two heights are therefore read at different moments
// and may differ by a block that arrived in between.
Result<Overview, std::string> AppCore::overview() {
  const uint64_t now = wall_now();
  Overview o;
  wc::ledger::Balances b;
  uint64_t wallet_height = 0;
  uint64_t earned_day = 0, earned_week = 0;
  {
    // Everything read from the wallet is copied to locals in this scope, as neither w nor the
    // ledger may be used once the lock is gone.
    Guarded<WalletState>::Lock state(state_);
    if (!*state) return fail(std::string(kLocked));
    Wallet& w = (*state)->wallet;
    TW_OPEN_LEDGER(w);
    // The combine hint comes from the same walk over the coins.
    auto bal = wc::ledger::balances_with_combine_hint(ledger);
    if (!bal) return fail(bal.error().text());
    b = bal->balances;
    auto t = w.tip();
    if (!t) return fail(t.error().text());
    wallet_height = *t;
    // A safety state that tests false only raises this flag; unlike the reads around it, it does
    // not make the overview fail.
    o.safety_problem = !wc::safety::safety_state(w, *w.safety_session(), now);
    auto checked = w.phrase_checked();
    if (!checked) return fail(checked.error().text());
    o.phrase_checked = checked->has_value();
    o.combine_suggested = bal->combine.suggested;
    // The start of the window stops at 0 when the clock reads less than a day, where a plain
    // subtraction would wrap. A clock at 90,000 asks for income since 3,600.
    auto day = ledger.reward_income_since(now > 86'400 ? now - 86'400 : 0);
    if (!day) return fail(day.error().text());
    auto week = ledger.reward_income_since(now > 604'800 ? now - 604'800 : 0);
    if (!week) return fail(week.error().text());
    earned_day = *day;
    earned_week = *week;
  }
  auto tip = chain_tip();
  if (!tip) return fail(std::move(tip).error());
  o.wallet_height = wallet_height;
  o.chain_height = tip->height;
  o.last_block_time = tip->time;
  o.peers = peer_count();
  // Any difference counts, so a wallet above the chain's height is shown as syncing too.
  const bool behind = o.wallet_height != o.chain_height;
  // Regtest looks at neither peers nor the tip's age, so it is never shown as offline or stuck.
  if (network_ == common::Network::Regtest) {
    o.connection = behind ? ConnectionState::Syncing : ConnectionState::Ok;
  } else if (o.peers > 0) {
    // A tip stamped later than the local clock has age 0. An old tip is tested first and wins over
    // syncing: at 1,801 seconds the state is stuck even if the wallet is behind.
    const uint64_t age = now > tip->time ? now - tip->time : 0;
    if (age > kStuckAfter)
      o.connection = ConnectionState::Stuck;
    else
      o.connection = behind ? ConnectionState::Syncing : ConnectionState::Ok;
  } else {
    o.connection = ConnectionState::Offline;
  }
  auto summary = access_->supply_summary();
  if (!summary) return fail(std::move(summary).error());
  // Without a summary these fields keep their defaults, and the network figures below are made
  // without supply shares.
  if (*summary) {
    const SupplySummary& s = **summary;
    o.figures = s.from_chain ? FiguresSource::Verified : FiguresSource::Nodes;
    o.liquidity_pool_total = common::amount::format_units(s.liquidity_pool);
    o.dev_fund_total = common::amount::format_units(s.dev_fund);
    o.staking_apr = apr_text(s.yield_bps);
  }
  auto figures = network_figures(*tip, *summary);
  if (!figures) return fail(std::move(figures).error());
  o.network = std::move(*figures);
  // At most two blocks behind and never ahead: under chain height 500 a wallet at 498 is near, at
  // 497 or 501 it is not. The order matters, as the second test keeps the subtraction from
  // wrapping.
  const bool near =
      o.wallet_height >= 1 && o.wallet_height <= o.chain_height && o.chain_height - o.wallet_height <= 2;
  if (o.connection == ConnectionState::Ok || (o.connection == ConnectionState::Syncing && near))
    o.balance_check = BalanceCheck::OwnNode;
  // Once a sum overflows, the empty value carries through the remaining steps and ends in the
  // "balance overflow" failure below.
  auto total = add(b.spendable, b.maturing);
  if (total) total = add(*total, b.staked);
  if (total) total = add(*total, b.unbonding);
  if (total) total = add(*total, b.pending_change);
  auto balance = total ? add(*total, b.incoming) : std::nullopt;
  // Every part of the balance except the spendable one, so that spendable and not_spendable_yet
  // add up to balance. With 70 spendable, 20 staked and 10 incoming, this is 30 of 100. A new kind
  // of coin has to go into both sums.
  auto later = add(b.pending_change, b.maturing);
  if (later) later = add(*later, b.incoming);
  if (later) later = add(*later, b.staked);
  if (later) later = add(*later, b.unbonding);
  if (!balance || !later) return fail(std::string("balance overflow"));
  o.balance = common::amount::format_units(*balance);
  o.spendable = common::amount::format_units(b.spendable);
  o.not_spendable_yet = common::amount::format_units(*later);
  o.staked = common::amount::format_units(b.staked);
  o.unlocking = common::amount::format_units(b.unbonding);
  o.incoming = common::amount::format_units(b.incoming);
  o.maturing = common::amount::format_units(b.maturing);
  o.pending_change = common::amount::format_units(b.pending_change);
  o.mode = std::string(mode_name(mode_));
  o.key_changed_nodes = 0;
  o.finality_conflict = access_->finality_conflict();
  o.offline_too_long = access_->finality_gap();
  const ClockLagView lag = access_->clock_lag();
  // Rounds up, so a lag of 60 gives 1 and 61 gives 2; any lag above zero shows at least one
  // minute.
  if (lag.lagging) o.clock_lag_minutes = (lag.lag + 59) / 60;
  o.earned_24h = common::amount::format_units(earned_day);
  o.earned_7d = common::amount::format_units(earned_week);
  return o;
}

// Reads the tip, the entries and the unbonding coins under one wallet lock, so that confirmations
// and waits are counted from the same state. The final height is read before the lock and may be
// above the wallet's tip, which the test for final_ allows for.
Result<std::vector<HistoryRow>, std::string> AppCore::history_rows(uint32_t limit) {
  const uint64_t f = final_height();
  std::vector<HistoryRow> rows;
  Guarded<WalletState>::Lock state(state_);
  if (!*state) return fail(std::string(kLocked));
  Wallet& w = (*state)->wallet;
  TW_OPEN_LEDGER(w);
  auto t = w.tip();
  if (!t) return fail(t.error().text());
  const uint64_t tip = *t;
  auto entries = ledger.history(limit);
  if (!entries) return fail(entries.error().text());
  auto unbonding = ledger.unbonding_coins();
  if (!unbonding) return fail(unbonding.error().text());
  std::map<consensus::Txid, uint64_t> waits;
  for (const auto& c : *unbonding) {
    // Counted from the next block, tip + 1: a coin spendable at 110 under tip 100 has 9 blocks
    // left, one spendable at 101 has 0.
    const uint64_t left = c.spendable_at > tip + 1 ? c.spendable_at - (tip + 1) : 0;
    // A transaction may have several unbonding coins; its row shows the longest wait among them.
    uint64_t& held = waits[c.txid];
    held = std::max(held, left);
  }
  // A coin still listed as unbonding is never shown with a wait of 0.
  for (auto& [id, left] : waits) left = std::max<uint64_t>(left, 1);
  for (const auto& e : *entries) {
    HistoryRow r;
    r.txid = hex::encode(e.txid);
    r.outgoing = e.sent != 0;
    // A stake or unstake row takes its amount from the action itself, so the branches below must
    // leave r.amount alone for it.
    if (e.stake_action) {
      r.amount = common::amount::format_units(e.stake_action->second);
      r.staking = e.stake_action->first == wc::ledger::StakeAction::Stake ? "staked" : "unstaked";
    }
    if (r.outgoing) {
      auto d = ledger.transaction_details(e.txid);
      if (!d) return fail(d.error().text());
      if (*d) r.to_self = (*d)->to_self;
      if (!e.stake_action) {
        // The ledger's own amount comes first. When the details exist but carry no amount, the
        // row's amount stays unset rather than estimated.
        if (*d) {
          if ((*d)->amount) r.amount = common::amount::format_units(*(*d)->amount);
        } else {
          // Without details the amount is what left the wallet, less change and fee: 100 sent, 60
          // received and a fee of 1 give 39. Both steps stop at 0 instead of wrapping.
          uint64_t net = e.sent >= e.received ? e.sent - e.received : 0;
          const uint64_t fee = e.fee.value_or(0);
          net = net >= fee ? net - fee : 0;
          r.amount = common::amount::format_units(net);
        }
      }
      if (e.fee) r.fee = common::amount::format_units(*e.fee);
    } else if (!e.stake_action) {
      r.amount = common::amount::format_units(e.received);
    }
    r.time = e.time;
    r.confirmations = confirmations(e.height, tip);
    r.mined = e.coinbase;
    r.staking_reward = e.reward;
    // Mined coins wait by confirmations, others by the map made above; a row in neither case has
    // no wait set.
    if (e.coinbase) {
      r.blocks_until_spendable = r.confirmations < kMaturity ? kMaturity - r.confirmations : 0;
    } else if (auto it = waits.find(e.txid); it != waits.end()) {
      r.blocks_until_spendable = it->second;
    }
    // Strictly below the final height: with f at 200 and tip 250, a row at 199 is final and one at
    // 200 is not. An f of 0 makes nothing final, nor does a wallet whose tip has not yet reached
    // f.
    r.final_ = e.height && f > 0 && tip >= f && *e.height < f;
    r.inheritance = e.inheritance;
    rows.push_back(std::move(r));
  }
  return rows;
}

// Adds vote tallies to the rows in steps: rows to heights, heights to block ids, ids to blocks not
// yet cached, then tallies back into the rows. No wallet or cache lock is held while blocks are
// read. Votes are an extra: a failed block read leaves a row without a tally and does not fail the
// call.
Result<std::vector<HistoryRow>, std::string> AppCore::history(uint32_t limit) {
  auto rows = history_rows(std::min(limit, kMaxHistoryRows));
  if (!rows) return rows;
  // The votes of the block that follows each reward row's block.
  std::vector<std::pair<std::size_t, consensus::BlockId>> wanted;
  // Heights come from the wallet's tip and the row's confirmations.
  uint64_t wallet_tip = 0;
  {
    Guarded<WalletState>::Lock state(state_);
    if (!*state) return fail(std::string(kLocked));
    auto t = (*state)->wallet.tip();
    if (!t) return fail(t.error().text());
    wallet_tip = *t;
  }
  std::vector<std::pair<std::size_t, uint64_t>> heights;
  for (std::size_t i = 0; i < rows->size(); ++i) {
    const HistoryRow& r = (*rows)[i];
    // Staking rewards are left out, and unmined rows have no block to follow. The last test keeps
    // the height below from wrapping.
    if (!r.mined || r.staking_reward || r.confirmations == 0 || r.confirmations > wallet_tip + 1) continue;
    // The reverse of confirmations(): tip 100 and 5 confirmations give height 96.
    heights.push_back({i, wallet_tip + 1 - r.confirmations});
  }
  for (const auto& [i, h] : heights) {
    // A reward in the newest block has no following block yet, so its row gets no votes for now.
    auto id = access_->source().id_at(h + 1);
    if (id && *id) wanted.push_back({i, **id});
  }
  std::vector<consensus::BlockId> missing;
  {
    Guarded<std::map<consensus::BlockId, VoteEntry>>::Lock cache(vote_cache_);
    for (const auto& [i, id] : wanted)
      if (!cache->contains(id)) missing.push_back(id);
  }
  // A block that cannot be read is not cached, so the next call tries it again.
  for (const consensus::BlockId& id : missing) {
    std::optional<consensus::Block> block;
    {
      auto b = access_->source().block(id);
      if (!b || !*b) continue;
      block = std::move(**b);
    }
    VoteEntry e;
    uint64_t approve = 0;
    // Adds up the vote values while `of` counts the votes cast: 1, 0 and 1 give 2 of 3.
    for (const consensus::Vote& v : block->votes) approve += v.vote;
    e.has_votes = !block->votes.empty();
    e.of =
        static_cast<uint32_t>(std::min<uint64_t>(block->votes.size(), std::numeric_limits<uint32_t>::max()));
    e.approve = static_cast<uint32_t>(std::min<uint64_t>(approve, std::numeric_limits<uint32_t>::max()));
    Guarded<std::map<consensus::BlockId, VoteEntry>>::Lock cache(vote_cache_);
    // A full cache is emptied whole, which keeps its size bounded without tracking the age of
    // entries.
    if (cache->size() >= kVoteCacheEntries) cache->clear();
    (*cache)[id] = e;
  }
  {
    Guarded<std::map<consensus::BlockId, VoteEntry>>::Lock cache(vote_cache_);
    for (const auto& [i, id] : wanted) {
      auto it = cache->find(id);
      // A block without votes is cached as such, which saves reading it again, but its row shows
      // no tally rather than 0 of 0.
      if (it != cache->end() && it->second.has_votes)
        (*rows)[i].votes = VoteTally{it->second.approve, it->second.of};
    }
  }
  return rows;
}

// Three outcomes: a failure for a malformed id, a locked wallet or a failed read; an empty value
// for a well-formed id the ledger does not know; the details otherwise.
Result<std::optional<TransactionDetails>, std::string> AppCore::transaction_details(std::string_view text) {
  auto txid = send::parse_txid(text);
  if (!txid) return fail(std::string(kNotTxid));
  const uint64_t f = final_height();
  Guarded<WalletState>::Lock state(state_);
  if (!*state) return fail(std::string(kLocked));
  Wallet& w = (*state)->wallet;
  TW_OPEN_LEDGER(w);
  auto found = ledger.transaction_details(*txid);
  if (!found) return fail(found.error().text());
  if (!*found) return std::optional<TransactionDetails>();
  const wc::ledger::TxDetails& d = **found;
  auto t = w.tip();
  if (!t) return fail(t.error().text());
  const uint64_t tip = *t;
  TransactionDetails r;
  r.txid = hex::encode(d.txid);
  // The first match wins, so the order counts: stake actions come before the test on sent, and a
  // reward that is also mined is named a staking reward.
  if (d.kind == 0)
    r.kind = "staked";
  else if (d.kind == 1)
    r.kind = "unstaked";
  else if (d.sent != 0)
    r.kind = d.to_self ? "sent_to_self" : "sent";
  else if (d.reward)
    r.kind = "staking_reward";
  else if (d.mined)
    r.kind = "mined";
  else
    r.kind = "received";
  if (d.amount) r.amount = common::amount::format_units(*d.amount);
  if (d.sent != 0 && d.fee) r.fee = common::amount::format_units(*d.fee);
  // Only a plain send has a total. If the sum overflows, the total stays unset and the rest is
  // still shown.
  if (r.kind == "sent" && d.amount && d.fee) {
    if (auto sum = add(*d.amount, *d.fee)) r.total = common::amount::format_units(*sum);
  }
  r.time = d.time;
  r.confirmations = confirmations(d.height, tip);
  r.block = d.height;
  if (d.mined) {
    r.blocks_until_spendable = r.confirmations < kMaturity ? kMaturity - r.confirmations : 0;
  } else {
    auto unbonding = ledger.unbonding_coins();
    if (!unbonding) return fail(unbonding.error().text());
    // Same rule as in history_rows, for one transaction. Empty means no coin of it is unbonding,
    // which differs from a wait of 0: the latter is shown as 1.
    std::optional<uint64_t> wait;
    for (const auto& c : *unbonding) {
      if (c.txid != d.txid) continue;
      const uint64_t left = c.spendable_at > tip + 1 ? c.spendable_at - (tip + 1) : 0;
      wait = std::max(wait.value_or(0), left);
    }
    if (wait) r.blocks_until_spendable = std::max<uint64_t>(*wait, 1);
  }
  if (d.height) {
    const uint64_t h = *d.height;
    r.final_ = f > 0 && tip >= f && h < f;
    if (!r.final_ && f > 0) {
      const uint64_t e = params_.ffg_epoch_length;
      // Counts to the end of the block's epoch plus two more epochs. With an epoch length of 10,
      // height 25 gives 30 + 20 = 50, so tip 42 shows 8 blocks. Once the tip reaches that height
      // the field stays unset, even if the block is not final. The epoch length must not be 0.
      const uint64_t until = (h / e + 1) * e + 2 * e;
      if (until > tip) r.blocks_until_final = until - tip;
    }
  }
  if (d.has_recipient) {
    auto a = common::address::encode(params_.address_prefix, d.recipient);
    if (!a) return fail(a.error().text());
    r.recipient = *a;
  }
  for (const Hash32& lock : d.addresses) {
    auto a = common::address::encode(params_.address_prefix, lock);
    if (!a) return fail(a.error().text());
    r.paid_to.push_back(*a);
  }
  return std::optional<TransactionDetails>(std::move(r));
}

// The ledger only says whether the transaction is known and at what height; its bytes come from
// the chain source or the pending ones. The wallet is unlocked during that search and taken again
// to mark which inputs and outputs are its own.
Result<std::optional<RawTransactionView>, std::string> AppCore::raw_transaction(std::string_view text) {
  auto txid = send::parse_txid(text);
  if (!txid) return fail(std::string(kNotTxid));
  std::optional<uint64_t> height;
  {
    Guarded<WalletState>::Lock state(state_);
    if (!*state) return fail(std::string(kLocked));
    Wallet& w = (*state)->wallet;
    TW_OPEN_LEDGER(w);
    auto d = ledger.transaction_details(*txid);
    if (!d) return fail(d.error().text());
    if (!*d) return std::optional<RawTransactionView>();
    height = (*d)->height;
  }
  std::optional<consensus::Transaction> found;
  // Sets found on a match. A height without a block is no failure, so the search can go on; only a
  // failed read ends it.
  auto look_in = [&](uint64_t h) -> Result<void, std::string> {
    auto id = access_->source().id_at(h);
    if (!id) return fail(id.error().text());
    if (!*id) return {};
    auto block = access_->source().block(**id);
    if (!block) return fail(block.error().text());
    if (!*block) return {};
    for (const auto& t : (*block)->transactions) {
      if (consensus::tx::txid(t) == *txid) {
        found = t;
        break;
      }
    }
    return {};
  };
  if (height) {
    auto r = look_in(*height);
    if (!r) return fail(std::move(r).error());
  }
  // Tried for a transaction without a height, and also when the block at its height does not hold
  // it.
  if (!found) found = access_->pending_transaction(*txid);
  if (!found) {
    auto tip = chain_tip();
    if (!tip) return fail(std::move(tip).error());
    // The last ten blocks, tip included: tip 100 searches 100 down to 91, tip 5 searches 5 down to
    // 0.
    const uint64_t low = tip->height > 9 ? tip->height - 9 : 0;
    // The comparison sees h before the decrement and the body sees it after, so the body runs from
    // the tip to low inclusive. This also ends properly at low 0, where a test of h >= low on an
    // unsigned value would never fail.
    for (uint64_t h = tip->height + 1; h-- > low && !found;) {
      auto r = look_in(h);
      if (!r) return fail(std::move(r).error());
    }
  }
  if (!found) return std::optional<RawTransactionView>();
  const consensus::Transaction& t = *found;
  RawTransactionView v;
  v.txid = hex::encode(*txid);
  Bytes enc;
  t.encode(enc);
  v.size = enc.size();
  v.version = t.version;
  v.lock_time = t.lock_time;
  v.coinbase = t.inputs.empty();
  v.hex = hex::encode(enc);
  // The wallet may have been locked during the search, so its state is checked again.
  Guarded<WalletState>::Lock state(state_);
  if (!*state) return fail(std::string(kLocked));
  Wallet& w = (*state)->wallet;
  TW_OPEN_LEDGER(w);
  for (const auto& in : t.inputs) {
    RawInput r;
    r.spends = fmt::format("{}:{}", hex::encode(in.prev.txid), in.prev.index);
    // An input is marked as the wallet's own when the ledger has an amount for the coin it spends;
    // for other inputs the amount stays unset.
    auto amount = ledger.coin_amount(in.prev);
    if (!amount) return fail(amount.error().text());
    r.yours = amount->has_value();
    if (*amount) r.amount = common::amount::format_units(**amount);
    v.inputs.push_back(std::move(r));
  }
  for (std::size_t i = 0; i < t.outputs.size(); ++i) {
    const auto& out = t.outputs[i];
    RawOutput r;
    r.index = static_cast<uint32_t>(std::min<std::size_t>(i, std::numeric_limits<uint32_t>::max()));
    r.amount = common::amount::format_units(out.amount);
    auto a = common::address::encode(params_.address_prefix, out.lock);
    if (!a) return fail(a.error().text());
    r.address = *a;
    r.kind = std::string(out.kind.short_name());
    auto own = w.is_own_address(out.lock);
    if (!own) return fail(own.error().text());
    r.yours = *own;
    // A stake output names a second lock for its rewards, which may belong to someone other than
    // the owner of the output, so ownership is tested for each.
    if (const auto* stake = out.kind.get<consensus::OutputKind::Stake>()) {
      auto ra = common::address::encode(params_.address_prefix, stake->reward_lock);
      if (!ra) return fail(ra.error().text());
      r.reward_address = *ra;
      auto ro = w.is_own_address(stake->reward_lock);
      if (!ro) return fail(ro.error().text());
      r.reward_yours = *ro;
    }
    v.outputs.push_back(std::move(r));
  }
  return std::optional<RawTransactionView>(std::move(v));
}

// Takes a copy of the address under the lock and makes the QR rows from that copy afterwards, so
// text and code always show the same address.
Result<AddressQr, std::string> AppCore::receive() {
  std::string address;
  {
    Guarded<WalletState>::Lock state(state_);
    if (!*state) return fail(std::string(kLocked));
    auto a = (*state)->wallet.receive_address_string();
    if (!a) return fail(a.error().text());
    address = std::move(*a);
  }
  auto rows = qr::module_rows(address);
  if (!rows) return fail(std::move(rows).error());
  return AddressQr{std::move(address), std::move(*rows)};
}

// Trims surrounding space first, then decodes against this network's prefix, so an address with
// another prefix is refused. The decoder's error text is the reason shown. It does not touch the
// wallet and works while that is locked.
AddressCheck AppCore::check_address(std::string_view text) {
  const std::string trimmed = wc::unicode::trim(text);
  auto d = common::address::decode(trimmed, params_.address_prefix);
  if (d) return {true, std::nullopt};
  return {false, d.error().text()};
}

}  // namespace tallwick::app_core
