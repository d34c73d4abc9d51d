// Vote keys of chain 2 and the wallet's stake deposits.
#include <secp256k1.h>
#include <sodium.h>

#include <algorithm>

#include "components/consensus/bls.h"
#include "components/consensus/genesis.h"
#include "components/consensus/tx_spend.h"
#include "components/wallet-core/keys/crypto.h"
#include "components/wallet-core/keys/hd.h"
#include "components/wallet-core/store/store_internal.h"
#include "components/wallet-core/store/wallet.h"

namespace tallwick::wallet_core::store {
namespace {

namespace tx = consensus::tx;
using consensus::OutputKind;
using consensus::Transaction;
using consensus::TxOutput;

constexpr uint64_t kDefaultFeeRate = 2;

WalletResult<Sig64> sign_hash(const SecretKey& key, const Hash32& hash) {
  secp256k1_ecdsa_signature sig;
  if (!secp256k1_ecdsa_sign(internal::secp(), &sig, hash.data(), key.bytes.data(), nullptr, nullptr))
    return fail(WalletError::from(KeyError(KeyError::Kind::InvalidSecretKey)));
  Sig64 out;
  secp256k1_ecdsa_signature_serialize_compact(internal::secp(), out.data(), &sig);
  return out;
}

uint32_t window(uint32_t next) { return next > UINT32_MAX - 20 ? UINT32_MAX : next + 20; }

// An unspent plain coin of the wallet.
struct Spendable {
  consensus::OutPoint outpoint;
  TxOutput output;
  uint64_t height = 0;
  bool coinbase = false;
  bool whole = true;  // txid and lock were 32 bytes
};

}  // namespace

WalletResult<uint64_t> Wallet::tip() {
  const int64_t h =
      TW_TRY(internal::db_try(db_.query_row<int64_t>("SELECT MAX(height) FROM blocks", {}, read_integer)));
  return h < 0 ? 0 : static_cast<uint64_t>(h);
}

WalletResult<std::optional<uint32_t>> Wallet::find_vote_key(const Key33& key) {
  const uint32_t want = window(TW_TRY(next_vote_index()));
  while (vote_keys_.size() < want) {
    auto secret = wallet::derive_chain_key(keys_, KeyChain::Vote, static_cast<uint32_t>(vote_keys_.size()));
    if (!secret) return fail(WalletError::from(secret.error()));
    auto pub = wallet::public_key_of(*secret);
    if (!pub) return fail(WalletError::from(pub.error()));
    vote_keys_.push_back(*pub);
  }
  for (uint32_t i = 0; i < want; ++i)
    if (vote_keys_[i] == key) return std::optional<uint32_t>(i);
  return std::optional<uint32_t>();
}

WalletResult<void> Wallet::note_own_stakes(const std::vector<Transaction>& txs) {
  for (const Transaction& t : txs) {
    for (const TxOutput& o : t.outputs) {
      const auto* s = o.kind.get<OutputKind::Stake>();
      if (!s) continue;
      auto mine = TW_TRY(internal::db_try(optional_row(
          db_.query_row<int64_t>("SELECT 1 FROM addresses WHERE lock = ?1", {o.lock}, read_integer))));
      if (!mine) continue;
      TW_TRY(internal::db_try(db_.run("UPDATE addresses SET used = 1 WHERE lock = ?1", {s->reward_lock})));
      auto found = TW_TRY(find_vote_key(s->voting_key));
      if (!found) continue;
      if (*found >= TW_TRY(next_vote_index())) {
        const uint32_t next = *found + 1;
        TW_TRY(put_meta("next_vote_index",
                        Bytes{static_cast<uint8_t>(next), static_cast<uint8_t>(next >> 8),
                              static_cast<uint8_t>(next >> 16), static_cast<uint8_t>(next >> 24)}));
      }
    }
  }
  return {};
}

WalletResult<std::optional<consensus::Vote>> Wallet::sign_stake_vote(const consensus::OutPoint& stake,
                                                                     const Key33& voting_key,
                                                                     const consensus::BlockId& block_id,
                                                                     uint8_t vote) {
  auto index = TW_TRY(find_vote_key(voting_key));
  if (!index) return std::optional<consensus::Vote>();
  auto secret = wallet::derive_chain_key(keys_, KeyChain::Vote, *index);
  if (!secret) return fail(WalletError::from(secret.error()));
  consensus::Vote v;
  v.voter = stake;
  v.block_id = block_id;
  v.vote = vote;
  v.extra = 0;
  v.signature = TW_TRY(sign_hash(*secret, consensus::vote::vote_sighash(consensus::vote::magic_u32(params()),
                                                                        stake, block_id, vote, 0)));
  return std::optional<consensus::Vote>(v);
}

WalletResult<PreparedStake> Wallet::prepare_stake(uint64_t amount, std::optional<Key33> voting_key) {
  if (amount < params().min_stake) {
    WalletError e(WalletError::Kind::StakeTooSmall);
    e.amount = params().min_stake;
    return fail(std::move(e));
  }
  // The ledger's funder is not part of the store yet: plain coins that are
  // spendable at the next block, largest first.
  const uint64_t next_height = TW_TRY(tip()) + 1;
  const uint64_t maturity = params().coinbase_maturity;
  auto coins = TW_TRY(internal::db_try(db_.collect_rows<Spendable>(
      "SELECT txid, vout, amount, lock, height, coinbase FROM coins WHERE spent_txid IS NULL AND kind = 0 "
      "ORDER BY amount DESC, txid, vout",
      {}, [](const Row& r) -> DbResult<Spendable> {
        Spendable s;
        const Bytes txid = TW_TRY(r.bytes(0));
        s.whole = txid.size() == 32;
        if (s.whole) std::copy(txid.begin(), txid.end(), s.outpoint.txid.begin());
        s.outpoint.index = TW_TRY(r.u32(1));
        s.output.amount = static_cast<uint64_t>(std::max<int64_t>(0, TW_TRY(r.integer(2))));
        const Bytes lock = TW_TRY(r.bytes(3));
        s.whole = s.whole && lock.size() == 32;
        if (s.whole) std::copy(lock.begin(), lock.end(), s.output.lock.begin());
        s.height = static_cast<uint64_t>(std::max<int64_t>(0, TW_TRY(r.integer(4))));
        s.coinbase = TW_TRY(r.integer(5)) != 0;
        return s;
      })));
  for (const Spendable& c : coins)
    if (!c.whole) return fail(WalletError::damaged("bad coin lock"));
  std::erase_if(coins, [&](const Spendable& c) {
    return c.height >= next_height || (c.coinbase && next_height - c.height < maturity);
  });

  PreparedStake p;
  p.amount = amount;
  // Voting key.
  Key33 vkey;
  if (voting_key) {
    vkey = *voting_key;
  } else {
    p.vote_index = TW_TRY(next_vote_index());
    auto secret = wallet::derive_chain_key(keys_, KeyChain::Vote, p.vote_index);
    if (!secret) return fail(WalletError::from(secret.error()));
    vkey = *wallet::public_key_of(*secret);
    p.new_vote_key = true;
  }
  const Hash32 stake_lock = TW_TRY(change_address());
  const Hash32 reward_lock = TW_TRY(receive_address());
  const Hash32 change_lock = TW_TRY(second_unused_address(1));

  const WalletSeed ws = hd::make_seed(Secret<64>(keys_.seed), network());
  Secret<32> fsecret = hd::finality_vote_secret(ws, 0);
  auto bls = consensus::BlsSecretKey::from_bytes(fsecret.array());
  if (!bls) return fail(WalletError::from(KeyError(KeyError::Kind::InvalidSecretKey)));
  OutputKind::Stake st;
  st.voting_key = vkey;
  st.reward_lock = reward_lock;
  st.finality_key = consensus::ffg::bls_public_key(*bls);
  const auto msg = tx::deposit_message(st.finality_key, stake_lock, reward_lock, amount);
  st.deposit_signature =
      consensus::ffg::bls_sign(*bls, consensus::genesis::ffg_signing_hash(params(), "deposit", msg));

  // Inputs until amount and fee are covered, the fee at the default rate over
  // the signed size.
  Transaction t;
  t.version = 2;
  t.outputs.push_back(TxOutput{amount, stake_lock, OutputKind{st}});
  std::vector<Spendable> picked;
  uint64_t total = 0, last_fee = 0;
  for (const Spendable& c : coins) {
    picked.push_back(c);
    total += c.output.amount;
    Transaction sized = t;
    for (const Spendable& s : picked) {
      consensus::Witness w = consensus::Witness::Plain{1, {vkey}, {consensus::KeySignature{0, Sig64{}}}};
      sized.inputs.push_back(consensus::TxInput{s.outpoint, w});
    }
    sized.outputs.push_back(TxOutput{0, change_lock, OutputKind{}});
    const uint64_t fee = kDefaultFeeRate * tx::encoded_size(sized);
    last_fee = fee;
    if (total >= amount + fee) {
      p.fee = fee;
      p.change = total - amount - fee;
      break;
    }
  }
  if (p.fee == 0) {
    WalletError e(WalletError::Kind::InsufficientFunds);
    e.amount = total;
    e.needed = amount + last_fee;
    return fail(std::move(e));
  }
  if (p.change) t.outputs.push_back(TxOutput{p.change, change_lock, OutputKind{}});
  for (const Spendable& s : picked) t.inputs.push_back(consensus::TxInput{s.outpoint, consensus::Witness{}});
  std::vector<Hash32> locks;
  for (const Spendable& s : picked) locks.push_back(s.output.lock);
  const auto positions = TW_TRY(key_positions(locks));
  const consensus::Txid id = tx::txid(t);
  for (uint32_t i = 0; i < picked.size(); ++i) {
    auto secret =
        wallet::derive_chain_key(keys_, static_cast<KeyChain>(positions[i].first), positions[i].second);
    if (!secret) return fail(WalletError::from(secret.error()));
    const Key33 pub = *wallet::public_key_of(*secret);
    const Sig64 sig =
        TW_TRY(sign_hash(*secret, tx::sighash_v1(tx::magic_u32(params().magic), id, i, picked[i].output)));
    t.inputs[i].witness = consensus::Witness::Plain{1, {pub}, {consensus::KeySignature{0, sig}}};
  }
  p.tx = std::move(t);
  return p;
}

}  // namespace tallwick::wallet_core::store
