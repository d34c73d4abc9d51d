// Decodes arbitrary bytes as one finality or vote record, chosen by the first
// byte: attestation, evidence, block vote, stake entry or stake-set snapshot.
// What decodes must re-encode to the same bytes; the structural checks, list
// hashes and the voter draw must then run without fault.
#include <algorithm>
#include <cstdlib>

#include "components/common/codec.h"
#include "components/consensus/model/attestation.h"
#include "components/consensus/stake/attestation_rules.h"
#include "components/consensus/stake/stake.h"
#include "components/consensus/stake/vote.h"
#include "fuzz/fuzz_support.h"

using namespace tallwick;
using namespace tallwick::consensus;
using tallwick::fuzz::check;

namespace {

const Params& params() { return Params::for_network(Network::Regtest); }

// The same attestation is listed twice, so the list check has to refuse it whatever the record
// holds. The exact error text is compared, so rewording it, or letting another rule refuse first,
// aborts here.
void attestation(ByteView in) {
  auto a = common::codec::decode_all(in, Attestation::decode);
  if (!a) return;
  check(fuzz::same_bytes(common::codec::to_bytes(*a), in));
  std::vector<Attestation> list = {*a, *a};
  (void)ffg::attestations_hash(list);
  auto r = ffg::check_evidence_list(list, {}, 0, params());
  check(!r && std::string_view(r.error()) == "an attestation repeats");
}

// Arbitrary evidence may be accepted or refused, so the list check's result is dropped and only
// its running to the end matters.
void evidence(ByteView in) {
  auto e = common::codec::decode_all(in, Evidence::decode);
  if (!e) return;
  check(fuzz::same_bytes(common::codec::to_bytes(*e), in));
  std::vector<Evidence> list = {*e};
  (void)ffg::evidence_hash(list);
  (void)ffg::check_evidence_list({}, list, 0, params());
}

void vote_record(ByteView in) {
  auto v = common::codec::decode_all(in, Vote::decode);
  if (!v) return;
  check(fuzz::same_bytes(common::codec::to_bytes(*v), in));
  // Decoding itself must refuse a vote value above 1, since nothing between the decoder and this
  // line filters it.
  check(v->vote <= 1);
  (void)vote::verify_vote_signature(*v, Key33{}, vote::magic_u32(params()));
}

void stake_entry(ByteView in) {
  auto e = common::codec::decode_all(in, StakeSet::decode_stake);
  if (!e) return;
  Bytes again;
  StakeSet::encode_stake(again, *e);
  check(fuzz::same_bytes(again, in));
}

void snapshot(ByteView in) {
  auto s = common::codec::decode_all(in, StakeSet::decode_snapshot);
  if (!s) return;
  check(fuzz::same_bytes(common::codec::to_bytes(*s), in));
  // The seed is the same for each input, so the draw and the tally vary with the snapshot alone
  // and a kept input replays the same way.
  Hash32 seed{};
  auto drawn = vote::draw_voters(*s, seed, 125);
  // A snapshot of 3 entries may yield at most 3 voters, though 125 are asked for. An entry with a
  // zero amount must not be drawn.
  check(drawn.size() <= std::min<std::size_t>(125, s->entries.size()));
  for (const auto& d : drawn) check(d.amount != 0);
  VoteCounters counters;
  // The tally runs with no votes cast, and it must come before the absence check, which reads the
  // counters it was given.
  vote::tally_votes(counters, *s, seed, {});
  (void)vote::absent_voters(counters, *s, params());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const ByteView in(data + 1, size - 1);
  // The remainder picks the record, so a first byte of 7 reads a vote. Changing the divisor would
  // send inputs already kept to other decoders.
  switch (data[0] % 5) {
    case 0:
      attestation(in);
      break;
    case 1:
      evidence(in);
      break;
    case 2:
      vote_record(in);
      break;
    case 3:
      stake_entry(in);
      break;
    default:
      snapshot(in);
      break;
  }
  return 0;
}
