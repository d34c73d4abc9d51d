/*
 * Works out what one lock holds by walking the stored coins and judging each by kind and age.
 * coins_of_lock filters and decodes, handing matches to a visitor; balance_of sums them and
 * unspent_rows turns them into JSON, both dropping the kinds counted_kind refuses. Ages are
 * measured against the active chain's length, so the chain must stay locked from reading that
 * length to the end of the walk: balance_json and unspent_rows take the lock themselves, while the
 * functions given a Chain leave it to their caller. A failed walk or an overflowing sum yields a
 * BalanceError and no partial result.
 */
#include "components/node/services/balances.h"

#include <algorithm>

#include "base/checked.h"
#include "components/common/codec.h"
#include "components/node/services/node.h"
#include "components/node/store/undo_records.h"

namespace tallwick::node::rpc {

namespace json = common::json;
using chain::BlockError;
using consensus::CoinEntry;
using consensus::OutPoint;

namespace {

constexpr std::size_t kKeyBytes = 36;
// A coin value starts with the u64 amount and the 32-byte lock.
constexpr std::size_t kLockAt = 8;

// The index follows the 32 txid bytes in little-endian order: 01 02 00 00 gives 0x0201, or 513.
// Nothing here checks the length, so the caller must have made sure of 36 bytes.
OutPoint outpoint_of(ByteView key) {
  OutPoint o;
  std::copy_n(key.begin(), 32, o.txid.begin());
  for (int i = 0; i < 4; ++i) o.index |= static_cast<uint32_t>(key[32 + i]) << (8 * i);
  return o;
}

// A coin of the tip block has age 1: with 200 blocks the next height is 200 and the tip is 199. A
// height above `next_height` gives 0 instead of wrapping round.
uint64_t age_of(const CoinEntry& c, uint64_t next_height) { return saturating::sub(next_height, c.height); }

const char* kind_name(const CoinEntry& c) {
  if (c.output.kind.is<consensus::OutputKind::Stake>()) return "stake";
  if (c.output.kind.is<consensus::OutputKind::Unbonding>()) return "unbonding";
  return "pay";
}

}  // namespace

chain::ChainResult<void> coins_of_lock(chain::Chain& chain, const Hash32& lock, const CoinVisitor& visit) {
  // The walk's callback can only say go on or stop, so a bad coin's reason leaves the walk through
  // this variable.
  std::optional<BlockError> error;
  auto walked = chain.store().for_each(chain::cf::kUtxo, [&](ByteView key, ByteView value) {
    // Most coins belong to other addresses: their lock bytes are compared
    // before anything is decoded.
    if (value.size() >= kLockAt + lock.size() &&
        !std::equal(lock.begin(), lock.end(), value.begin() + kLockAt))
      return true;
    // Besides this lock's coins, values under 8 + 32 = 40 bytes get here: they are too short for
    // the byte comparison and are decoded instead of being passed over.
    if (key.size() != kKeyBytes) {
      error = BlockError::corrupt("a coin key is not 36 bytes");
      return false;
    }
    auto coin = chain::decode_coin_value(value);
    if (!coin) {
      error = BlockError::of(coin.error());
      return false;
    }
    // Compared again on the decoded coin, because a short value skipped the byte comparison above.
    if (coin->output.lock == lock) visit(outpoint_of(key), *coin);
    return true;
  });
  if (!walked) return fail(BlockError::storage(std::move(walked).error()));
  if (error) return fail(std::move(*error));
  return {};
}

bool counted_kind(const CoinEntry& coin) { return coin.output.kind.tag() <= 2; }

// Both limits are inclusive: with a maturity of 100 and a next height of 200, a coinbase of height
// 100 can be spent and one of height 101 cannot. A stake never can, whatever its age.
bool spendable(const CoinEntry& c, uint64_t next_height, const consensus::Params& p) {
  if (c.output.kind.is<consensus::OutputKind::Pay>())
    return !c.coinbase || age_of(c, next_height) >= p.coinbase_maturity;
  if (c.output.kind.is<consensus::OutputKind::Unbonding>())
    return age_of(c, next_height) >= p.unlock_delay_blocks;
  return false;
}

std::string BalanceError::text() const {
  if (kind == Kind::Overflow) return "balance overflow";
  return scan ? scan->text() : std::string();
}

json::Value Balance::json() const {
  json::Value v = json::Value::object();
  v.add("total_units", json::Value::u64(total_units));
  v.add("spendable_units", json::Value::u64(spendable_units));
  v.add("staked_units", json::Value::u64(staked_units));
  v.add("unlocking_units", json::Value::u64(unlocking_units));
  v.add("coins", json::Value::u64(coins));
  return v;
}

Result<Balance, BalanceError> balance_of(chain::Chain& chain, const Hash32& lock) {
  const consensus::Params& p = chain.params();
  const uint64_t next = chain.active().size();
  Balance b;
  // The visitor cannot stop the walk, so an overflow is noted here, the sum stays as it was, and
  // the whole result is refused at the end.
  bool overflow = false;
  auto add = [&](uint64_t& sum, uint64_t amount) {
    if (auto s = checked::add(sum, amount))
      sum = *s;
    else
      overflow = true;
  };
  auto walked = coins_of_lock(chain, lock, [&](const OutPoint&, const CoinEntry& c) {
    if (!counted_kind(c)) return;
    const uint64_t amount = c.output.amount;
    add(b.total_units, amount);
    // An immature coinbase adds to the total alone, so the other three sums may fall short of it.
    // A matured unbonding output counts as spendable and no longer as unlocking.
    if (spendable(c, next, p)) add(b.spendable_units, amount);
    if (c.output.kind.is<consensus::OutputKind::Stake>()) add(b.staked_units, amount);
    if (c.output.kind.is<consensus::OutputKind::Unbonding>() && age_of(c, next) < p.unlock_delay_blocks)
      add(b.unlocking_units, amount);
    ++b.coins;
  });
  if (!walked) return fail(BalanceError::of(std::move(walked).error()));
  if (overflow) return fail(BalanceError::overflow());
  return b;
}

Result<json::Value, BalanceError> balance_json(Node& node, const Hash32& lock) {
  Guarded<chain::Chain>::Lock chain(node.chain);
  const Balance b = TW_TRY(balance_of(*chain, lock));
  return b.json();
}

json::Value unspent_row(const OutPoint& outpoint, const CoinEntry& coin, uint64_t next_height,
                        const consensus::Params& params) {
  json::Value row = json::Value::object();
  row.add("txid", json::Value::string(hex::encode(outpoint.txid)));
  row.add("vout", json::Value::u64(outpoint.index));
  row.add("amount_units", json::Value::u64(coin.output.amount));
  row.add("height", json::Value::u64(coin.height));
  row.add("coinbase", json::Value::boolean(coin.coinbase));
  row.add("kind", json::Value::string(kind_name(coin)));
  row.add("spendable", json::Value::boolean(spendable(coin, next_height, params)));
  return row;
}

Result<json::Value, BalanceError> unspent_rows(Node& node, const Hash32& lock) {
  Guarded<chain::Chain>::Lock locked(node.chain);
  chain::Chain& chain = *locked;
  const uint64_t next = chain.active().size();
  json::Value rows = json::Value::array();
  auto walked = coins_of_lock(chain, lock, [&](const OutPoint& o, const CoinEntry& c) {
    if (counted_kind(c)) rows.push(unspent_row(o, c, next, chain.params()));
  });
  if (!walked) return fail(BalanceError::of(std::move(walked).error()));
  return rows;
}

std::optional<ActiveEntry> active_entry_at(const chain::Chain& chain, uint64_t height) {
  // Heights start at 0, so a chain of 200 blocks answers up to 199. The test must come before the
  // indexing below.
  if (height >= chain.active().size()) return std::nullopt;
  const consensus::BlockId& id = chain.active()[height];
  const chain::IndexEntry* e = chain.index_entry(id);
  if (!e) return std::nullopt;
  // Id and entry are copied, so the result stays usable after the chain is unlocked or grows.
  return ActiveEntry{id, height, *e};
}

}  // namespace tallwick::node::rpc
