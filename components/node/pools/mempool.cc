/*
 * Holds pending transactions up to a limit in bytes and ranks them by fee per byte. A transaction
 * enters through admit, which runs the relay policy, then the checks against the chain tip, then
 * evicts cheaper entries if space is short. The entries, the spent coins, the claimed registry
 * keys and the byte total must agree, so changes go through insert and remove. When the tip moves,
 * refresh_after_block drops what no longer holds and offers the transactions of disconnected
 * blocks again. Block selection reads the pool in priority order without changing it.
 */
#include "components/node/pools/mempool.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/checked.h"
#include "components/common/amount.h"
#include "components/consensus/model/signature_memo.h"
#include "components/consensus/model/tx_spend.h"
#include "components/consensus/rules/validate_tx.h"
#include "components/consensus/stake/delegation.h"
#include "components/consensus/stake/delegation_rules.h"
#include "components/node/pools/tip_checks.h"
#include "components/node/store/chain.h"

namespace tallwick::node {

using consensus::OutPoint;
using consensus::Transaction;
using consensus::Txid;
using consensus::TxRuleError;

namespace {

// Whole coins and exactly eight decimals, so that the two amounts of a fee
// refusal line up: 0.00000249 against 0.00000250.
std::string coins_text(uint64_t units) {
  // Padding the remainder to eight digits fits a coin of 10^8 units, where 150,000,000 prints as
  // 1.50000000.
  return fmt::format("{}.{:08}", units / common::amount::kUnitsPerCoin,
                     units % common::amount::kUnitsPerCoin);
}

constexpr const char* kRecordsDontHold = "a delegation or service-node record that doesn't hold on the tip";

}  // namespace

std::string MempoolError::text() const {
  switch (kind) {
    case Kind::AlreadyKnown:
      return "transaction is already in the mempool";
    case Kind::Conflict:
      return "transaction spends a coin another pending transaction already spends";
    case Kind::FeeTooLow:
      return "fee " + coins_text(fee) + " is below the minimum of " + coins_text(minimum);
    case Kind::Full:
      return "mempool is full";
    case Kind::NotRelayed:
      return "not relayed: " + reason;
    case Kind::Invalid:
      return "invalid transaction: " + (tx ? tx->text() : std::string());
    case Kind::BurnedFinalityKey:
      return "creates a stake with a burned finality key";
    case Kind::Chain:
      return chain ? chain->text() : std::string();
  }
  // Reached only when kind holds a value that no case names. Leaving out a default lets compilers
  // warn when a new kind has no text.
  return {};
}

namespace {

// admit compares the consensus fee with the plain size, which matches this rate only while it is
// 1. Change the two together.
constexpr uint64_t kMinFeePerByte = 1;

// The count doubles as the transaction's signature cost, both in the relay limit and in the budget
// of select_for_block.
std::size_t new_stakes(const Transaction& tx) {
  return static_cast<std::size_t>(std::count_if(tx.outputs.begin(), tx.outputs.end(), [](const auto& o) {
    return o.kind.template is<consensus::OutputKind::Stake>();
  }));
}

// Registry keys a transaction's records claim: a node key, or a delegated stake.
std::vector<Bytes> claims_of(const Transaction& tx) {
  std::vector<Bytes> out;
  auto records = consensus::delegation::decode_record(tx);
  // Records that don't decode claim nothing here; admit's later record checks decide whether the
  // transaction may enter.
  if (!records) return out;
  for (const consensus::DecodedRecord& rec : *records) {
    if (const auto* n = std::get_if<consensus::NodeRecord>(&rec)) {
      // The leading 'n' or 'e' keeps node keys and stake outpoints apart in the one map of claims,
      // so bytes of one sort can't collide with the other.
      Bytes k{'n'};
      k.insert(k.end(), n->node_key.begin(), n->node_key.end());
      out.push_back(std::move(k));
      continue;
    }
    // std::get throws if the record holds another alternative, so a third record type would need
    // its own branch before this line.
    for (const consensus::DelegationRecord& d : std::get<std::vector<consensus::DelegationRecord>>(rec)) {
      Bytes k{'e'};
      consensus::tx::encode_outpoint(k, d.stake);
      out.push_back(std::move(k));
    }
  }
  return out;
}

// Looks only at the extension kinds and doesn't decode, so a malformed record still counts as a
// carrier and gets re-checked.
bool carries_records(const Transaction& tx) {
  return std::any_of(tx.extensions.begin(), tx.extensions.end(), [](const consensus::TxExtension& e) {
    return e.kind == consensus::delegation::kNodeRecordExtension ||
           e.kind == consensus::delegation::kDelegationExtension;
  });
}

// a pays a higher fee per byte than b.
bool better_rate(uint64_t fee_a, uint64_t size_a, uint64_t fee_b, uint64_t size_b) {
  // Cross-multiplying avoids the rounding of a division, and 128 bits hold any product of two
  // 64-bit numbers. A fee of 300 for 200 bytes beats 500 for 400, as 120,000 > 100,000. Equal
  // rates give false both ways round.
  return static_cast<uint128_t>(fee_a) * size_b > static_cast<uint128_t>(fee_b) * size_a;
}

// The priority order: the better rate first, ties by the smaller txid.
bool higher_priority(const MempoolEntry* a, const MempoolEntry* b) {
  if (better_rate(a->fee, a->size, b->fee, b->size)) return true;
  if (better_rate(b->fee, b->size, a->fee, a->size)) return false;
  return a->txid < b->txid;
}

}  // namespace

namespace mempool {

// Checks the transaction against the pool and the tip's coins without changing the pool, and hands
// admit the txid, size and claims it worked out. NotRelayed marks what this node won't pass on;
// Invalid marks a broken transaction rule.
Result<PolicyPass, MempoolError> relay_policy(const Mempool& pool, const Transaction& tx,
                                              chain::Chain& chain) {
  const consensus::Params& p = chain.params();
  PolicyPass pass;
  pass.txid = consensus::tx::txid(tx);
  if (pool.contains(pass.txid)) return fail(MempoolError::of(MempoolError::Kind::AlreadyKnown));
  if (tx.inputs.empty())
    return fail(MempoolError::invalid(TxRuleError::of(TxRuleError::Kind::UnexpectedCoinbase)));
  for (const consensus::TxExtension& e : tx.extensions)
    if (e.kind != consensus::delegation::kNodeRecordExtension &&
        e.kind != consensus::delegation::kDelegationExtension)
      return fail(MempoolError::not_relayed("an extension no upgrade has given rules"));
  for (const consensus::TxOutput& o : tx.outputs)
    if (o.kind.is<consensus::OutputKind::Extension>())
      return fail(MempoolError::not_relayed("an output kind no upgrade has given rules"));
  // The half is an integer division: with a limit of 101, fifty new stakes pass and fifty-one are
  // refused.
  if (new_stakes(tx) > p.max_block_signatures / 2)
    return fail(MempoolError::not_relayed("more new stakes than half a block's signature checks"));
  uint64_t in_total = 0;
  for (std::size_t i = 0; i < tx.inputs.size(); ++i) {
    const consensus::TxInput& in = tx.inputs[i];
    // Coins come from the chain alone, not from the pool's own outputs, so a transaction can't
    // lean on one that is still pending here.
    auto coin = chain.coin(in.prev);
    if (!coin) return fail(MempoolError::of(std::move(coin).error()));
    // Two layers of failure: an error above means that the lookup itself failed, while an empty
    // result means that there is no such coin, which makes the transaction invalid.
    if (!*coin) return fail(MempoolError::invalid(TxRuleError::at(TxRuleError::Kind::MissingInput, i)));
    const consensus::CoinEntry& c = **coin;
    if (__builtin_add_overflow(in_total, c.output.amount, &in_total))
      return fail(MempoolError::invalid(TxRuleError::of(TxRuleError::Kind::InputOverflow)));
    if (c.output.kind.is<consensus::OutputKind::Extension>())
      return fail(MempoolError::not_relayed("spends an output kind no upgrade has given rules"));
    // Only version 2 programs pass, and only once the active chain's size has reached
    // hash_lock_height; an equal size is enough.
    if (const auto* w = in.witness.get<consensus::Witness::Program>())
      if (w->version != 2 || chain.active().size() < p.hash_lock_height)
        return fail(MempoolError::not_relayed("a witness version no upgrade has given rules"));
    if (consensus::tx::condition_lock_id(in.witness) != c.output.lock)
      return fail(MempoolError::invalid(TxRuleError::at(TxRuleError::Kind::WrongCondition, i)));
  }
  if (auto ok = consensus::validate::check_tx_sanity(tx); !ok) return fail(MempoolError::invalid(ok.error()));
  pass.claims = claims_of(tx);
  // A coin or registry key already taken by a pending entry refuses the newcomer whatever its fee;
  // there is no replacement by a higher one.
  for (const consensus::TxInput& in : tx.inputs)
    if (pool.spends(in.prev)) return fail(MempoolError::of(MempoolError::Kind::Conflict));
  for (const Bytes& k : pass.claims)
    if (pool.claims(k)) return fail(MempoolError::of(MempoolError::Kind::Conflict));
  pass.size = consensus::tx::encoded_size(tx);
  uint64_t out_total = 0;
  for (const consensus::TxOutput& o : tx.outputs)
    if (__builtin_add_overflow(out_total, o.amount, &out_total))
      return fail(MempoolError::invalid(TxRuleError::of(TxRuleError::Kind::OutputOverflow)));
  // Must come before the subtraction below, which would otherwise wrap round to a huge fee.
  if (out_total > in_total) return fail(MempoolError::invalid(TxRuleError::of(TxRuleError::Kind::Overspend)));
  const uint64_t fee = in_total - out_total;
  // A transaction of 250 bytes needs 250 units, so a fee of 249 is refused and 250 passes.
  const uint64_t minimum = saturating::mul<uint64_t>(pass.size, kMinFeePerByte);
  if (fee < minimum) return fail(MempoolError::fee_too_low(fee, minimum));
  if (!pool.has_room(pass.size, fee)) return fail(MempoolError::of(MempoolError::Kind::Full));
  return pass;
}

// Validates the transaction against the coins in the offer alone and returns the offer with its
// outcome filled in, either the fee or the rule it broke. admit later passes such an offer on to
// the tip check.
CoinOffer check_with_coins(CoinOffer offer, const Transaction& tx, const consensus::Params& params) {
  offer.checked = true;
  offer.for_this_tx = offer.wtxid == consensus::tx::wtxid(tx);
  if (!offer.for_this_tx) {
    // An offer made for another transaction gets an error as its outcome, so that it can't be read
    // as a fee.
    offer.outcome = TxRuleError::of(TxRuleError::Kind::MissingInput);
    return offer;
  }
  consensus::CoinView view;
  for (const auto& [op, coin] : offer.coins) view.emplace(op, coin.coin());
  // What passes here is remembered, so that the block or template that
  // carries the transaction does not verify its signatures again.
  consensus::RememberingVerifier verifier(consensus::SignatureMemo::shared());
  auto fee =
      consensus::validate::check_tx_inputs(tx, consensus::tx::txid(tx), consensus::CoinViewSource(view),
                                           saturating::add<uint64_t>(offer.tip_height, 1), params, verifier);
  if (fee)
    offer.outcome = *fee;
  else
    offer.outcome = fee.error();
  return offer;
}

}  // namespace mempool

// Everything that can refuse the transaction comes before the first change to the pool, so a
// failed admission evicts nothing and leaves the entries as they were.
Result<Txid, MempoolError> Mempool::admit(const Transaction& tx, chain::Chain& chain,
                                          const std::optional<CoinOffer>& offer) {
  PolicyPass pass = TW_TRY(mempool::relay_policy(*this, tx, chain));
  const uint64_t fee = TW_TRY(chain::check_tx_at_tip(tx, chain, offer));
  auto holds = chain::records_hold_at_tip(chain, tx);
  if (!holds) return fail(MempoolError::of(std::move(holds).error()));
  if (!*holds) return fail(MempoolError::not_relayed(kRecordsDontHold));
  auto rejected = chain::check_delegation_records(chain, std::nullopt, std::span<const Transaction>(&tx, 1));
  if (!rejected) return fail(MempoolError::of(std::move(rejected).error()));
  if (!rejected->empty()) return fail(MempoolError::not_relayed(kRecordsDontHold));
  // The policy checked the fee it computed; this is the consensus one.
  if (fee < pass.size) return fail(MempoolError::fee_too_low(fee, pass.size));
  if (saturating::add<uint64_t>(bytes_, pass.size) > cap_) {
    // relay_policy's has_room was only a quick test, on the policy's own fee. Here the exact set
    // to evict is worked out, and it may turn out that there is none.
    auto evicted = room_for(pass.size, fee);
    if (!evicted) return fail(MempoolError::of(MempoolError::Kind::Full));
    for (const Txid& id : *evicted) remove(id);
  }
  // Its form, spends and deposits have all passed: a block or template that
  // carries it need not check them again.
  consensus::SignatureMemo::transactions().add(consensus::validate::spends_key(
      consensus::validate::spends_context(chain.params()), consensus::tx::wtxid(tx)));
  // Only the claims are moved out of pass, so its txid is still good for the return below.
  insert(MempoolEntry{tx, pass.txid, fee, pass.size, std::move(pass.claims)});
  return pass.txid;
}

// Chooses what to evict but removes nothing. With a cap of 1,000, 900 bytes held and a newcomer of
// 200, needed is 1,100. Evicting cheaper entries of 60 and 80 leaves 960, and the walk stops. If
// all cheaper entries came to 90 bytes, 1,010 would remain and the answer is nullopt.
std::optional<std::vector<Txid>> Mempool::room_for(uint64_t size, uint64_t fee) const {
  std::vector<const MempoolEntry*> cheaper;
  for (const auto& [id, e] : entries_)
    if (better_rate(fee, size, e.fee, e.size)) cheaper.push_back(&e);
  // Cheapest first, ties by the smaller txid; the rest pay at least the
  // newcomer's rate, so the walk would stop at them anyway.
  std::sort(cheaper.begin(), cheaper.end(), [](const MempoolEntry* a, const MempoolEntry* b) {
    if (better_rate(b->fee, b->size, a->fee, a->size)) return true;
    if (better_rate(a->fee, a->size, b->fee, b->size)) return false;
    return a->txid < b->txid;
  });
  const uint64_t needed = saturating::add<uint64_t>(bytes_, size);
  uint64_t freed = 0;
  std::vector<Txid> out;
  for (const MempoolEntry* e : cheaper) {
    // The subtraction can't wrap: freed adds up entries already counted in bytes_, and needed is
    // at least bytes_.
    if (needed - freed <= cap_) break;
    freed += e->size;
    out.push_back(e->txid);
  }
  if (saturating::sub<uint64_t>(needed, freed) > cap_) return std::nullopt;
  return out;
}

// The caller must have ruled out a known txid and any coin or claim already taken, as relay_policy
// does for admit. Otherwise the size would be counted twice and another entry's spends
// overwritten.
void Mempool::insert(MempoolEntry e) {
  for (const consensus::TxInput& in : e.tx.inputs) spent_[in.prev] = e.txid;
  for (const Bytes& k : e.claims) claimed_[k] = e.txid;
  bytes_ += e.size;
  // Copied before the move, since the entry's own txid shouldn't be read once the entry has been
  // moved from.
  const Txid id = e.txid;
  entries_.insert_or_assign(id, std::move(e));
}

// Undoes each step of insert. An unknown txid changes nothing and gives nullopt, so callers may
// ask for the same removal twice.
std::optional<MempoolEntry> Mempool::remove(const Txid& txid) {
  auto it = entries_.find(txid);
  if (it == entries_.end()) return std::nullopt;
  for (const consensus::TxInput& in : it->second.tx.inputs) spent_.erase(in.prev);
  for (const Bytes& k : it->second.claims) claimed_.erase(k);
  bytes_ -= it->second.size;
  MempoolEntry out = std::move(it->second);
  entries_.erase(it);
  return out;
}

std::optional<Transaction> Mempool::get(const Txid& txid) const {
  auto it = entries_.find(txid);
  if (it == entries_.end()) return std::nullopt;
  return it->second.tx;
}

// The pointers lead into entries_, so they must not be used after their entry has been removed.
std::vector<const MempoolEntry*> Mempool::priority_order() const {
  std::vector<const MempoolEntry*> order;
  order.reserve(entries_.size());
  for (const auto& [id, e] : entries_) order.push_back(&e);
  std::sort(order.begin(), order.end(), higher_priority);
  return order;
}

std::vector<Txid> Mempool::top_txids(std::size_t limit) const {
  std::vector<Txid> out;
  for (const MempoolEntry* e : priority_order()) {
    if (out.size() >= limit) break;
    out.push_back(e->txid);
  }
  return out;
}

// Expects the chain to stand at the new tip already, because the checks below read it. Confirmed
// and conflicting entries go first, then records that no longer hold, and disconnected
// transactions come last, when the space and coins of dropped entries are free again.
void Mempool::refresh_after_block(std::span<const consensus::Block> connected,
                                  std::span<const consensus::Block> disconnected, chain::Chain& chain) {
  bool evidence = false;
  for (const consensus::Block& b : connected) {
    evidence = evidence || !b.evidence.empty();
    for (const Transaction& t : b.transactions) {
      remove(consensus::tx::txid(t));
      for (const consensus::TxInput& in : t.inputs)
        if (auto it = spent_.find(in.prev); it != spent_.end()) remove(Txid(it->second));
    }
  }
  // Only the entries that carry records are put in priority order.
  std::vector<const MempoolEntry*> carriers;
  for (const auto& [id, e] : entries_)
    if (carries_records(e.tx)) carriers.push_back(&e);
  std::sort(carriers.begin(), carriers.end(), higher_priority);
  std::vector<Transaction> with_records;
  // The txids are kept apart because the carrier pointers go stale as soon as entries are removed.
  std::vector<Txid> record_ids;
  for (const MempoolEntry* e : carriers) {
    with_records.push_back(e->tx);
    record_ids.push_back(e->txid);
  }
  if (!with_records.empty()) {
    auto rejected = chain::check_delegation_records(chain, std::nullopt, with_records);
    if (rejected)
      for (const Txid& id : *rejected) remove(id);
    else
      for (const Txid& id : record_ids) remove(id);
  }
  // Re-checking every entry is costly, so it is done only after a block with evidence or a
  // disconnected block.
  if (evidence || !disconnected.empty()) {
    std::vector<Txid> ids;
    // The ids are collected first because remove would invalidate an iterator over entries_ in
    // mid-loop.
    for (const auto& [id, e] : entries_) ids.push_back(id);
    for (const Txid& id : ids)
      if (!chain::check_tx_at_tip(entries_.at(id).tx, chain)) remove(id);
  }
  for (const consensus::Block& b : disconnected)
    for (const Transaction& t : b.transactions)
      if (!t.inputs.empty()) (void)admit(t, chain);
}

BlockSelection Mempool::select_for_block(uint64_t byte_budget, uint64_t signature_budget) const {
  BlockSelection out;
  for (const MempoolEntry* e : priority_order()) {
    const uint64_t stakes = new_stakes(e->tx);
    // An entry that doesn't fit is skipped, not the end of the walk. With 1,000 bytes and entries
    // of 700, 400 and 300 in priority order, the first and third are taken. The test also keeps
    // the two subtractions below from wrapping.
    if (e->size > byte_budget || stakes > signature_budget) continue;
    uint64_t total = 0;
    if (__builtin_add_overflow(out.fees, e->fee, &total)) break;
    out.fees = total;
    byte_budget -= e->size;
    signature_budget -= stakes;
    out.transactions.push_back(e->tx);
  }
  return out;
}

std::optional<uint64_t> Mempool::fee_of(const Txid& txid) const {
  auto it = entries_.find(txid);
  if (it == entries_.end()) return std::nullopt;
  return it->second.fee;
}

// A true answer is no promise of space, since one cheaper entry of any size is enough. In a full
// pool, a newcomer of 300 bytes passes here on a single cheaper entry of 100, and room_for then
// refuses it.
bool Mempool::has_room(uint64_t size, uint64_t fee) const {
  if (saturating::add<uint64_t>(bytes_, size) <= cap_) return true;
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const auto& kv) { return better_rate(fee, size, kv.second.fee, kv.second.size); });
}

}  // namespace tallwick::node
