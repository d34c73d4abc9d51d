// A ledger over a wallet.db of the standard test phrase on regtest, whose
// safety side admits every payment and schedules none: the wallet of the
// benchmarks and fuzz targets that look at the ledger's own work.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "components/wallet-core/ledger/ledger.h"
#include "platform/bitcoin/bip39.h"

namespace tallwick::wallet_core::ledger::testing {

struct AdmitAll : SpendAdmission {
  uint64_t hold = 0;
  store::WalletResult<uint64_t> chain_time() override { return 1'700'000'000; }
  store::WalletResult<bool> paid_before(const Hash32&, uint64_t) override { return false; }
  store::WalletResult<uint64_t> admit_send(const SendRequest&) override { return ++hold; }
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

// The wallet.db at `db` (made when absent); a wallet that does not open ends the program.
struct OpenLedger {
  explicit OpenLedger(const std::filesystem::path& db) : wallet(open(db)) {}
  OpenLedger(const OpenLedger&) = delete;
  OpenLedger& operator=(const OpenLedger&) = delete;

  store::Wallet wallet;
  AdmitAll safety;
  Ledger ledger{wallet, safety};

 private:
  static store::Wallet open(const std::filesystem::path& db) {
    const auto seed = *platform::bitcoin::bip39::phrase_to_seed(
        "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about");
    auto w = store::Wallet::open_database_at(db, common::Network::Regtest, seed, true, true);
    if (!w) std::abort();
    return std::move(*w);
  }
};

}  // namespace tallwick::wallet_core::ledger::testing
