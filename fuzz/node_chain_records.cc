// The chain store's records as they come back from disk: the first byte
// picks the decoder. Whatever decodes must read back the same after
// re-encoding (flag bytes read as "any non-zero is set" re-encode as 1), a
// record's field list must count the bytes it writes, and
// a damaged registry column family never crashes a view.
#include <cstdlib>

#include "components/node/store/chain_testing.h"
#include "components/node/store/records.h"
#include "components/node/store/registry.h"
#include "components/node/store/stake_pages.h"
#include "components/node/store/undo_records.h"
#include "fuzz/fuzz_support.h"

using namespace tallwick;
using namespace tallwick::node;
using namespace tallwick::node::chain;
using tallwick::fuzz::check;

namespace {

// decode(encode(v)) == v for whatever decodes.
template <class T, class Decode, class Encode>
void stable(ByteView in, Decode&& decode, Encode&& encode) {
  // A refused input ends the test here, so the checks below speak only of values that the decoder
  // accepted.
  auto v = decode(in);
  if (!v) return;
  Bytes again = encode(*v);
  auto back = decode(again);
  // Testing back first keeps a failed second decode from being dereferenced; that failure trips
  // the check just as a changed value does.
  check(back && *back == *v);
}

// Reads the input as a run of entries, each a length byte, a key, a length byte and a value,
// stores them as the delegation family and walks a registry view over it. Running out of input
// ends the run and keeps the entries completed so far.
void registry_family(ByteView in) {
  testing::MemoryDb db;
  common::codec::Reader r(in);
  std::vector<BatchOp> ops;
  while (!r.empty()) {
    auto klen = common::codec::read_u8(r);
    if (!klen) break;
    // Keys are 0 to 39 bytes long: a length byte of 45 asks for 5. Cutting the length to what
    // remains makes a short tail a shorter key instead of a failed read.
    auto k = common::codec::read_slice(r, std::min<std::size_t>(*klen % 40, r.remaining()));
    auto vlen = common::codec::read_u8(r);
    // A key with no length byte after it is dropped, not stored with an empty value.
    if (!k || !vlen) break;
    auto v = common::codec::read_slice(r, std::min<std::size_t>(*vlen, r.remaining()));
    if (!v) break;
    ops.push_back(BatchOp::put(cf::kDelegation, Bytes(k->begin(), k->end()), Bytes(v->begin(), v->end())));
  }
  // Writing must succeed whatever the entries hold, an empty batch included, so that damage is met
  // by the view and not by the store.
  check(db.write(std::move(ops)).has_value());
  deleg::RegistryOverlay overlay;
  deleg::RegistryView view(db, overlay);
  // Both lists are kept until the two later reads are done, because first_error is asked once, at
  // the end, and an error reported by then requires both to be empty.
  auto nodes = view.node_list();
  auto pending = view.pending_list();
  (void)view.tombstone_list();
  (void)view.registry_counter();
  // A failed scan leaves an empty registry, never a partial one.
  if (view.first_error()) check(nodes.empty() && pending.empty());
}

}  // namespace

// The remainder runs from 0 to 13 and each value has a case, so there is no default; a first byte
// of 17 picks case 3. A new record type needs both a case and a larger modulus.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const ByteView in(data + 1, size - 1);
  switch (data[0] % 14) {
    case 0:
      stable<IndexEntry>(in, IndexEntry::decode, [](const IndexEntry& e) { return e.encoded(); });
      // This gets the raw input, not the decoded entry, and is called even when stable returned
      // early on a refused decode.
      fuzz::listed_round_trip<IndexEntry>(in);
      break;
    case 1:
      stable<consensus::CoinEntry>(in, decode_coin_value,
                                   [](const consensus::CoinEntry& e) { return e.encoded(); });
      break;
    case 2:
      stable<BlockUndo>(in, BlockUndo::decode, [](const BlockUndo& u) { return u.encoded(); });
      fuzz::listed_round_trip<BlockUndo>(in);
      break;
    case 3:
      // The lambdas fit the record to what stable calls: a decoder that takes the whole view and
      // an encoder that returns its bytes, where encode itself writes into a buffer it is given.
      stable<deleg::RegistryDiff>(
          in, [](ByteView b) { return common::codec::decode_all(b, deleg::RegistryDiff::decode); },
          [](const deleg::RegistryDiff& d) {
            Bytes out;
            d.encode(out);
            return out;
          });
      break;
    case 4:
      // The page is rebuilt from its votes, tail and cancels_parent alone, so whatever else
      // equality compares must follow from these three when decoded again.
      stable<VotePage>(in, VotePage::decode,
                       [](const VotePage& p) { return vote_page_value(p.votes, p.tail, p.cancels_parent); });
      fuzz::listed_round_trip<VotePage>(in);
      break;
    case 5:
      stable<TxPage>(in, TxPage::decode, [](const TxPage& p) { return p.encoded(); });
      fuzz::listed_round_trip<TxPage>(in);
      break;
    case 6:
      stable<ServeCounts>(in, ServeCounts::decode, [](const ServeCounts& c) { return c.encoded(); });
      break;
    case 7:
      stable<ConflictRecord>(in, ConflictRecord::decode, [](const ConflictRecord& c) { return c.encoded(); });
      fuzz::listed_round_trip<ConflictRecord>(in);
      break;
    case 8:
      stable<Totals>(in, Totals::decode, [](const Totals& t) { return t.encoded(); });
      break;
    case 9:
      // Both value decoders get the same bytes one after the other, and a refusal by the node
      // decoder does not keep the pending one from running.
      stable<consensus::ServiceNodeEntry>(in, deleg::decode_node_value,
                                          [](const consensus::ServiceNodeEntry& e) {
                                            Bytes out;
                                            e.encode(out);
                                            return out;
                                          });
      stable<consensus::PendingDelegation>(in, deleg::decode_pending_value,
                                           [](const consensus::PendingDelegation& p) {
                                             Bytes out;
                                             p.encode(out);
                                             return out;
                                           });
      break;
    case 10:
      stable<consensus::StakeSet>(in, decode_snapshot_value, snapshot_value);
      fuzz::listed_round_trip<consensus::StakeSet>(in);
      break;
    case 11:
      // Here the input is many keys and values instead of one record, so no round trip applies.
      registry_family(in);
      break;
    case 12:
      stable<StakePage>(in, StakePage::decode, stake_page_value);
      fuzz::listed_round_trip<StakePage>(in);
      break;
    case 13:
      stable<consensus::stake_root::StakeRoot>(in, decode_stake_summary,
                                               [](const consensus::stake_root::StakeRoot& s) {
                                                 Bytes out;
                                                 s.encode(out);
                                                 return out;
                                               });
      break;
  }
  return 0;
}
