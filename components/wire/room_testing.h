// Keys and filler values shared by the room and swap-board tests.
#pragma once

#include <cstdint>

#include "base/bytes.h"
#include "components/common/hash.h"
#include "components/wire/room_sign.h"

namespace tallwick::wire::testing {

// A 32-byte value with every byte `b`: a seed, a hash or a reference.
inline ByteArray<32> filled(uint8_t b) {
  ByteArray<32> v{};
  v.fill(b);
  return v;
}

inline ByteArray<32> seed_of(uint8_t b) { return filled(b); }

// The regtest team key's secret comes from its published seed.
inline room::SigningKey regtest_team() {
  return room::SigningKey::from_seed(common::hash::sha256(as_bytes("Tallwick regtest team key seed")));
}

}  // namespace tallwick::wire::testing
