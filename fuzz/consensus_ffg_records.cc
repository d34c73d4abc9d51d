// Finality state records as a peer or a damaged store hands them over. The
// first byte picks the record. Fixed-form records must re-encode to the bytes
// they came from, at the size their field list counts; a state record, whose
// maps fold repeats and reorder, must encode to a fixed point, keep its root
// through a rebuild from its lists, and agree with the roots computed from
// scratch.
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "components/consensus/stake/ffg_records.h"
#include "fuzz/fuzz_support.h"

using namespace tallwick;
using namespace tallwick::consensus;
namespace codec = tallwick::common::codec;
using tallwick::fuzz::check;

namespace {

void state_record(ByteView in) {
  auto s = codec::decode_all(in, ffg_state::decode_state);
  if (!s) return;
  Bytes once;
  ffg_state::encode_state(once, *s);
  auto back = codec::decode_all(once, ffg_state::decode_state);
  check(back.has_value());
  Bytes twice;
  ffg_state::encode_state(twice, *back);
  check(once == twice);
  check(s->root() == ffg_state::state_root(s->checkpoint_state(), ffg_state::full_component_roots(*s)));

  std::vector<FfgValidator> validators(s->validators.begin(), s->validators.end());
  std::vector<FfgStake> stakes;
  for (const auto& [o, st] : s->stakes) stakes.push_back(st);
  std::vector<FfgUnbonding> unbonding;
  for (const auto& [o, u] : s->unbonding) unbonding.push_back(u);
  std::vector<FfgProven> proven;
  for (const auto& [k, c] : s->proven) proven.push_back({k, c});
  std::vector<BlsKey48> banned(s->banned.begin(), s->banned.end());
  auto rebuilt =
      ffg_state::from_snapshot(s->checkpoint_state(), validators, stakes, unbonding, proven, banned);
  const bool unique_keys = s->validator_index.size() == validators.size();
  // The lists come out of the maps in order, so only repeated validators stop a rebuild.
  check(rebuilt.has_value() == unique_keys);
  if (rebuilt) check(rebuilt->root() == s->root());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const ByteView in(data + 1, size - 1);
  switch (data[0] % 10) {
    case 0:
      fuzz::prefix_round_trip(in, ffg_state::decode_checkpoint_state, ffg_state::encode_checkpoint_state);
      fuzz::listed_round_trip<FfgCheckpointState>(in);
      break;
    case 1:
      fuzz::prefix_round_trip(in, ffg_state::decode_validator,
                              [](Bytes& o, const FfgValidator& v) { v.encode(o); });
      break;
    case 2:
      fuzz::prefix_round_trip(in, ffg_state::decode_stake, [](Bytes& o, const FfgStake& v) { v.encode(o); });
      break;
    case 3:
      fuzz::prefix_round_trip(in, ffg_state::decode_unbonding,
                              [](Bytes& o, const FfgUnbonding& v) { v.encode(o); });
      break;
    case 4:
      fuzz::prefix_round_trip(in, ffg_state::decode_proven,
                              [](Bytes& o, const FfgProven& v) { v.encode(o); });
      break;
    case 5:
      fuzz::prefix_round_trip(in, ffg_state::decode_burn, ffg_state::encode_burn);
      fuzz::listed_round_trip<FfgBurn>(in);
      break;
    case 6:
      fuzz::prefix_round_trip(in, ffg_state::decode_burn_list, [](Bytes& o, const std::vector<FfgBurn>& v) {
        ffg_state::encode_burn_list(o, v);
      });
      break;
    case 7:
      fuzz::prefix_round_trip(in, FfgDiff::decode, ffg_state::encode_undo);
      fuzz::listed_round_trip<FfgDiff>(in);
      break;
    case 8:
      fuzz::prefix_round_trip(in, ffg_state::decode_snapshot_part, ffg_state::encode_snapshot_part);
      break;
    default:
      state_record(in);
  }
  return 0;
}
