// Every secp256k1 key of the wallet comes from the seed along a BIP-32 path
// fixed by its key chain; heir and claim codes carry keys between wallets.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "components/common/network.h"
#include "components/consensus/model/params.h"
#include "components/wallet-core/store/wallet_error.h"

namespace tallwick::wallet_core::store {

using common::Network;
using consensus::Params;

// Also the values of addresses.chain; 5 marks claim locks and is never derived.
// Claim (5) holds the locks of claimed plans in the address table; no key
// is derived on it.
enum class KeyChain : uint32_t { Receive = 0, Change = 1, Vote = 2, Plan = 3, Heir = 4, Claim = 5, Swap = 6 };
inline constexpr uint32_t kClaimChain = static_cast<uint32_t>(KeyChain::Claim);

// 0x544C574B ("TLWK" big-endian) on mainnet, 1 elsewhere.
uint32_t coin_number(Network n);

// 32 bytes wiped when they go.
struct SecretKey {
  ByteArray<32> bytes{};
  SecretKey() = default;
  explicit SecretKey(const ByteArray<32>& b) : bytes(b) {}
  SecretKey(const SecretKey&) = default;
  SecretKey& operator=(const SecretKey&) = default;
  ~SecretKey();
};

// The wallet's key material: the 64-byte seed, wiped when the set goes.
struct KeySet {
  ByteArray<64> seed{};
  uint32_t coin = 1;
  Network network = Network::Regtest;

  KeySet() = default;
  KeySet(const ByteArray<64>& s, Network n) : seed(s), coin(coin_number(n)), network(n) {}
  KeySet(const KeySet&) = default;
  KeySet& operator=(const KeySet&) = default;
  ~KeySet();
};

// The exact path text of (chain, index).
std::string chain_path(uint32_t coin, KeyChain chain, uint32_t index);

namespace wallet {

Result<SecretKey, KeyError> derive_chain_key(const KeySet& keys, KeyChain chain, uint32_t index);
// The public keys of indexes first, first + 1, ... of a normal chain (0, 1,
// 3 or 4): the same keys as derive_chain_key, with the chain's parent key
// derived once.
Result<std::vector<Key33>, KeyError> chain_public_keys(const KeySet& keys, KeyChain chain, uint32_t first,
                                                       uint32_t count);
// The compressed public key of a valid secret.
Result<Key33, KeyError> public_key_of(const SecretKey& secret);
// The lock id of the one-key condition over the key.
Hash32 public_key_lock(const Key33& public_key);
// The same bytes checked as a secp256k1 secret key.
Result<SecretKey, KeyError> swap_secret_key(const ByteArray<32>& bytes);

}  // namespace wallet

// What lets a wallet claim another wallet's plan as heir.
struct Claim {
  Key33 owner_key{};
  uint32_t heir_key_index = 0;
  uint32_t wait_blocks = 0;
  uint32_t made_at_height = 0;
  bool operator==(const Claim&) const = default;
};

struct HeirCode {
  Key33 public_key{};
  uint32_t index = 0;
  bool operator==(const HeirCode&) const = default;
};

namespace inheritance {

WalletResult<std::string> encode_heir_code(const Key33& public_key, uint32_t index, const Params& params);
WalletResult<std::string> encode_claim_code(const Claim& claim, const Params& params);
// The readers of the two codes: malformed text, another network's prefix and
// a later code version each give their code error.
WalletResult<HeirCode> decode_heir_code(std::string_view text, const Params& params);
WalletResult<Claim> decode_claim_code(std::string_view text, const Params& params);

}  // namespace inheritance

}  // namespace tallwick::wallet_core::store
