// Test helpers for the finality rules: deterministic BLS keys, hand-built
// states, signed votes and evidence.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "base/bytes.h"
#include "components/consensus/model/attestation.h"
#include "components/consensus/model/bls.h"
#include "components/consensus/model/params.h"
#include "components/consensus/stake/ffg_signing.h"
#include "components/consensus/stake/ffg_state.h"

namespace tallwick::consensus::ffg_testing {

// Builds repeatable inputs for finality tests, from key pairs up to two-vote evidence. A small
// seed becomes a secret and its public key; those keys sign a vote's hash, the signatures are
// aggregated, and two such votes make one piece of evidence. State is built separately, by
// appending validators and storing stakes directly in an FfgState that the caller owns.
inline const Params& regtest() { return Params::for_network(Network::Regtest); }

// A BLS key pair from a small seed.
struct TestBlsKey {
  ByteArray<32> secret{};
  BlsKey48 pub{};

  BlsSecretKey sk() const {
    auto k = BlsSecretKey::from_bytes(secret);
    if (!k) std::abort();
    return std::move(*k);
  }
};

inline TestBlsKey bls_key(uint32_t seed) {
  TestBlsKey k;
  k.secret[0] = 0x2a;  // below the group order
  // Puts the seed big-endian in the last four bytes: seed 0x0102 sets secret[30] to 1 and
  // secret[31] to 2. Seed 0 still gives a nonzero secret because of the leading byte.
  for (int i = 0; i < 4; ++i) k.secret[31 - i] = static_cast<uint8_t>(seed >> (8 * i));
  k.pub = ffg::bls_public_key(k.sk());
  return k;
}

inline Hash32 fill32(uint8_t b) {
  Hash32 h;
  h.fill(b);
  return h;
}

inline BlsKey48 fill48(uint8_t b) {
  BlsKey48 k;
  k.fill(b);
  return k;
}

inline OutPoint outpoint(uint8_t txid_byte, uint32_t index = 0) { return OutPoint{fill32(txid_byte), index}; }

inline uint64_t add_validator(FfgState& s, const BlsKey48& k, uint8_t flags = 0) {
  // Read before the push, so it is the index the new entry will occupy and the one validator_index
  // must hold.
  const uint64_t pos = s.validators.size();
  s.validators.push_back(FfgValidator{k, 0, flags, 0, 0});
  s.validator_index.set(k, pos);
  return pos;
}

inline FfgStake make_stake(const OutPoint& o, const BlsKey48& k, uint64_t amount,
                           StakeStatus status = StakeStatus::Active, uint64_t activation = 0) {
  FfgStake s;
  s.outpoint = o;
  s.key = k;
  s.amount = amount;
  s.status = status;
  s.activation_epoch = activation;
  return s;
}

// Files the stake under its own outpoint; the validator list is untouched, so add_validator is a
// separate call.
inline void put_stake(FfgState& s, const FfgStake& st) { s.stakes.set(st.outpoint, st); }

inline Hash32 vote_message(const AttestationData& d) {
  return ffg_signing_hash(regtest(), "vote", d.to_bytes());
}

// The aggregate of each key's signature over the vote.
inline BlsSig96 sign_vote(const std::vector<TestBlsKey>& keys, const AttestationData& d) {
  // Every key signs this one hash, which is tied to the regtest params and the "vote" tag.
  const Hash32 msg = vote_message(d);
  std::vector<BlsSig96> sigs;
  for (const TestBlsKey& k : keys) sigs.push_back(ffg::bls_sign(k.sk(), msg));
  auto agg = ffg::bls_aggregate(sigs);
  if (!agg) std::abort();
  return *agg;
}

inline EvidenceVote signed_vote(std::vector<TestBlsKey> keys, const AttestationData& d) {
  // Sorts the by-value copy, so v.keys ascends by public key whatever order the caller passed.
  std::sort(keys.begin(), keys.end(), [](const TestBlsKey& a, const TestBlsKey& b) { return a.pub < b.pub; });
  EvidenceVote v;
  for (const TestBlsKey& k : keys) v.keys.push_back(k.pub);
  v.data = d;
  v.signature = sign_vote(keys, d);
  return v;
}

inline InlineProof proof_of(const TestBlsKey& k) { return InlineProof{k.pub, ffg::bls_pop_prove(k.sk())}; }

// A double vote: the same target epoch, two target blocks.
inline Evidence double_vote(const std::vector<TestBlsKey>& first, const std::vector<TestBlsKey>& second,
                            uint64_t target_epoch = 12, uint64_t second_target_epoch = 12) {
  // With the defaults both votes start with 12 * 5 + 2 = 62 and differ only in the final hash.
  // Passing another second_target_epoch gives votes with different targets instead.
  AttestationData a{target_epoch * 5 + 2, 1, fill32(0x01), target_epoch, fill32(0xa1)};
  AttestationData b{second_target_epoch * 5 + 2, 1, fill32(0x01), second_target_epoch, fill32(0xb2)};
  return Evidence{signed_vote(first, a), signed_vote(second, b), {}};
}

}  // namespace tallwick::consensus::ffg_testing
