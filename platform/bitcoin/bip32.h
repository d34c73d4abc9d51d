// BIP-32 hierarchical deterministic keys over secp256k1.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"

namespace tallwick::platform::bitcoin::bip32 {

inline constexpr uint32_t kHardened = 0x80000000u;

// A private or public extended key. The secret and chain code are wiped when
// the key goes.
struct ExtendedKey {
  uint8_t depth = 0;
  ByteArray<4> parent_fingerprint{};
  uint32_t child_number = 0;
  ByteArray<32> chain_code{};
  Key33 public_key{};
  bool has_secret = false;
  ByteArray<32> secret{};

  ExtendedKey() = default;
  ExtendedKey(const ExtendedKey&) = default;
  ExtendedKey& operator=(const ExtendedKey&) = default;
  ~ExtendedKey();

  // The public half alone.
  ExtendedKey neutered() const;
};

// The master key of a 16- to 64-byte seed (HMAC-SHA512 keyed "Bitcoin seed");
// nullopt for another seed length or the rare invalid master.
std::optional<ExtendedKey> master_from_seed(ByteView seed);

// Child `index` (hardened when it has the top bit). A public parent derives
// only normal children; nullopt when the step is invalid or depth is at 255.
std::optional<ExtendedKey> derive_child(const ExtendedKey& parent, uint32_t index);

// "m" then "/n" steps; a hardened step ends in ' or H (h too). Every n is a
// decimal number below 2^31 without a sign or leading zeros.
std::optional<std::vector<uint32_t>> parse_path(std::string_view path);

std::optional<ExtendedKey> derive_path(const ExtendedKey& root, std::span<const uint32_t> path);

// The first four bytes of HASH160 of the public key.
ByteArray<4> fingerprint(const ExtendedKey& key);

// Base58Check form with mainnet versions (xprv for a secret, xpub otherwise).
std::string encode(const ExtendedKey& key);
// Parses an xprv or xpub and checks it as BIP-32 requires; nullopt otherwise.
std::optional<ExtendedKey> decode(std::string_view text);

}  // namespace tallwick::platform::bitcoin::bip32
