// The stake-weighted voter draw over growing stake sets, and the vote rules of
// a block carrying five signed votes.
#include <benchmark/benchmark.h>
#include <secp256k1.h>

#include "components/common/hash.h"
#include "components/consensus/stake/vote.h"

using namespace tallwick;
using namespace tallwick::consensus;

namespace {

// Times the voter draw alone and then the check of a block's votes. make_set produces stakes
// without keys; BM_CheckBlockVotes draws five voters from them, derives a key for each from its
// position in the set, and signs a vote for the parent. The check then gets the same seed, parent
// and set, so that the voters it expects are those that signed.
ByteArray<32> secret_of(uint32_t i) {
  ByteArray<32> s{};
  s[28] = static_cast<uint8_t>(i >> 24);
  s[29] = static_cast<uint8_t>(i >> 16);
  s[30] = static_cast<uint8_t>(i >> 8);
  s[31] = static_cast<uint8_t>(i + 1);
  return s;
}

secp256k1_context* signer() {
  static secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  return ctx;
}

Key33 public_of(const ByteArray<32>& secret) {
  secp256k1_pubkey pk;
  Key33 out{};
  if (!secp256k1_ec_pubkey_create(signer(), &pk, secret.data())) return out;
  // len goes in as the buffer size and comes back as the bytes written, 33 for a compressed key.
  size_t len = out.size();
  secp256k1_ec_pubkey_serialize(signer(), out.data(), &len, &pk, SECP256K1_EC_COMPRESSED);
  return out;
}

// Stakes with spread amounts, sorted by outpoint, without keys.
StakeSet make_set(std::size_t n) {
  StakeSet s;
  s.entries.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto& e = s.entries[i];
    // High byte first, so the entries come out sorted without a sort: 1 gives 00 00 00 01 and 256
    // gives 00 00 01 00. Low byte first would put 256 ahead of 1.
    for (int b = 0; b < 4; ++b) e.outpoint.txid[b] = static_cast<uint8_t>(i >> (8 * (3 - b)));
    // Amounts run from 1,000,000,000 to just under 51,000,000,000; entry 1 gets 3,654,435,761.
    e.amount = 1'000'000'000 + (i * 2654435761u) % 50'000'000'000;
  }
  return s;
}

void BM_DrawVoters(benchmark::State& state) {
  const StakeSet set = make_set(static_cast<std::size_t>(state.range(0)));
  const uint64_t n = static_cast<uint64_t>(state.range(1));
  Hash32 seed = common::hash::sha256(as_bytes("seed"));
  for (auto _ : state) {
    auto drawn = vote::draw_voters(set, seed, n);
    benchmark::DoNotOptimize(drawn.data());
    // A new seed for each round gives a new draw; the byte wraps after 256 rounds.
    seed[0]++;
  }
}
BENCHMARK(BM_DrawVoters)
    ->ArgsProduct({{10'000, 100'000, 1'000'000}, {5, 125}})
    ->Unit(benchmark::kMicrosecond);

void BM_CheckBlockVotes(benchmark::State& state) {
  const std::size_t stakes = static_cast<std::size_t>(state.range(0));
  const Params& p = Params::for_network(Network::Mainnet);
  // Keying every stake would take long for large sets: only the drawn ones get keys.
  StakeSet set = make_set(stakes);
  const Hash32 seed = common::hash::sha256(as_bytes("parent seed"));
  BlockId parent{};
  parent.fill(0x42);
  std::vector<Vote> votes;
  for (const auto& d : vote::draw_voters(set, seed, 5)) {
    // The distance from the start of entries is the stake's index, from which its secret is
    // derived, so a stake drawn twice would get the same key again.
    const auto index = static_cast<uint32_t>(vote::find_stake(set, d.outpoint) - set.entries.data());
    set.entries[index].vote_key = public_of(secret_of(index));
    Vote v{d.outpoint, parent, 1, 0, {}};
    Hash32 h = vote::vote_sighash(vote::magic_u32(p), v.voter, v.block_id, v.vote, v.extra);
    secp256k1_ecdsa_signature sig;
    secp256k1_ecdsa_sign(signer(), &sig, h.data(), secret_of(index).data(), nullptr, nullptr);
    secp256k1_ecdsa_signature_serialize_compact(signer(), v.signature.data(), &sig);
    votes.push_back(v);
  }
  for (auto _ : state) {
    auto r = vote::check_block_votes(votes, parent, seed, 1000, 1000, set, true, p);
    if (!r || *r != VoteOutcome::Votes) state.SkipWithError("votes refused");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_CheckBlockVotes)->Arg(10'000)->Arg(1'000'000)->Unit(benchmark::kMicrosecond);

}  // namespace
