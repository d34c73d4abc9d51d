// The JSON-RPC views of one address over the coin set at the tip: its
// totals by kind and maturity, and its unspent outputs. There is no index by
// lock id, so each call walks the whole "utxo" family once, one coin at a
// time, with the chain locked.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "base/result.h"
#include "components/common/json.h"
#include "components/node/store/chain.h"

namespace tallwick::node {
class Node;
}

namespace tallwick::node::rpc {

using CoinVisitor = std::function<void(const consensus::OutPoint&, const consensus::CoinEntry&)>;

// Every coin whose output lock is `lock`, in key order.
chain::ChainResult<void> coins_of_lock(chain::Chain& chain, const Hash32& lock, const CoinVisitor& visit);

struct Balance {
  uint64_t total_units = 0;
  uint64_t spendable_units = 0;
  uint64_t staked_units = 0;
  uint64_t unlocking_units = 0;
  uint64_t coins = 0;

  common::json::Value json() const;
  bool operator==(const Balance&) const = default;
};

// Whether the address's payments (0), stakes (1) and unbonding outputs (2)
// take part; data outputs and anything newer do not.
bool counted_kind(const consensus::CoinEntry& coin);
// `next_height` is the active chain's length.
bool spendable(const consensus::CoinEntry& coin, uint64_t next_height, const consensus::Params& params);

// The two ways an address view fails: the coin scan's own error, or a sum
// that leaves 64 bits.
struct BalanceError {
  enum class Kind : uint8_t { Scan, Overflow };
  Kind kind = Kind::Scan;
  std::optional<chain::BlockError> scan;  // Scan

  static BalanceError of(chain::BlockError e) { return {Kind::Scan, std::move(e)}; }
  static BalanceError overflow() { return {Kind::Overflow, {}}; }
  std::string text() const;  // Scan: the scan's text; Overflow: "balance overflow"
};

// The totals of the address's coins.
Result<Balance, BalanceError> balance_of(chain::Chain& chain, const Hash32& lock);
Result<common::json::Value, BalanceError> balance_json(Node& node, const Hash32& lock);

// One row of listunspent.
common::json::Value unspent_row(const consensus::OutPoint& outpoint, const consensus::CoinEntry& coin,
                                uint64_t next_height, const consensus::Params& params);
// The rows of the address's counted coins, in key order.
Result<common::json::Value, BalanceError> unspent_rows(Node& node, const Hash32& lock);

struct ActiveEntry {
  consensus::BlockId id{};
  uint64_t height = 0;
  chain::IndexEntry entry;
};
// The active chain's block at a height with its index entry; none above the tip.
std::optional<ActiveEntry> active_entry_at(const chain::Chain& chain, uint64_t height);

}  // namespace tallwick::node::rpc
