// Random own transactions recorded as the wallet records a broadcast, then
// read back through the transaction details and the history list: what was
// recorded is what the reader gives, whatever the transaction holds.
#include <filesystem>

#include "components/common/codec.h"
#include "components/wallet-core/ledger/open_ledger_testing.h"
#include "fuzz/fuzz_support.h"

using namespace tallwick;
using namespace tallwick::wallet_core;
using namespace tallwick::wallet_core::ledger;
using tallwick::fuzz::check;

namespace {

// Member order matters: the database path needs the folder to exist first, and destruction runs in
// reverse, so the ledger goes before its folder. The two pointers refer into the ledger object
// held here.
struct Shelf {
  fuzz::ScratchDir dir{"tw-fuzz-details"};
  testing::OpenLedger open{dir.path() / "wallet.db"};
  store::Wallet* w = &open.wallet;
  Ledger* ledger = &open.ledger;
};

// Little-endian: bytes 01 02 followed by six zeros give 0x0201, which is 513. Widening before the
// shift keeps shifts up to 56 bits defined.
uint64_t read_u64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= uint64_t{p[i]} << (8 * i);
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One database serves every input, so rows recorded here are cleared at the end of a full run.
  static Shelf shelf;
  if (size < 24) return 0;
  const uint64_t sent = read_u64(data), received = read_u64(data + 8), fee = read_u64(data + 16);
  common::codec::Reader r(ByteView(data + 24, size - 24));
  auto t = consensus::Transaction::decode(r);
  if (!t) return 0;
  const auto txid = consensus::tx::txid(*t);
  Hash32 to{};
  to.fill(0x42);
  if (!shelf.ledger->record_sent_transaction(txid, *t, {sent, received, fee, to, std::nullopt, std::nullopt}))
    return 0;
  auto d = shelf.ledger->transaction_details(txid);
  check(d.has_value() && d->has_value());
  const TxDetails& x = **d;
  // Amounts above the signed 64-bit maximum are expected back clamped, not wrapped: a sent value
  // of 2^63 must read as 2^63 - 1.
  const uint64_t cap = static_cast<uint64_t>(INT64_MAX);
  check(x.txid == txid);
  check(x.sent == std::min(sent, cap));
  check(x.received == std::min(received, cap));
  check(x.fee == std::min(fee, cap));
  check(!x.height.has_value());
  check(x.has_recipient && x.recipient == to);
  check(x.kind == 2);
  auto h = shelf.ledger->history(5);
  check(h.has_value() && h->size() <= 5);
  (void)shelf.w->db().exec("DELETE FROM history; UPDATE coins SET spent_txid = NULL");
  return 0;
}
