// Sample values of every message kind and chain-state record for tests:
// fields filled with distinct bytes so a swapped or dropped field shows.
#pragma once

#include <vector>

#include "components/wire/chain_state.h"
#include "components/wire/message.h"

namespace tallwick::wire::testing {

// Makes an array of N copies of one byte, used for hashes, keys and signatures. The seeded
// builders below give neighbouring fields seed, seed + 1 and so on, so two fields of equal length
// that trade places no longer compare equal. The sums are cast back to uint8_t because the
// addition is done in int; past 255 they wrap to 0.
template <std::size_t N>
ByteArray<N> filled(uint8_t b) {
  ByteArray<N> a;
  a.fill(b);
  return a;
}

inline Hash32 h32(uint8_t b) { return filled<32>(b); }

// Uses the bytes from seed to seed + 3, so seeds at least 4 apart share none: sample_block() takes
// 1 and 9, giving 1 to 4 and 9 to 12. The signature is a fill pattern, not made over the
// transaction, so the sample suits encoding tests and not validation.
inline consensus::Transaction sample_tx(uint8_t seed = 1) {
  consensus::Transaction t;
  t.version = 2;
  consensus::Witness::Plain w;
  w.threshold = 1;
  w.keys = {filled<33>(static_cast<uint8_t>(seed + 1))};
  w.signatures = {consensus::KeySignature{0, filled<64>(static_cast<uint8_t>(seed + 2))}};
  t.inputs.push_back(consensus::TxInput{{h32(seed), 3}, consensus::Witness(w)});
  t.outputs.push_back(
      consensus::TxOutput{50'000, h32(static_cast<uint8_t>(seed + 3)), consensus::OutputKind{}});
  t.lock_time = 77;
  return t;
}

inline consensus::BlockHeader sample_header(uint8_t format, uint8_t seed = 1) {
  consensus::BlockHeader h;
  // The format is the low byte of the version, so format 5 gives 0x00000105. The tests of old
  // peers depend on this, since protocol 29 refuses 5 and accepts 4.
  h.version = 0x00000100u | format;
  h.prev_id = h32(seed);
  h.merkle_root = h32(static_cast<uint8_t>(seed + 1));
  h.filter_root = h32(static_cast<uint8_t>(seed + 2));
  h.stake_root = h32(static_cast<uint8_t>(seed + 3));
  h.time = 1'700'000'000;
  h.bits = 0x1d00ffff;
  h.algo = consensus::Algo::Scrypt;
  h.nonce = 42;
  h.extra = h32(static_cast<uint8_t>(seed + 4));
  return h;
}

inline consensus::Vote sample_vote(uint8_t seed = 1) {
  consensus::Vote v;
  v.voter = {h32(seed), 1};
  v.block_id = h32(static_cast<uint8_t>(seed + 1));
  v.vote = 1;
  v.extra = 9;
  v.signature = filled<64>(static_cast<uint8_t>(seed + 2));
  return v;
}

inline consensus::AttestationData sample_attestation_data(uint8_t seed) {
  // Only the two hashes follow the seed; the numbers are the same in each sample.
  return {10, 2, h32(seed), 3, h32(static_cast<uint8_t>(seed + 1))};
}

inline consensus::Attestation sample_attestation(uint8_t seed = 1) {
  consensus::Attestation a;
  a.committee = 4;
  a.data = sample_attestation_data(seed);
  a.bits = {0x0f, 0x01};
  a.signature = filled<96>(static_cast<uint8_t>(seed + 5));
  return a;
}

inline consensus::Evidence sample_evidence(uint8_t seed = 1) {
  // Both halves name the same key but differ in data and signature, so a decoder that swapped them
  // or read one twice would be caught. For seed 1 the data hashes are filled with 1 and 2 in the
  // first half and with 8 and 9 in the second.
  consensus::Evidence e;
  e.first = {{filled<48>(seed)}, sample_attestation_data(seed), filled<96>(static_cast<uint8_t>(seed + 1))};
  e.second = {{filled<48>(seed)},
              sample_attestation_data(static_cast<uint8_t>(seed + 7)),
              filled<96>(static_cast<uint8_t>(seed + 2))};
  e.proofs = {{filled<48>(seed), filled<96>(static_cast<uint8_t>(seed + 3))}};
  return e;
}

inline consensus::Block sample_block() {
  consensus::Block b;
  b.header = sample_header(5);
  b.transactions = {sample_tx(1), sample_tx(9)};
  b.votes = {sample_vote(3)};
  b.extensions = {{2, Bytes{1, 2, 3}}};
  b.attestations = {sample_attestation(4)};
  b.evidence = {sample_evidence(6)};
  return b;
}

// i feeds the outpoint, the amount and the created height: for i = 1 these are index 1, 1,000,001
// and 101. The other byte arrays each have a fixed fill of their own. The outpoint's hash keeps
// just the low byte of i, but its index holds all of it, so outpoints stay distinct past 255.
inline consensus::StakeEntry sample_stake(uint32_t i) {
  consensus::StakeEntry e;
  e.outpoint = {h32(static_cast<uint8_t>(i)), i};
  e.amount = 1'000'000 + i;
  e.lock_id = h32(0x11);
  e.voting_key = filled<33>(0x12);
  e.reward_lock = h32(0x13);
  e.finality_key = filled<48>(0x14);
  e.deposit_signature = filled<96>(0x15);
  e.created_height = 100 + i;
  e.vote_key = filled<33>(0x16);
  e.commission = 250;
  e.node_reward_lock = h32(0x17);
  return e;
}

inline consensus::ServiceNodeEntry sample_node_entry() {
  consensus::ServiceNodeEntry n;
  n.sequence = 3;
  n.payout_lock = h32(0x21);
  n.commission_bps = 500;
  n.term_word = 7;
  n.name = {'n', 'o', 'd', 'e'};
  n.pending_commission = consensus::PendingCommission{600, 1'000};
  n.active = true;
  n.period_amount = 12;
  return n;
}

inline DelegationState sample_delegation_state() {
  DelegationState d;
  // The pending delegation below has this node's key, 0x31, as its current one, while the
  // tombstone has its own, 0x33. Change the first two together, or the delegation points at a node
  // that isn't listed.
  d.nodes = {{filled<33>(0x31), sample_node_entry()}};
  consensus::PendingDelegation p;
  p.sequence = 2;
  p.current = filled<33>(0x31);
  d.pending = {{{h32(0x32), 5}, p}};
  d.tombstones = {{filled<33>(0x33), 9}};
  return d;
}

inline FfgSets sample_ffg_sets() {
  FfgSets s;
  consensus::FfgValidator v;
  // The validator, the stake and the unbonding entry share the key 0x41; the stake and the
  // unbonding entry are told apart by outpoint and amount. The proven and banned entries use other
  // keys.
  v.key = filled<48>(0x41);
  v.inactivity_score = 5;
  v.flags = consensus::FfgValidator::JAILED;
  s.validators = {v};
  consensus::FfgStake st;
  st.outpoint = {h32(0x42), 1};
  st.key = filled<48>(0x41);
  st.amount = 777;
  st.status = consensus::StakeStatus::Active;
  s.stakes = {st};
  consensus::FfgUnbonding u;
  u.outpoint = {h32(0x43), 2};
  u.key = filled<48>(0x41);
  u.amount = 55;
  s.unbonding = {u};
  s.proven = {consensus::FfgProven{filled<48>(0x44), 3}};
  s.banned = {filled<48>(0x45)};
  return s;
}

inline consensus::ChunkSummary sample_chunks(uint32_t total, uint8_t seed) {
  consensus::ChunkSummary c;
  c.total = total;
  // One hash per 1,024 items, rounded up: 0 items give none, 1 gives one, 1,500 give two and 2,049
  // give three. The fill counts up from seed, so hashes read in the wrong order show.
  for (uint32_t i = 0; i < (total + 1023) / 1024; ++i)
    c.chunk_hashes.push_back(h32(static_cast<uint8_t>(seed + i)));
  return c;
}

inline ChainState sample_chain_state() {
  ChainState c;
  c.stake_root.top = h32(0x51);
  c.stake_root.total = 1'000;
  c.stake_root.count = 2;
  c.stake_root.active = 1;
  c.stake_root.rest = h32(0x52);
  c.stake_root.rest_count = 1'500;
  c.stake_root.minted = 9;
  c.stake_root.registry = h32(0x53);
  c.stake_root.registry_count = 1;
  c.stake_root.ffg = h32(0x54);
  // The chunk counts, 600 and 400, add up to stake_root.total, and the 1,500 of rest equals
  // rest_count above. Decoding doesn't demand the first match, but change such numbers together to
  // keep the sample consistent.
  c.stake_chunks = {{h32(0x55), 600}, {h32(0x56), 400}};
  c.rest = sample_chunks(1'500, 0x60);
  c.registry.nodes = sample_chunks(1, 0x70);
  c.registry.pending = sample_chunks(0, 0x71);
  c.registry.tombstones = sample_chunks(2'049, 0x72);
  c.registry.min_self_stake = 10;
  c.registry.node_count = 1;
  c.ffg_checkpoint.finality_active = 1;
  c.ffg_checkpoint.finality_since = 88;
  c.ffg_checkpoint.finalized = {h32(0x57), 4, 400};
  c.ffg_checkpoint.burned_total = 3;
  c.ffg_lists.validators = sample_chunks(1, 0x80);
  c.ffg_lists.banned = sample_chunks(3, 0x81);
  return c;
}

inline consensus::BlockTail sample_tail() {
  consensus::BlockTail t;
  t.stake_changes.unstaked = {{h32(0x61), 0}};
  t.stake_changes.registry_txids = {h32(0x62)};
  t.extension_root = h32(0x63);
  t.attestations_hash = h32(0x64);
  t.evidence_hash = h32(0x65);
  // Two unequal hashes, so a branch read in reverse would show.
  t.branch = {h32(0x66), h32(0x67)};
  t.leaf_count = 9;
  return t;
}

inline PeerAddr sample_addr(bool v6) {
  PeerAddr a;
  // Keep the IPv4 values as they are: ExactBytesOfSimpleKinds spells out their encoding byte for
  // byte.
  a.addr = v6 ? SocketAddr::v6(filled<16>(0x20), 8333) : SocketAddr::v4({10, 0, 0, 1}, 19333);
  a.extra = v6 ? 5 : 0;
  return a;
}

// One value of every kind (and both forms of Status), in kind order.
inline std::vector<Message> representative_messages() {
  using M = Message;
  consensus::HeaderWithProof hp{sample_header(4), consensus::PowProof::native()};
  // A seed of its own makes the two headers of the HeaderProofs sample differ in more than format.
  // The Headers sample also carries a format-5 header, which protocol 29 can't take, so this list
  // has to be encoded for a newer protocol.
  consensus::HeaderWithProof hp5{sample_header(5, 9), consensus::PowProof::native()};
  TxEntry entry{12, sample_tx(5), 1, {h32(0x71), h32(0x72)}};
  return {
      M::Hello{29, 1234, 0x5457001f'deadbeefull, std::nullopt},
      M::HelloAck{},
      M::Inventory{{h32(1), h32(2)}},
      M::TxInventory{{h32(3)}},
      M::GetData{{h32(4), h32(5), h32(6)}},
      M::Block{sample_block()},
      M::Tx{sample_tx(7)},
      M::Ping{0x0102030405060708ull},
      M::Pong{0x0807060504030201ull},
      M::Vote{sample_vote(8)},
      M::GetHeaderProofs{{h32(7)}},
      M::HeaderProofs{{hp, hp5}},
      M::GetExtensions{500, 20},
      M::Extensions{500, {{h32(8), 1, {9, 9, 9}}, {h32(9), 2, {}}}},
      M::GetTail{h32(10)},
      M::Tail{h32(11), {sample_vote(12)}, sample_tail(), true},
      M::GetIdList{},
      M::IdList{{h32(12), h32(13)}},
      M::IdQuery{{h32(14)}},
      M::GetStatus{},
      M::Status{h32(15), {1, 2, 3, 4, 5}, true, std::nullopt},
      M::Status{h32(15), {1, 2, 3, 4, 5}, false, std::pair<uint64_t, uint64_t>{6, 7}},
      M::GetRelayInfo{},
      M::RelayInfo{M::RelayInfoBody{h32(16), h32(17), 20, 21'504, 3}},
      M::RelayPost{h32(18), {1, 2, 3, 4}, 99},
      M::PostResult{h32(19), h32(20), 9},
      M::RelayFetch{{{h32(21), filled<64>(22)}}, 17},
      M::RelayItems{{{h32(23), 1, 1'700'000'000, {5, 6}}, {h32(24), 2, 1'700'000'001, {}}}, true},
      M::RelayDelete{h32(25), filled<64>(26), {h32(27)}},
      M::GetTxPage{h32(28), 3},
      M::TxPage{h32(29), 3, true, h32(30), {entry, entry}},
      M::GetStakePage{h32(31), 4},
      M::StakePage{h32(32),
                   4,
                   true,
                   {sample_stake(1), sample_stake(2)},
                   {sample_stake(3)},
                   sample_delegation_state(),
                   sample_ffg_sets()},
      M::GetHeaders{7, {h32(33), h32(34)}},
      M::Headers{7, {{sample_header(4), h32(35)}, {sample_header(5, 2), h32(36)}}},
      M::GetProvenHeaders{8, {h32(37)}},
      M::ProvenHeaders{8, {hp5}},
      M::TipNotice{h32(38), 123},
      M::FinalityVote{sample_attestation(40), filled<48>(41)},
      M::GetFinality{h32(42)},
      M::Finality{h32(43), {sample_attestation(44), sample_attestation(45)}, {sample_evidence(46)}},
      M::Evidence{sample_evidence(47)},
      M::GetChainState{h32(48)},
      M::ChainState{h32(49), sample_chain_state()},
      M::GetAddr{},
      M::Addr{{sample_addr(false), sample_addr(true)}},
      M::ListenPort{19333},
      M::StatsToken{filled<16>(50), {'1', '.', '2', '.', '3'}},
      M::CheckReachable{8333},
      M::ReachableReply{true},
  };
}

}  // namespace tallwick::wire::testing
