// Random own transactions recorded as the wallet records a broadcast, then
// read back through the transaction details and the history list: what was
// recorded is what the reader gives, whatever the transaction holds.
#include <filesystem>

#include "components/common/codec.h"
#include "components/wallet-core/ledger/ledger.h"
#include "fuzz/fuzz_support.h"
#include "platform/bitcoin/bip39.h"

using namespace tallwick;
using namespace tallwick::wallet_core;
using namespace tallwick::wallet_core::ledger;
using tallwick::fuzz::check;

namespace {

struct NoSafety : SpendAdmission {
  store::WalletResult<uint64_t> chain_time() override { return 0; }
  store::WalletResult<bool> paid_before(const Hash32&, uint64_t) override { return false; }
  store::WalletResult<uint64_t> admit_send(const SendRequest&) override { return 1; }
  store::WalletResult<void> release_spend(uint64_t, const std::optional<ScheduledSend>&) override {
    return {};
  }
  store::WalletResult<void> note_paid(uint64_t) override { return {}; }
  store::WalletResult<std::optional<ScheduledSend>> scheduled(uint64_t, uint64_t) override {
    return std::optional<ScheduledSend>();
  }
  store::WalletResult<std::pair<uint64_t, ScheduledSend>> admit_scheduled(uint64_t,
                                                                          const SendRequest&) override {
    return fail(store::WalletError::with_text(store::WalletError::Kind::Safety, "none"));
  }
  store::WalletResult<std::vector<uint32_t>> ended_plans() override { return std::vector<uint32_t>{}; }
};

struct Shelf {
  fuzz::ScratchDir dir{"tw-fuzz-details"};
  std::optional<store::Wallet> w;
  NoSafety safety;
  std::optional<Ledger> ledger;
  Shelf() {
    const auto seed = *platform::bitcoin::bip39::phrase_to_seed(
        "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about");
    w.emplace(std::move(*store::Wallet::open_database_at(dir.path() / "wallet.db", common::Network::Regtest,
                                                         seed, true, true)));
    ledger.emplace(*w, safety);
  }
};

uint64_t read_u64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= uint64_t{p[i]} << (8 * i);
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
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
