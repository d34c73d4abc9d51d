/*
 * Turns the wallet's 64-byte seed into separate keys, one for each purpose and network. Most come
 * from HKDF-SHA-256, where the domain text alone keeps them apart. The finality vote key instead
 * follows an EIP-2333 path that holds the coin number, and its public key is computed from that
 * secret. The derivations keep no state, so the same inputs give the same key again, and changing
 * a domain text changes the key it yields.
 */
#include "components/wallet-core/keys/hd.h"

#include <blst.h>
#include <blst_aux.h>
#include <fmt/format.h>

#include "base/fatal.h"
#include "components/consensus/model/bls.h"
#include "components/wallet-core/keys/crypto.h"

namespace tallwick::wallet_core::hd {

namespace {
std::string with_network(std::string_view base, common::Network n) {
  return fmt::format("{}/{}", base, common::network::name(n));
}
}  // namespace

uint32_t coin_number(common::Network n) {
  // The letters are 0x54, 0x4c, 0x57 and 0x4b, giving 0x544c574b. The other networks share 1, so
  // one seed has the same finality key on testnet and regtest.
  return n == common::Network::Mainnet
             ? (uint32_t{'T'} << 24 | uint32_t{'L'} << 16 | uint32_t{'W'} << 8 | 'K')
             : 1;
}

WalletSeed make_seed(const Secret<64>& seed, common::Network n) {
  return WalletSeed{seed, coin_number(n), n};
}

SecretBytes purpose_key(const Secret<64>& seed, std::string_view domain, std::size_t length) {
  auto k = crypto::hkdf_sha256(seed.view(), {}, as_bytes(domain), length);
  // Expanding at most 64 bytes cannot fail; a failure is a broken library.
  if (!k) TW_FATAL("HKDF could not expand a purpose key");
  return std::move(*k);
}

// Swap 7 on testnet uses "tallwick/swap-secret/v1/testnet/7". Repeating a number repeats the
// secret, so a new secret needs an unused number.
Secret<32> swap_secret(const Secret<64>& seed, common::Network n, uint32_t swap_number) {
  return purpose_key<32>(seed,
                         fmt::format("tallwick/swap-secret/v1/{}/{}", common::network::name(n), swap_number));
}

Secret<32> swap_note_rows_key(const Secret<64>& seed, common::Network n) {
  return purpose_key<32>(seed, with_network("tallwick/swap-note-rows/v1", n));
}

Secret<32> plan_note_key(const Secret<64>& seed, common::Network n) {
  return purpose_key<32>(seed, with_network("tallwick/plan-note/v1", n));
}

ChatKeys chat_keys(const Secret<64>& seed, common::Network n) {
  // One extract serves all three expansions; the results equal separate purpose_key calls with the
  // same texts.
  Secret<32> prk = crypto::hkdf_extract(seed.view());
  auto expand = [&](std::string_view what, std::size_t len) {
    auto k =
        crypto::hkdf_expand(prk, as_bytes(with_network(fmt::format("tallwick/chat-{}/v1", what), n)), len);
    if (!k) TW_FATAL("HKDF could not expand a chat key");
    return std::move(*k);
  };
  ChatKeys out;
  SecretBytes store = expand("store", 32), backup = expand("backup", 64), room = expand("room", 32);
  std::copy(store.data(), store.data() + 32, out.store.data());
  std::copy(backup.data(), backup.data() + 64, out.backup.data());
  std::copy(room.data(), room.data() + 32, out.room.data());
  return out;
}

std::optional<Secret<32>> eip2333_path(ByteView seed, std::initializer_list<uint32_t> path) {
  if (seed.size() < 32) return std::nullopt;
  blst_scalar sk, child;
  blst_derive_master_eip2333(&sk, seed.data(), seed.size());
  for (uint32_t index : path) {
    blst_derive_child_eip2333(&child, &sk, index);
    // The child becomes the parent for the next index; an empty path leaves the master key.
    sk = child;
  }
  Secret<32> out;
  blst_bendian_from_scalar(out.data(), &sk);
  sodium_memzero(&sk, sizeof sk);
  sodium_memzero(&child, sizeof child);
  return out;
}

std::optional<Secret<32>> eip2333_key(ByteView seed, uint32_t coin, uint32_t account) {
  return eip2333_path(seed, {12381u, coin, account, 0u, 0u});
}

Secret<32> finality_vote_secret(const WalletSeed& s, uint32_t account) {
  // The seed is 64 bytes, above the 32-byte minimum, so the result always holds a key.
  return *eip2333_key(s.seed.view(), s.coin, account);
}

BlsKey48 finality_vote_key(const WalletSeed& s) {
  Secret<32> secret = finality_vote_secret(s, 0);
  // EIP-2333 keys are reduced modulo the group order and never zero for a
  // real seed.
  auto sk = consensus::BlsSecretKey::from_bytes(secret.array());
  if (!sk) TW_FATAL("the finality vote key is not a valid BLS secret key");
  return consensus::ffg::bls_public_key(*sk);
}

}  // namespace tallwick::wallet_core::hd
