// Keys for each purpose, derived from the 64-byte seed: HKDF-SHA-256 with a
// domain text per purpose and network, and the EIP-2333 finality key.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "components/common/network.h"
#include "components/wallet-core/keys/secret.h"

namespace tallwick::wallet_core {

// The open wallet's seed with its coin number and network.
struct WalletSeed {
  Secret<64> seed;
  uint32_t coin = 1;
  common::Network network = common::Network::Mainnet;
};

struct ChatKeys {
  Secret<32> store;
  Secret<64> backup;
  Secret<32> room;
};

namespace hd {

// On mainnet the ticker "TLWK" read as a big-endian number, else 1.
uint32_t coin_number(common::Network n);
WalletSeed make_seed(const Secret<64>& seed, common::Network n);

// HKDF-SHA-256 over the seed with no salt and the domain text as info.
SecretBytes purpose_key(const Secret<64>& seed, std::string_view domain, std::size_t length);
template <std::size_t N>
Secret<N> purpose_key(const Secret<64>& seed, std::string_view domain) {
  SecretBytes k = purpose_key(seed, domain, N);
  Secret<N> out;
  std::copy(k.data(), k.data() + N, out.data());
  return out;
}

Secret<32> swap_secret(const Secret<64>& seed, common::Network n, uint32_t swap_number);
Secret<32> swap_note_rows_key(const Secret<64>& seed, common::Network n);
Secret<32> plan_note_key(const Secret<64>& seed, common::Network n);
ChatKeys chat_keys(const Secret<64>& seed, common::Network n);

// EIP-2333 master key followed by child keys along `path`; nothing only
// for a seed shorter than 32 bytes.
std::optional<Secret<32>> eip2333_path(ByteView seed, std::initializer_list<uint32_t> path);
// EIP-2333 path m/12381/coin/account/0/0; nothing only for a seed shorter
// than 32 bytes.
std::optional<Secret<32>> eip2333_key(ByteView seed, uint32_t coin, uint32_t account);
Secret<32> finality_vote_secret(const WalletSeed& s, uint32_t account);
// The compressed BLS12-381 public key (G1) of account 0.
BlsKey48 finality_vote_key(const WalletSeed& s);

}  // namespace hd
}  // namespace tallwick::wallet_core
