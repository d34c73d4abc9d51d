// The stored tip, the vote keys of chain 2 and the votes of the wallet's stakes.
#include <secp256k1.h>

#include <algorithm>

#include "components/consensus/model/tx_spend.h"
#include "components/wallet-core/store/store_internal.h"
#include "components/wallet-core/store/wallet.h"

namespace tallwick::wallet_core::store {
namespace {

namespace tx = consensus::tx;
using consensus::OutputKind;
using consensus::Transaction;
using consensus::TxOutput;

// The null nonce function selects the library's default, which derives the nonce from key and
// hash, so the same input gives the same signature. The result is the 64-byte compact form.
WalletResult<Sig64> sign_hash(const SecretKey& key, const Hash32& hash) {
  secp256k1_ecdsa_signature sig;
  if (!secp256k1_ecdsa_sign(internal::secp(), &sig, hash.data(), key.bytes.data(), nullptr, nullptr))
    return fail(WalletError::from(KeyError(KeyError::Kind::InvalidSecretKey)));
  Sig64 out;
  secp256k1_ecdsa_signature_serialize_compact(internal::secp(), out.data(), &sig);
  return out;
}

// How many vote keys to search: 20 past the next index, so 5 gives 25. Near the top it stops at
// UINT32_MAX instead of wrapping to a small number.
uint32_t window(uint32_t next) { return next > UINT32_MAX - 20 ? UINT32_MAX : next + 20; }

}  // namespace

WalletResult<uint64_t> Wallet::tip() {
  const int64_t h =
      TW_TRY(internal::db_try(db_.query_row<int64_t>("SELECT MAX(height) FROM blocks", {}, read_integer)));
  // A negative height counts as 0, as the cast would turn it into a huge tip.
  return h < 0 ? 0 : static_cast<uint64_t>(h);
}

WalletResult<std::optional<StoredBlock>> Wallet::last_block() {
  auto row = TW_TRY(internal::db_try(optional_row(db_.query_row<std::tuple<int64_t, Bytes, Bytes>>(
      "SELECT height, hash, filter_root FROM blocks ORDER BY height DESC LIMIT 1", {},
      [](const Row& r) -> DbResult<std::tuple<int64_t, Bytes, Bytes>> {
        return std::tuple<int64_t, Bytes, Bytes>(TW_TRY(r.integer(0)), TW_TRY(r.bytes(1)),
                                                 TW_TRY(r.bytes(2)));
      }))));
  if (!row) return std::optional<StoredBlock>();
  const auto& [height, hash, root] = *row;
  // Checked before the copies below, which write into 32-byte arrays.
  if (hash.size() != 32 || root.size() != 32)
    return fail(WalletError::damaged("a stored block hash has the wrong length"));
  StoredBlock b;
  b.height = height < 0 ? 0 : static_cast<uint64_t>(height);
  std::copy(hash.begin(), hash.end(), b.hash.begin());
  std::copy(root.begin(), root.end(), b.filter_root.begin());
  return std::optional<StoredBlock>(b);
}

// Gives the index of one of our vote keys, or none when it isn't within the window. Derived keys
// stay in vote_keys_, where the position is the derivation index, so keys must be appended in
// order and none skipped.
WalletResult<std::optional<uint32_t>> Wallet::find_vote_key(const Key33& key) {
  const uint32_t want = window(TW_TRY(next_vote_index()));
  while (vote_keys_.size() < want) {
    auto secret = wallet::derive_chain_key(keys_, KeyChain::Vote, static_cast<uint32_t>(vote_keys_.size()));
    if (!secret) return fail(WalletError::from(secret.error()));
    auto pub = wallet::public_key_of(*secret);
    if (!pub) return fail(WalletError::from(pub.error()));
    vote_keys_.push_back(*pub);
  }
  // Stops at the window, not at the end of the cache.
  for (uint32_t i = 0; i < want; ++i)
    if (vote_keys_[i] == key) return std::optional<uint32_t>(i);
  return std::optional<uint32_t>();
}

// Looks for stake outputs locked to an address of ours, marks their reward address used and moves
// the next vote index past the keys they use.
WalletResult<void> Wallet::note_own_stakes(const std::vector<Transaction>& txs) {
  for (const Transaction& t : txs) {
    for (const TxOutput& o : t.outputs) {
      const auto* s = o.kind.get<OutputKind::Stake>();
      if (!s) continue;
      auto mine = TW_TRY(internal::db_try(optional_row(
          db_.query_row<int64_t>("SELECT 1 FROM addresses WHERE lock = ?1", {o.lock}, read_integer))));
      if (!mine) continue;
      // Done before the vote key is looked up, so the reward address is marked even when that key
      // isn't found. A lock that isn't in the table changes no row.
      TW_TRY(internal::db_try(db_.run("UPDATE addresses SET used = 1 WHERE lock = ?1", {s->reward_lock})));
      auto found = TW_TRY(find_vote_key(s->voting_key));
      if (!found) continue;
      // Read again for each stake, as an earlier one may have raised it. The index only goes up
      // here: with 5 stored, a stake using key 7 stores 8, and the window then reaches 28.
      if (*found >= TW_TRY(next_vote_index())) {
        // Can't wrap, because find_vote_key returns an index below UINT32_MAX. It is stored as
        // four little-endian bytes.
        const uint32_t next = *found + 1;
        TW_TRY(put_meta("next_vote_index",
                        Bytes{static_cast<uint8_t>(next), static_cast<uint8_t>(next >> 8),
                              static_cast<uint8_t>(next >> 16), static_cast<uint8_t>(next >> 24)}));
      }
    }
  }
  return {};
}

// A voting key outside the window gives none, not an error; errors are kept for failed derivation,
// signing or database reads.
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
  // The hash below is given the same 0, so the two must change together or the signature won't
  // match the vote.
  v.extra = 0;
  v.signature = TW_TRY(sign_hash(*secret, consensus::vote::vote_sighash(consensus::vote::magic_u32(params()),
                                                                        stake, block_id, vote, 0)));
  return std::optional<consensus::Vote>(v);
}

}  // namespace tallwick::wallet_core::store
