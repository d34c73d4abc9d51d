// Decodes arbitrary bytes as one transaction. What decodes must re-encode to
// the same bytes, agree with its computed size, and survive the witness form
// rules, lock-id hashing and hash-lock parsing without fault.
#include <cstdlib>

#include "components/common/codec.h"
#include "components/consensus/model/tx.h"
#include "components/consensus/model/tx_spend.h"
#include "fuzz/fuzz_support.h"

using namespace tallwick;
using namespace tallwick::consensus;
using tallwick::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ByteView in(data, size);
  auto t = common::codec::decode_all(in, Transaction::decode);
  if (!t) return 0;
  Bytes again;
  t->encode(again);
  check(fuzz::same_bytes(again, in));
  check(tx::encoded_size(*t) == size);
  Bytes bare;
  t->encode_without_witnesses(bare);
  check(bare.size() <= size && std::equal(bare.begin(), bare.end(), data));
  (void)tx::txid(*t);
  for (const auto& input : t->inputs) {
    (void)tx::check_witness_keys(input.witness);
    (void)tx::condition_lock_id(input.witness);
    if (const auto* g = input.witness.get<Witness::Program>()) {
      if (auto p = SpendPolicy::parse(g->program)) check(p->encode() == g->program);
      (void)Witness::parse_signatures(g->data);
    }
  }
  return 0;
}
