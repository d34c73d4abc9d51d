/*
 * Turns chosen coins and outputs into a signed transaction, and also signs single inputs or bare
 * digests with secrets the caller supplies. The input signers share one path: check the index,
 * rebuild the lock from the spending condition and compare it with the coin's, compute the digest,
 * collect threshold signatures, then store the witness. The whole-transaction route first looks up
 * which key chain owns each coin, fixes the version and txid, and then picks a signer per input.
 * The txid must be taken after inputs, outputs and extensions are in place.
 */
#include "components/wallet-core/ledger/sign.h"

#include <secp256k1.h>

#include <sodium.h>
#include <map>

#include "components/wallet-core/keys/crypto.h"
#include "platform/bitcoin/bip32.h"

namespace tallwick::wallet_core::ledger {

using store::KeyChain;

using consensus::KeySignature;
using consensus::TxInput;
using consensus::Witness;
namespace tx = consensus::tx;

namespace {

// Built once on first use and kept for the life of the process; C++ makes this initialisation
// thread-safe. Randomizing happens inside it because libsecp256k1 needs exclusive access to the
// context for that step, while signing can share it afterwards.
const secp256k1_context* signing_ctx() {
  static secp256k1_context* ctx = [] {
    secp256k1_context* c = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    ByteArray<32> seed{};
    if (crypto::random_bytes(seed.data(), seed.size()) && !secp256k1_context_randomize(c, seed.data())) {
      // Blinding is a hardening only; signing stays correct without it.
    }
    return c;
  }();
  return ctx;
}

// Walks the condition's keys in order and signs with each one held, up to
// the threshold.
Result<std::vector<Key33>, KeyError> public_keys(const std::vector<SecretKey>& secrets) {
  // held[j] belongs to secrets[j]; threshold_sign relies on that pairing. The first secret without
  // a valid public key ends the call.
  std::vector<Key33> held;
  for (const auto& s : secrets) held.push_back(TW_TRY(store::wallet::public_key_of(s)));
  return held;
}

// `held` are the public keys of `secrets`, in order.
Result<std::vector<KeySignature>, KeyError> threshold_sign(uint8_t threshold, const std::vector<Key33>& keys,
                                                           const std::vector<SecretKey>& secrets,
                                                           const std::vector<Key33>& held,
                                                           const Hash32& digest) {
  // The outer loop follows the condition's keys, so signatures come out by rising key_index
  // whatever the order of the secrets. With keys A, B, C, threshold 2 and secrets for C and A, the
  // result carries indexes 0 and 2.
  std::vector<KeySignature> out;
  for (std::size_t k = 0; k < keys.size(); ++k) {
    // Stops at the threshold, so surplus secrets add no further signatures.
    if (out.size() == threshold) break;
    for (std::size_t j = 0; j < held.size(); ++j) {
      if (held[j] != keys[k]) continue;
      secp256k1_ecdsa_signature sig;
      // The null nonce function selects the library's default, the deterministic RFC 6979 nonce,
      // so the same secret and digest give the same signature. A zero return means the secret or
      // the nonce was unusable.
      if (!secp256k1_ecdsa_sign(signing_ctx(), &sig, digest.data(), secrets[j].bytes.data(), nullptr,
                                nullptr))
        return fail(KeyError(KeyError::Kind::InvalidSecretKey));
      KeySignature ks;
      ks.key_index = static_cast<uint8_t>(k);
      secp256k1_ecdsa_signature_serialize_compact(signing_ctx(), ks.signature.data(), &sig);
      out.push_back(ks);
      // One signature per key position, even if the same secret was passed twice.
      break;
    }
  }
  // Reports how many signatures were possible against how many are needed, such as 1 of 2, and
  // returns no partial set.
  if (out.size() < threshold) {
    KeyError e(KeyError::Kind::MissingSignatures);
    e.have = out.size();
    e.need = threshold;
    return fail(e);
  }
  return out;
}

// Has to run before t.inputs[index] is touched, since that access is unchecked.
Result<void, KeyError> check_index(const Transaction& t, std::size_t index) {
  if (index >= t.inputs.size()) {
    KeyError e(KeyError::Kind::InputIndexOutOfRange);
    e.index = index;
    return fail(e);
  }
  return {};
}

uint32_t magic(const consensus::Params& p) { return tx::magic_u32(p.magic); }

namespace bip32 = platform::bitcoin::bip32;

// Keys of one transaction's plain inputs, along the store's own paths: each
// chain's parent key once, then one child step per address.
class PlainKeys {
 public:
  // Holds a reference, so the key set must outlive this object.
  explicit PlainKeys(const store::KeySet& keys) : keys_(keys) {}

  // Two caches save derivations: finished keys by chain and index, and parent keys by chain. For
  // indexes 3 and 7 of one chain, the master and parent are derived once and only the last step
  // runs twice. Failures are not cached.
  WalletResult<std::pair<SecretKey, Key33>> get(uint32_t chain, uint32_t idx) {
    if (auto it = done_.find({chain, idx}); it != done_.end()) return it->second;
    const auto kc = static_cast<store::KeyChain>(chain);
    auto path = bip32::parse_path(store::chain_path(keys_.coin, kc, idx));
    if (!path || path->empty()) return fail(WalletError::from(KeyError(KeyError::Kind::DerivationFailed)));
    // Reusing a parent by chain alone holds only while the path differs between indexes in its
    // last step. A path that varied earlier would yield keys from the wrong parent.
    auto parent = parents_.find(chain);
    if (parent == parents_.end()) {
      auto master = bip32::master_from_seed(keys_.seed);
      if (!master) return fail(WalletError::from(KeyError(KeyError::Kind::DerivationFailed)));
      // All steps but the last lead to the parent; the emptiness check above keeps size() - 1 from
      // wrapping.
      auto p = bip32::derive_path(*master, std::span<const uint32_t>(path->data(), path->size() - 1));
      if (!p) return fail(WalletError::from(KeyError(KeyError::Kind::DerivationFailed)));
      parent = parents_.emplace(chain, *p).first;
    }
    auto child = bip32::derive_child(parent->second, path->back());
    if (!child) return fail(WalletError::from(KeyError(KeyError::Kind::DerivationFailed)));
    SecretKey k(child->secret);
    // public_key_of also refuses a secret outside the curve order.
    const Key33 pub = TW_TRY_MAP(store::wallet::public_key_of(k), WalletError::from);
    return done_.emplace(std::pair{chain, idx}, std::pair{k, pub}).first->second;
  }

 private:
  const store::KeySet& keys_;
  std::map<uint32_t, bip32::ExtendedKey> parents_;
  std::map<std::pair<uint32_t, uint32_t>, std::pair<SecretKey, Key33>> done_;
};

// The txid leaves witnesses out, so one computed before signing serves every input.
Result<void, KeyError> sign_key_input_with(Transaction& t, const consensus::Txid& txid, std::size_t index,
                                           const OwnCoin& coin, const consensus::KeySet& condition,
                                           const std::vector<SecretKey>& secrets,
                                           const std::vector<Key33>& held, const consensus::Params& params) {
  TW_TRY(check_index(t, index));
  // Rebuilds the lock from the condition, so a condition that does not belong to this coin is
  // refused before a signature is made.
  if (tx::lock_id_v0(condition) != coin.lock()) return fail(KeyError(KeyError::Kind::ConditionMismatch));
  // The digest takes in the network magic, the txid, the input position and the coin's output, so
  // the input order must be final by now.
  const Hash32 digest = tx::sighash_v1(magic(params), txid, static_cast<uint32_t>(index), coin.output);
  Witness::Plain w;
  w.threshold = condition.threshold;
  w.keys = condition.keys;
  w.signatures = TW_TRY(threshold_sign(condition.threshold, condition.keys, secrets, held, digest));
  // Written last: an error above leaves the input's previous witness in place.
  t.inputs[index].witness = Witness(std::move(w));
  return {};
}

Result<void, KeyError> sign_policy_input_with(Transaction& t, const consensus::Txid& txid, std::size_t index,
                                              const OwnCoin& coin, const consensus::BranchPolicy& policy,
                                              std::size_t branch, const std::vector<SecretKey>& secrets,
                                              const std::vector<Key33>& held,
                                              const consensus::Params& params) {
  TW_TRY(check_index(t, index));
  // Policy spends are refused unless the version is already 3; it is not raised here, because
  // `txid` was computed by the caller beforehand.
  if (t.version != 3) return fail(KeyError(KeyError::Kind::PolicyNeedsVersion3));
  if (tx::policy_lock_id(policy) != coin.lock()) return fail(KeyError(KeyError::Kind::ConditionMismatch));
  // Fetches the part of the policy to reveal for this branch. The signatures are added to it and
  // the whole becomes the witness; a branch that cannot be fetched is reported as a bad policy.
  auto reveal = tx::branch_at(policy, branch);
  if (!reveal) return fail(KeyError(KeyError::Kind::BadPolicy));
  const Hash32 digest = tx::sighash_v2(magic(params), txid, static_cast<uint32_t>(index), coin.output,
                                       static_cast<uint8_t>(branch));
  reveal->signatures = TW_TRY(threshold_sign(reveal->threshold, reveal->keys, secrets, held, digest));
  t.inputs[index].witness = Witness(std::move(*reveal));
  return {};
}

}  // namespace

// For inputs signed one at a time. The txid is recomputed per call, and because it leaves
// witnesses out, inputs signed earlier stay valid. The public keys are derived while the arguments
// are built, so a bad secret is reported before a bad index or a lock mismatch.
Result<void, KeyError> sign_key_input(Transaction& t, std::size_t index, const OwnCoin& coin,
                                      const consensus::KeySet& condition,
                                      const std::vector<SecretKey>& secrets,
                                      const consensus::Params& params) {
  return sign_key_input_with(t, tx::txid(t), index, coin, condition, secrets, TW_TRY(public_keys(secrets)),
                             params);
}

Result<void, KeyError> sign_policy_input(Transaction& t, std::size_t index, const OwnCoin& coin,
                                         const consensus::BranchPolicy& policy, std::size_t branch,
                                         const std::vector<SecretKey>& secrets,
                                         const consensus::Params& params) {
  return sign_policy_input_with(t, tx::txid(t), index, coin, policy, branch, secrets,
                                TW_TRY(public_keys(secrets)), params);
}

// The presence of `secret` picks the path: with it the claim keys sign, without it the refund
// keys. The lock must match the coin and the policy must pass its own check before anything is
// signed.
Result<void, KeyError> sign_hash_lock_input(Transaction& t, std::size_t index, const OwnCoin& coin,
                                            const consensus::SpendPolicy& policy,
                                            const std::optional<Hash32>& secret,
                                            const std::vector<SecretKey>& secrets,
                                            const consensus::Params& params) {
  TW_TRY(check_index(t, index));
  if (t.version != 3) return fail(KeyError(KeyError::Kind::PolicyNeedsVersion3));
  if (tx::lock_id_v2(policy) != coin.lock()) return fail(KeyError(KeyError::Kind::ConditionMismatch));
  if (!tx::check_policy(policy)) return fail(KeyError(KeyError::Kind::UnspendableHashLock));
  // The claim secret has to hash to the policy's value under SHA-256; a wrong one stops here
  // instead of ending up in a witness.
  if (secret) {
    Hash32 h{};
    crypto_hash_sha256(h.data(), secret->data(), secret->size());
    if (h != policy.hash) return fail(KeyError(KeyError::Kind::SecretMismatch));
  }
  const consensus::KeySet& branch = secret ? policy.claim : policy.refund;
  // The path number goes into the digest, so it has to agree with the branch whose keys sign and
  // with the witness built below.
  const uint8_t path = secret ? 0 : 1;
  const Hash32 digest =
      tx::sighash_v3(magic(params), tx::txid(t), static_cast<uint32_t>(index), coin.output, path);
  auto sigs =
      TW_TRY(threshold_sign(branch.threshold, branch.keys, secrets, TW_TRY(public_keys(secrets)), digest));
  t.inputs[index].witness = secret ? tx::hash_lock_claim_witness(policy, *secret, sigs)
                                   : tx::hash_lock_refund_witness(policy, sigs);
  return {};
}

// Signs the 32 bytes as they are, without hashing them again, and returns the 64-byte compact
// form, r followed by s.
Result<Sig64, KeyError> sign_digest(const SecretKey& secret, const Hash32& digest) {
  secp256k1_ecdsa_signature sig;
  if (!secp256k1_ecdsa_sign(signing_ctx(), &sig, digest.data(), secret.bytes.data(), nullptr, nullptr))
    return fail(KeyError(KeyError::Kind::InvalidSecretKey));
  Sig64 out{};
  secp256k1_ecdsa_signature_serialize_compact(signing_ctx(), out.data(), &sig);
  return out;
}

// Coins become inputs in the order given, and an error on one input discards the whole
// transaction. Coin and output totals are not compared here, so fee and change must already be
// settled in `outputs`.
WalletResult<Transaction> sign_inputs(store::Wallet& wallet, const PlanList& plans,
                                      std::vector<OwnCoin> coins, std::vector<consensus::TxOutput> outputs,
                                      std::vector<consensus::TxExtension> extensions) {
  std::vector<Hash32> locks;
  locks.reserve(coins.size());
  for (const auto& c : coins) locks.push_back(c.lock());
  // positions[i] is read as the chain and index of coins[i], and the inputs are pushed in that
  // order too, so one index serves all three.
  const auto positions = TW_TRY(wallet.key_positions(locks));

  Transaction t;
  t.version = 2;
  // One plan or claim coin is enough to move the whole transaction to version 3, which
  // sign_policy_input_with insists on. Nine receive coins and one plan coin therefore give version
  // 3; without extensions, the nine alone stay at 2.
  for (const auto& [chain, idx] : positions)
    if (const auto kc = static_cast<KeyChain>(chain); kc == KeyChain::Plan || kc == KeyChain::Claim)
      t.version = 3;
  if (!extensions.empty()) t.version = 3;
  for (const auto& c : coins) {
    // A placeholder without keys or signatures, replaced once the input is signed below.
    Witness::Plain empty;
    empty.threshold = 1;
    t.inputs.push_back(TxInput{c.outpoint(), Witness(std::move(empty))});
  }
  t.outputs = std::move(outputs);
  t.extensions = std::move(extensions);
  t.lock_time = 0;

  // Filled when the first plan coin comes up and then reused, so a payment without one does not
  // call plans().
  std::optional<std::vector<InheritancePlan>> plan_list;
  const auto& keys = wallet.keys();
  // From here on only witnesses may change; altering inputs, outputs or extensions later would
  // leave the signatures bound to a stale txid.
  const consensus::Txid txid = tx::txid(t);
  // Many coins often sit at one address: each key is derived once.
  PlainKeys plain(keys);
  for (std::size_t i = 0; i < coins.size(); ++i) {
    const auto [chain, idx] = positions[i];
    const OwnCoin& coin = coins[i];
    switch (static_cast<KeyChain>(chain)) {
      case KeyChain::Receive:
      case KeyChain::Change:
      case KeyChain::Vote:
      case KeyChain::Heir:
      case KeyChain::Swap: {
        // These five chains differ in the derived key but share one condition, a single key that
        // must match the coin's lock.
        const auto got = TW_TRY(plain.get(chain, idx));
        const std::vector<SecretKey> secret{got.first};
        const Key33& pub = got.second;
        TW_TRY_MAP(sign_key_input_with(t, txid, i, coin, tx::single_key_condition(pub), secret, {pub},
                                       wallet.params()),
                   WalletError::from);
        break;
      }
      case KeyChain::Plan: {
        if (!plan_list) plan_list = TW_TRY(plans());
        const InheritancePlan* plan = nullptr;
        // Matched by plan number, not by place in the list; if two entries shared a number, the
        // later one would be used.
        for (const auto& p : *plan_list)
          if (p.number == idx) plan = &p;
        if (!plan) return fail(WalletError::damaged("unknown inheritance plan"));
        std::vector<SecretKey> secret;
        secret.push_back(
            TW_TRY_MAP(store::wallet::derive_chain_key(keys, KeyChain::Plan, idx), WalletError::from));
        // Plan coins sign branch 0 with the key of the plan chain at the plan's number.
        const auto policy = TW_TRY(plan_policy(keys, *plan));
        TW_TRY_MAP(
            sign_policy_input_with(t, txid, i, coin, policy, 0, secret,
                                   TW_TRY_MAP(public_keys(secret), WalletError::from), wallet.params()),
            WalletError::from);
        break;
      }
      case KeyChain::Claim: {
        const auto& claims = wallet.claims();
        // For this chain idx is a place in wallet.claims(), not a key index: with two claims, 0
        // and 1 are valid and 2 is refused.
        if (idx >= claims.size()) return fail(WalletError::damaged("unknown inheritance"));
        const auto& entry = claims[idx];
        // The signing key comes from the heir chain at the index stored in the claim, and it signs
        // branch 1 of the policy, where a plan coin uses branch 0.
        std::vector<SecretKey> secret{
            TW_TRY_MAP(store::wallet::derive_chain_key(keys, KeyChain::Heir, entry.claim.heir_key_index),
                       WalletError::from)};
        const auto policy = TW_TRY(claim_policy(keys, entry.claim));
        TW_TRY_MAP(
            sign_policy_input_with(t, txid, i, coin, policy, 1, secret,
                                   TW_TRY_MAP(public_keys(secret), WalletError::from), wallet.params()),
            WalletError::from);
        break;
      }
      // The chain number was cast from a stored integer, so a value outside the known chains can
      // reach this point and must not leave an input unsigned.
      default:
        return fail(WalletError::damaged("unknown key chain"));
    }
  }
  return t;
}

}  // namespace tallwick::wallet_core::ledger
