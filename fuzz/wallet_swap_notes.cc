// A transaction from the input searched for swap recovery notes as the block
// scan searches this wallet's own: a note found names a number inside the
// search, its terms seal back to the same bytes and rebuild the lock of the
// output it names.
#include "components/consensus/model/tx_spend.h"
#include "components/wallet-core/ledger/swap_notes.h"
#include "fuzz/fuzz_support.h"

using namespace tallwick;
using namespace tallwick::wallet_core;
using tallwick::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteArray<64> seed{};
  for (std::size_t i = 0; i < 64; ++i) seed[i] = static_cast<uint8_t>(i);
  static const store::KeySet keys(seed, common::Network::Testnet);
  if (size < 1) return 0;
  const uint32_t first_unused = data[0];
  common::codec::Reader r(ByteView(data + 1, size - 1));
  auto t = consensus::Transaction::decode(r);
  if (!t) return 0;
  for (const auto& o : t->outputs) {
    const auto* d = o.kind.get<consensus::OutputKind::Data>();
    if (!d) continue;
    const auto f = ledger::find_swap_note(keys, *t, d->payload(), first_unused);
    if (!f) continue;
    check(f->counter <= first_unused + ledger::kNoteSearchAhead && f->vout < t->outputs.size());
    check(t->outputs[f->vout].lock == f->lock);
    const auto again = swap_note::seal_note(f->terms, Secret<64>(seed), keys.network, f->counter);
    check(again && fuzz::same_bytes(*again, d->payload()));
    auto lock = ledger::swap_lock_for_index(keys, f->counter, f->terms);
    check(lock && consensus::tx::lock_id_v2(*lock) == f->lock);
  }
  return 0;
}
