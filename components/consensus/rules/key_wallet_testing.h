// The keys a chain test holds, finding their coins in the tip's coin view and
// signing payments, votes and finality messages with them.
#pragma once

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "components/consensus/model/bls.h"
#include "components/consensus/model/tx_spend.h"
#include "components/consensus/model/tx_testing.h"
#include "components/consensus/rules/chain_testing.h"
#include "components/consensus/stake/ffg_testing.h"

namespace tallwick::consensus::chain_testing {

// A coin is tied to its key by the lock id of a single-key condition, so the wallet derives that
// lock from a public key both to register the key and to find its coins. Payment signing goes the
// other way, from each coin's lock back to the key. Votes and finality messages are looked up by
// public key instead, in separate maps.
inline Hash32 lock_of(const Key33& pub) { return tx::lock_id_v0(tx::single_key_condition(pub)); }

struct KeyWallet {
  std::map<Hash32, testing::TestKey> by_lock;
  std::map<Key33, testing::TestKey> by_pub;
  // Not filled by add(): entries are put in directly, keyed by the public key sign_finality is
  // given.
  std::map<BlsKey48, ffg_testing::TestBlsKey> finality;

  void add(const testing::TestKey& k) {
    by_lock[lock_of(k.pub)] = k;
    by_pub[k.pub] = k;
  }

  // Mature payment coins of `key`, oldest first, skipping those already used.
  std::vector<std::pair<OutPoint, Coin>> coins_of(const Chain& c, const testing::TestKey& key,
                                                  const std::set<OutPoint>& used = {}) const {
    const Hash32 lock = lock_of(key.pub);
    // Coins are judged for the block after the tip, the earliest that could spend them.
    const uint64_t h = c.height() + 1;
    std::vector<std::pair<OutPoint, Coin>> out;
    for (const auto& [op, coin] : c.tip().state.coins) {
      if (coin.output.lock != lock || !coin.output.kind.is<OutputKind::Pay>() || coin.output.amount == 0)
        continue;
      // With a maturity of 100, a coinbase from height 5 is first listed at tip 104, where h is
      // 105.
      if (coin.coinbase && h - coin.height < c.params().coinbase_maturity) continue;
      if (used.contains(op)) continue;
      out.emplace_back(op, coin);
    }
    std::sort(out.begin(), out.end(),
              [](const auto& a, const auto& b) { return a.second.height < b.second.height; });
    return out;
  }

  // Signs every input with the key its coin is locked to.
  Transaction sign(Transaction t, const std::vector<std::pair<OutPoint, Coin>>& spent) const {
    // Inputs already in `t` are dropped; input i always spends spent[i].
    t.inputs.clear();
    for (const auto& [op, coin] : spent) t.inputs.push_back(TxInput{op, Witness{}});
    // Taken once all inputs are in place, since every signature hash below includes this id.
    const Txid id = tx::txid(t);
    const uint32_t magic = tx::magic_u32(Params::for_network(Network::Regtest).magic);
    for (uint32_t i = 0; i < spent.size(); ++i) {
      const TxOutput& out = spent[i].second.output;
      // Throws std::out_of_range when no added key has this lock.
      const testing::TestKey& k = by_lock.at(out.lock);
      const Sig64 sig = testing::sign(k, tx::sighash_v1(magic, id, i, out));
      t.inputs[i].witness = Witness::Plain{1, {k.pub}, {KeySignature{0, sig}}};
    }
    return t;
  }

  std::optional<BlsSig96> sign_finality(const BlsKey48& pub, const Hash32& msg) const {
    auto it = finality.find(pub);
    if (it == finality.end()) return std::nullopt;
    return ffg::bls_sign(it->second.sk(), msg);
  }

  std::optional<Sig64> sign_vote(const Key33& pub, const Hash32& msg) const {
    auto it = by_pub.find(pub);
    // A key not held gives nullopt, not an exception as in sign().
    if (it == by_pub.end()) return std::nullopt;
    return testing::sign(it->second, msg);
  }
};

}  // namespace tallwick::consensus::chain_testing
