#include "components/wallet-core/store/key_chain.h"
#include "components/wallet-core/keys/crypto.h"
#include "components/wallet-core/store/store_internal.h"

#include <secp256k1.h>
#include <sodium.h>

#include "components/consensus/tx_spend.h"
#include "platform/bitcoin/bech32.h"
#include "platform/bitcoin/bip32.h"

namespace tallwick::wallet_core::store {
namespace {

namespace bip32 = platform::bitcoin::bip32;
namespace bech32 = platform::bitcoin::bech32;

KeyError key_error(KeyError::Kind k) { return KeyError(k); }

void put_u32le(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint32_t get_u32le(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

WalletResult<std::string> encode_code(std::string_view kind, ByteView payload, const Params& params) {
  Bytes data{inheritance::kCodeVersion};
  data.insert(data.end(), payload.begin(), payload.end());
  auto five = bech32::convert_bits(data, 8, 5, true);
  std::optional<std::string> text;
  if (five)
    text = bech32::encode(bech32::Encoding::Bech32m, std::string(params.address_prefix) + std::string(kind),
                          *five);
  if (!text) return fail(WalletError::code(WalletError::CodeKind::Malformed));
  return *text;
}

// The payload behind the version byte of a code of `kind` on this network.
WalletResult<Bytes> decode_code(std::string_view text, std::string_view kind, std::size_t payload_len,
                                const Params& params) {
  using CK = WalletError::CodeKind;
  auto d = bech32::decode(text, 1023);
  if (!d || d.value->encoding != bech32::Encoding::Bech32m) return fail(WalletError::code(CK::Malformed));
  const std::string& hrp = d.value->hrp;
  if (hrp != std::string(params.address_prefix) + std::string(kind)) {
    for (auto n : {Network::Mainnet, Network::Testnet, Network::Regtest})
      if (hrp == std::string(Params::for_network(n).address_prefix) + std::string(kind))
        return fail(WalletError::code(CK::OtherNetwork));
    return fail(WalletError::code(CK::Malformed));
  }
  auto bytes = bech32::convert_bits(d.value->data, 5, 8, false);
  if (!bytes || bytes->empty()) return fail(WalletError::code(CK::Malformed));
  if ((*bytes)[0] > inheritance::kCodeVersion) return fail(WalletError::code(CK::NewerVersion));
  if ((*bytes)[0] != inheritance::kCodeVersion || bytes->size() != 1 + payload_len)
    return fail(WalletError::code(CK::Malformed));
  return Bytes(bytes->begin() + 1, bytes->end());
}

}  // namespace

uint32_t coin_number(Network n) { return n == Network::Mainnet ? 0x544C574Bu : 1u; }

SecretKey::~SecretKey() { sodium_memzero(bytes.data(), bytes.size()); }
KeySet::~KeySet() { sodium_memzero(seed.data(), seed.size()); }

std::string chain_path(uint32_t coin, KeyChain chain, uint32_t index) {
  const std::string base = "m/44'/" + std::to_string(coin) + "'/";
  const auto i = std::to_string(index);
  switch (chain) {
    case KeyChain::Vote:
      return base + "1'/" + i + "'";
    case KeyChain::Swap:
      return base + "0'/6'/" + i + "'";
    default:
      return base + "0'/" + std::to_string(static_cast<uint32_t>(chain)) + "/" + i;
  }
}

namespace wallet {

Result<SecretKey, KeyError> derive_chain_key(const KeySet& keys, KeyChain chain, uint32_t index) {
  const auto c = static_cast<uint32_t>(chain);
  if (c > 6 || c == kClaimChain) return fail(key_error(KeyError::Kind::DerivationFailed));
  auto path = bip32::parse_path(chain_path(keys.coin, chain, index));
  if (!path) return fail(key_error(KeyError::Kind::DerivationFailed));
  auto master = bip32::master_from_seed(keys.seed);
  if (!master) return fail(key_error(KeyError::Kind::DerivationFailed));
  auto child = bip32::derive_path(*master, *path);
  if (!child) return fail(key_error(KeyError::Kind::DerivationFailed));
  if (!secp256k1_ec_seckey_verify(internal::secp(), child->secret.data()))
    return fail(key_error(KeyError::Kind::InvalidSecretKey));
  return SecretKey(child->secret);
}

Result<std::vector<Key33>, KeyError> chain_public_keys(const KeySet& keys, KeyChain chain, uint32_t first,
                                                       uint32_t count) {
  const auto c = static_cast<uint32_t>(chain);
  if (chain == KeyChain::Vote || chain == KeyChain::Swap || c > 6 || c == kClaimChain)
    return fail(key_error(KeyError::Kind::DerivationFailed));
  auto master = bip32::master_from_seed(keys.seed);
  auto path = bip32::parse_path("m/44'/" + std::to_string(keys.coin) + "'/0'/" + std::to_string(c));
  if (!master || !path) return fail(key_error(KeyError::Kind::DerivationFailed));
  auto parent = bip32::derive_path(*master, *path);
  if (!parent) return fail(key_error(KeyError::Kind::DerivationFailed));
  std::vector<Key33> out;
  out.reserve(count);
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
  size_t len = out.size();
  secp256k1_ec_pubkey_serialize(internal::secp(), out.data(), &len, &pk, SECP256K1_EC_COMPRESSED);
  return out;
}

Hash32 public_key_lock(const Key33& public_key) {
  return consensus::tx::lock_id_v0(consensus::tx::single_key_condition(public_key));
}

Result<SecretKey, KeyError> swap_secret_key(const ByteArray<32>& bytes) {
  SecretKey copy(bytes);
  if (!secp256k1_ec_seckey_verify(internal::secp(), copy.bytes.data()))
    return fail(key_error(KeyError::Kind::InvalidSecretKey));
  return copy;
}

}  // namespace wallet

namespace inheritance {

WalletResult<std::string> encode_heir_code(const Key33& public_key, uint32_t index, const Params& params) {
  Bytes payload(public_key.begin(), public_key.end());
  put_u32le(payload, index);
  return encode_code("heir", payload, params);
}

WalletResult<std::string> encode_claim_code(const Claim& claim, const Params& params) {
  Bytes payload(claim.owner_key.begin(), claim.owner_key.end());
  put_u32le(payload, claim.heir_key_index);
  put_u32le(payload, claim.wait_blocks);
  put_u32le(payload, claim.made_at_height);
  return encode_code("claim", payload, params);
}

WalletResult<HeirCode> decode_heir_code(std::string_view text, const Params& params) {
  const Bytes p = TW_TRY(decode_code(text, "heir", 37, params));
  HeirCode h;
  std::copy(p.begin(), p.begin() + 33, h.public_key.begin());
  h.index = get_u32le(p.data() + 33);
  return h;
}

WalletResult<Claim> decode_claim_code(std::string_view text, const Params& params) {
  const Bytes p = TW_TRY(decode_code(text, "claim", 45, params));
  Claim c;
  std::copy(p.begin(), p.begin() + 33, c.owner_key.begin());
  c.heir_key_index = get_u32le(p.data() + 33);
  c.wait_blocks = get_u32le(p.data() + 37);
  c.made_at_height = get_u32le(p.data() + 41);
  return c;
}

}  // namespace inheritance

}  // namespace tallwick::wallet_core::store
