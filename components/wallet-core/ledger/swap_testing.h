// Test support of the swap ledger: a safety state and a payer held in memory,
// and a scan that copies the harness chain's blocks into a wallet.
#pragma once

#include <gtest/gtest.h>
#include <secp256k1.h>

#include <algorithm>
#include <set>
#include <vector>

#include "components/chain-source/chain_source_testing.h"
#include "components/consensus/model/tx_spend.h"
#include "components/consensus/rules/chain_testing.h"
#include "components/consensus/rules/validate_tx.h"
#include "components/wallet-core/ledger/swap_keys.h"
#include "components/wallet-core/ledger/swap_notes.h"
#include "components/wallet-core/ledger/swap_spend.h"
#include "components/wallet-core/ledger/swap_watch.h"
#include "components/wallet-core/store/signing_context.h"
#include "components/wallet-core/store/store_testing.h"
#include "platform/bitcoin/bip39.h"

namespace tallwick::wallet_core::ledger::testing {

// Stands in for the sealed state with plain sets: a number enters handed when it is given out and
// moves to locked when it is taken. next is separate from both and is changed here by raise_next
// alone, so handing out or taking a number does not advance it.
class MemorySafety final : public SwapSafety {
 public:
  uint32_t next = 0;
  std::set<uint32_t> locked, handed;
  std::optional<std::string> refuse;  // the hand-out refusal, when set

  WalletResult<std::vector<uint32_t>> unlocked_swap_numbers() override {
    return std::vector<uint32_t>(handed.begin(), handed.end());
  }
  WalletResult<uint32_t> next_swap_number() override { return next; }
  WalletResult<bool> swap_number_taken(uint32_t n) override { return locked.contains(n); }
  WalletResult<void> hand_out_swap_number(uint32_t n, uint64_t) override {
    if (refuse) return fail(WalletError::with_text(WalletError::Kind::Safety, *refuse));
    handed.insert(n);
    return {};
  }
  // n counts as used, so next moves to the number after it and does not go down: with next at 5,
  // raising by 7 gives 8, by 5 gives 6, and by 3 leaves 5.
  WalletResult<void> raise_next(uint32_t n) override {
    if (next <= n) next = n + 1;
    return {};
  }
  // Taking n also drops the lower numbers still handed out, without locking them: with 2, 4 and 6
  // handed out, taking 4 locks 4 and leaves only 6 in handed.
  WalletResult<void> take_swap_number(uint32_t n) override {
    locked.insert(n);
    handed.erase(handed.begin(), handed.upper_bound(n));
    return {};
  }
};

// A funding key of the test and the coins it holds on the harness chain.
struct FundingCoin {
  consensus::OutPoint outpoint;
  consensus::TxOutput output;
};

// The null nonce function selects the library's deterministic default, so the same key and hash
// give the same signature in each run.
inline Sig64 test_sign(const store::SecretKey& key, const Hash32& h) {
  secp256k1_ecdsa_signature sig;
  if (!secp256k1_ecdsa_sign(store::signing_context(), &sig, h.data(), key.bytes.data(), nullptr, nullptr))
    std::abort();
  Sig64 out;
  secp256k1_ecdsa_signature_serialize_compact(store::signing_context(), out.data(), &sig);
  return out;
}

// Pays from one coin at a time, the front of coins. fund_and_admit checks that coin and gives a
// hold number, and sign then uses the coin up, so the two are called in that order and for the
// same amount.
class MemoryPayer final : public SwapPayer {
 public:
  // params is kept by reference and must outlive the payer. The public key is read from key_,
  // since the key argument has been moved from by then.
  MemoryPayer(const consensus::Params& params, store::SecretKey key) : params_(params), key_(std::move(key)) {
    pub_ = *store::wallet::public_key_of(key_);
  }
  Hash32 lock() const { return store::wallet::public_key_lock(pub_); }
  std::vector<FundingCoin> coins;
  uint64_t fee = 1000;
  std::vector<uint64_t> released;
  std::optional<std::string> refuse_sign;

  // Looks only at the front coin, since payments here do not combine coins, and reserves nothing:
  // a second call before sign checks the same coin again. Hold numbers start at 1, and a refused
  // call uses none.
  WalletResult<uint64_t> fund_and_admit(uint64_t amount, uint64_t, const Hash32&, bool) override {
    if (coins.empty() || coins.front().output.amount < amount + fee)
      return fail(WalletError::of(WalletError::Kind::InsufficientFunds));
    return ++hold_;
  }
  WalletResult<PreparedPayment> sign(uint64_t hold, const Hash32& to, uint64_t amount,
                                     const consensus::TxOutput& extra) override {
    // The refusal comes before the coin is taken, so a test can clear refuse_sign and sign again
    // with the same coin.
    if (refuse_sign) return fail(WalletError::with_text(WalletError::Kind::Swap, *refuse_sign));
    const FundingCoin c = coins.front();
    coins.erase(coins.begin());
    consensus::Transaction t;
    t.version = 2;
    t.inputs.push_back(consensus::TxInput{c.outpoint, {}});
    t.outputs.push_back(consensus::TxOutput{amount, to, consensus::OutputKind{}});
    t.outputs.push_back(extra);
    // Change is the last output, after the lock at 0 and the extra at 1. The subtraction is
    // unsigned and relies on the check in fund_and_admit: a coin of 500,000,000 paying 300,000,000
    // with the fee of 1,000 leaves 199,999,000.
    t.outputs.push_back(consensus::TxOutput{c.output.amount - amount - fee, lock(), consensus::OutputKind{}});
    namespace tx = consensus::tx;
    // The signed hash is built from the transaction's id, so the input and all three outputs must
    // be in place before this line.
    const Sig64 sig = test_sign(key_, tx::sighash_v1(tx::magic_u32(params_.magic), tx::txid(t), 0, c.output));
    t.inputs[0].witness = consensus::Witness::Plain{1, {pub_}, {consensus::KeySignature{0, sig}}};
    PreparedPayment p;
    p.transaction = std::move(t);
    p.recipient = to;
    p.amount = amount;
    p.fee = fee;
    p.change = c.output.amount - amount - fee;
    p.hold = hold;
    return p;
  }
  // Only notes the number for the test to check; a coin already used by sign does not come back.
  void release(uint64_t hold) override { released.push_back(hold); }

 private:
  const consensus::Params& params_;
  store::SecretKey key_;
  Key33 pub_{};
  uint64_t hold_ = 0;
};

// Copies blocks from..tip of the harness into the wallet: the block rows, the
// swap coins and spends, and the recovery notes.
inline void scan_into(Wallet& w, const consensus::chain_testing::Chain& chain, uint64_t from) {
  // The tip is included, and a start above it copies nothing. Blocks are only added, so a
  // reorganisation has to be unwound separately.
  for (uint64_t h = from; h <= chain.height(); ++h) {
    const auto& s = chain.at(h);
    if (!store::testing::put_block_row(w.db(), h, s.id, s.filter_header)) std::abort();
    // Block order matters: a swap coin made by one transaction must be recorded before a later one
    // in the same block spends it.
    for (const auto& t : s.block.transactions) {
      const Hash32 id = consensus::tx::txid(t);
      // Notes first: a note's lock is watched before its own payment is looked at.
      if (!record_swap_notes(w.db(), w.keys(), t, id, h)) std::abort();
      if (!record_swap_coins(w.db(), t, id, h)) std::abort();
    }
  }
}

// A wallet and a payer on a regtest harness chain whose first coinbases the payer holds.
inline constexpr uint32_t kWait = 10;
inline constexpr uint64_t kAmount = 300'000'000;
inline constexpr uint32_t kTheirs = 900;  // the other side's key, held by the same seed for the test

inline Hash32 to_hash(const Secret<32>& s) {
  Hash32 h;
  std::copy(s.data(), s.data() + 32, h.begin());
  return h;
}

// The members are built in the order they are declared: the chain needs params, the source and the
// payer need what stands above them, and open reads seed, so w must stay below seed and dir.
struct SwapChain : ::testing::Test {
  const consensus::Params& params = consensus::Params::for_network(store::Network::Regtest);
  consensus::chain_testing::Chain chain{params};
  chain_source::testing::MemoryChainSource source{chain};
  store::testing::TempDir dir;
  ByteArray<64> seed = *platform::bitcoin::bip39::phrase_to_seed(store::testing::kPhrase);
  Wallet w = open(dir.path);
  MemorySafety safety;
  MemoryPayer payer{params, store::SecretKey(ByteArray<32>{0x11, 0x22, 0x33})};

  // Any folder opens with the same seed, so a second folder gives a fresh wallet with the same
  // keys.
  Wallet open(const std::filesystem::path& folder, store::Network net = store::Network::Regtest) {
    return std::move(Wallet::open_database_at(folder / "wallet.db", net, seed, true, true).value());
  }

  // At height 103 the coinbase of block 3 has 100 blocks on top of it. The later coinbases pay the
  // payer too but are not handed to it as coins.
  void SetUp() override {
    for (int i = 0; i < 103; ++i)
      ASSERT_EQ(chain_source::testing::mine_block(chain, payer.lock()), std::nullopt);
    for (uint64_t h = 1; h <= 3; ++h) {
      const auto& cb = chain.at(h).block.transactions[0];
      for (uint32_t j = 0; j < cb.outputs.size(); ++j)
        if (cb.outputs[j].lock == payer.lock())
          payer.coins.push_back({{consensus::tx::txid(cb), j}, cb.outputs[j]});
    }
    // Holds only if each of the three coinbases has exactly one output at the payer's lock.
    ASSERT_EQ(payer.coins.size(), 3u);
    scan_into(w, chain, 1);
  }

  // The hash comes from the wallet's keys and n alone, so a test can build the same terms again
  // instead of keeping them.
  SwapLockTerms terms_of(uint32_t n) {
    SwapLockTerms t;
    t.hash = swap_secret(w.keys(), n);
    t.amount = kAmount;
    t.timeout = kWait;
    t.their_timeout = 20;
    t.their_key = swap_public_key(w.keys(), kTheirs).value();
    t.kind = 1;
    return t;
  }

  // The start height is taken before mining, so only the new block is scanned: at height 103 it is
  // 104.
  void mine(std::vector<consensus::Transaction> txs = {}) {
    const uint64_t from = chain.height() + 1;
    ASSERT_EQ(chain_source::testing::mine_block(chain, payer.lock(), std::move(txs)), std::nullopt);
    scan_into(w, chain, from);
  }

  // Checks against the coins at the present tip but with the given height, so a test can ask about
  // a later block without mining up to it.
  Result<uint64_t, consensus::TxRuleError> chain_accepts_at(const consensus::Transaction& t,
                                                            uint64_t height) {
    return consensus::validate::check_tx_inputs(t, chain.tip().state.coins, height, params);
  }
};

}  // namespace tallwick::wallet_core::ledger::testing
