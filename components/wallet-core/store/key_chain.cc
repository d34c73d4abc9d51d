/*
 * Derives the wallet's secp256k1 keys from its seed and carries public keys between wallets as
 * heir and claim codes. A chain and an index become a path text, the path is walked from the
 * seed's master key, and the resulting secret is checked before it is handed out. The batch reader
 * writes its parent path itself instead of calling chain_path, so the two have to change together
 * or the pool and single derivation would disagree. Code texts are built and parsed in the
 * inheritance module; here their fields are only mapped and their errors translated.
 */
#include "components/wallet-core/store/key_chain.h"
#include "components/wallet-core/keys/crypto.h"
#include "components/wallet-core/store/store_internal.h"

#include <secp256k1.h>
#include <sodium.h>

#include "components/consensus/model/tx_spend.h"
#include "components/wallet-core/texts/inheritance.h"
#include "platform/bitcoin/bip32.h"

namespace tallwick::wallet_core::store {
namespace {

namespace bip32 = platform::bitcoin::bip32;
namespace texts_inheritance = wallet_core::inheritance;
using HeirCodeText = wallet_core::HeirCode;
using ClaimCodeText = wallet_core::ClaimCode;

KeyError key_error(KeyError::Kind k) { return KeyError(k); }

// The code texts themselves are the inheritance module's; the wallet only
// carries their errors as its own.
WalletError code_error(const texts_inheritance::CodeError& e) {
  using K = texts_inheritance::CodeError::Kind;
  using CK = WalletError::CodeKind;
  // Damaged leaves the switch and shares the Malformed return below it.
  switch (e.kind) {
    case K::OtherNetwork:
      return WalletError::code(CK::OtherNetwork);
    case K::NewerVersion:
      return WalletError::code(CK::NewerVersion);
    case K::Damaged:
      break;
  }
  return WalletError::code(CK::Malformed);
}

}  // namespace

uint32_t coin_number(Network n) { return n == Network::Mainnet ? 0x544C574Bu : 1u; }

// sodium_memzero is used because a compiler may drop a plain memset on memory about to die. Copies
// are allowed, and each one wipes its own bytes.
SecretKey::~SecretKey() { sodium_memzero(bytes.data(), bytes.size()); }
KeySet::~KeySet() { sodium_memzero(seed.data(), seed.size()); }

// Vote and Swap end in a hardened index, so their public keys can't be worked out from a parent
// public key. The other chains leave chain and index unhardened under one account: coin 1, Plan, 5
// gives m/44'/1'/0'/3/5.
std::string chain_path(uint32_t coin, KeyChain chain, uint32_t index) {
  const std::string base = "m/44'/" + std::to_string(coin) + "'/";
  const auto i = std::to_string(index);
  switch (chain) {
    case KeyChain::Vote:
      return base + "1'/" + i + "'";
    case KeyChain::Swap:
      return base + "0'/6'/" + i + "'";
    // The enum's number is itself the path step, so renumbering KeyChain would move existing keys
    // to other paths.
    default:
      return base + "0'/" + std::to_string(static_cast<uint32_t>(chain)) + "/" + i;
  }
}

namespace wallet {

Result<SecretKey, KeyError> derive_chain_key(const KeySet& keys, KeyChain chain, uint32_t index) {
  const auto c = static_cast<uint32_t>(chain);
  // An enum can hold a number cast into it, and chain_path would write a path for 5 or 9 without
  // complaint, so both are refused here.
  if (c > 6 || c == kClaimChain) return fail(key_error(KeyError::Kind::DerivationFailed));
  auto path = bip32::parse_path(chain_path(keys.coin, chain, index));
  if (!path) return fail(key_error(KeyError::Kind::DerivationFailed));
  auto master = bip32::master_from_seed(keys.seed);
  if (!master) return fail(key_error(KeyError::Kind::DerivationFailed));
  auto child = bip32::derive_path(*master, *path);
  if (!child) return fail(key_error(KeyError::Kind::DerivationFailed));
  // The secret must lie between 1 and the curve order minus 1 before it leaves as a key.
  if (!secp256k1_ec_seckey_verify(internal::secp(), child->secret.data()))
    return fail(key_error(KeyError::Kind::InvalidSecretKey));
  return SecretKey(child->secret);
}

Result<std::vector<Key33>, KeyError> chain_public_keys(const KeySet& keys, KeyChain chain, uint32_t first,
                                                       uint32_t count) {
  const auto c = static_cast<uint32_t>(chain);
  // Vote and Swap are turned away because the parent path built below is not theirs and would
  // yield wrong keys.
  if (chain == KeyChain::Vote || chain == KeyChain::Swap || c > 6 || c == kClaimChain)
    return fail(key_error(KeyError::Kind::DerivationFailed));
  auto master = bip32::master_from_seed(keys.seed);
  auto path = bip32::parse_path("m/44'/" + std::to_string(keys.coin) + "'/0'/" + std::to_string(c));
  if (!master || !path) return fail(key_error(KeyError::Kind::DerivationFailed));
  auto parent = bip32::derive_path(*master, *path);
  if (!parent) return fail(key_error(KeyError::Kind::DerivationFailed));
  std::vector<Key33> out;
  out.reserve(count);
  // The 64-bit counter keeps first + count from wrapping. With first 0x7fffffff and count 2, the
  // first key is derived, the next index is refused and the whole call fails, so no short list is
  // returned.
  for (uint64_t i = first; i < uint64_t{first} + count; ++i) {
    if (i >= bip32::kHardened) return fail(key_error(KeyError::Kind::DerivationFailed));
    auto child = bip32::derive_child(*parent, static_cast<uint32_t>(i));
    if (!child) return fail(key_error(KeyError::Kind::DerivationFailed));
    out.push_back(child->public_key);
  }
  return out;
}

Result<Key33, KeyError> public_key_of(const SecretKey& secret) {
  secp256k1_pubkey pk;
  if (!secp256k1_ec_pubkey_create(internal::secp(), &pk, secret.bytes.data()))
    return fail(key_error(KeyError::Kind::InvalidSecretKey));
  Key33 out;
  // The length goes in as the room available and comes back as the bytes written, 33 for the
  // compressed form.
  size_t len = out.size();
  secp256k1_ec_pubkey_serialize(internal::secp(), out.data(), &len, &pk, SECP256K1_EC_COMPRESSED);
  return out;
}

Hash32 public_key_lock(const Key33& public_key) {
  return consensus::tx::lock_id_v0(consensus::tx::single_key_condition(public_key));
}

Result<SecretKey, KeyError> swap_secret_key(const ByteArray<32>& bytes) {
  // The copy is made before the check so that it is wiped on the failing path too.
  SecretKey copy(bytes);
  if (!secp256k1_ec_seckey_verify(internal::secp(), copy.bytes.data()))
    return fail(key_error(KeyError::Kind::InvalidSecretKey));
  return copy;
}

}  // namespace wallet

namespace inheritance {

WalletResult<std::string> encode_heir_code(const Key33& public_key, uint32_t index, const Params& params) {
  return texts_inheritance::heir_code_text(HeirCodeText{public_key, index}, params);
}

WalletResult<std::string> encode_claim_code(const Claim& claim, const Params& params) {
  // The fields are matched by position, and three of them are plain 32-bit numbers, so a changed
  // order would compile and swap them silently.
  return texts_inheritance::claim_code_text(
      ClaimCodeText{claim.owner_key, claim.heir_key_index, claim.wait_blocks, claim.made_at_height}, params);
}

WalletResult<HeirCode> decode_heir_code(std::string_view text, const Params& params) {
  auto h = texts_inheritance::parse_heir_code(params, text);
  if (!h) return fail(code_error(h.error()));
  return HeirCode{h->heir_key, h->heir_index};
}

WalletResult<Claim> decode_claim_code(std::string_view text, const Params& params) {
  auto c = texts_inheritance::parse_claim_code(params, text);
  if (!c) return fail(code_error(c.error()));
  return Claim{c->owner_key, c->heir_index, c->wait, c->start_height};
}

}  // namespace inheritance

}  // namespace tallwick::wallet_core::store
