// A wallet over a temporary wallet.db, with helpers that put coins into it
// as the block scan would, and the coin view the chain would hold for them.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "components/consensus/model/params.h"
#include "components/consensus/rules/validate_tx.h"
#include "components/wallet-core/ledger/selection.h"
#include "components/wallet-core/store/store_testing.h"
#include "components/wallet-core/store/wallet.h"
#include "platform/bitcoin/bip39.h"

namespace tallwick::wallet_core::ledger::testing {

namespace fs = std::filesystem;

// Both are public BIP39 test phrases with valid checksums. They give different seeds, for a test
// that wants a wallet with another set of keys.
inline const char* kPhrase =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";
inline const char* kOtherPhrase =
    "legal winner thank year wave sausage worth useful legal winner thank yellow";

// The result is dereferenced unchecked, so the phrase must be a valid mnemonic.
inline ByteArray<64> seed_of(const char* phrase) { return *platform::bitcoin::bip39::phrase_to_seed(phrase); }

// Declare it before the wallet that lives inside it. Members and locals are destroyed in reverse
// order, so the database is closed before its directory is removed.
struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/tw-ledger-XXXXXX";
    // mkdtemp writes the chosen name over the six X characters, which is why the template is a
    // local array and not a pointer to a literal.
    path = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

inline store::Wallet open_wallet(const fs::path& db, const char* phrase = kPhrase,
                                 common::Network net = common::Network::Regtest) {
  auto w = store::Wallet::open_database_at(db, net, seed_of(phrase), true, true);
  EXPECT_TRUE(w) << (w ? "" : w.error().text());
  // The wallet sits inside the result as an lvalue, so it has to be moved out explicitly.
  return std::move(*w);
}

// Puts the low 24 bits of n into the first three bytes, low byte first: 258 gives 02 01 00.
// Numbers that differ only above those bits give the same id. The fixed last byte keeps the id
// from being all zero when n is 0.
inline Hash32 txid_of(uint32_t n) {
  Hash32 h{};
  h[0] = static_cast<uint8_t>(n);
  h[1] = static_cast<uint8_t>(n >> 8);
  h[2] = static_cast<uint8_t>(n >> 16);
  h[31] = 0xC0;
  return h;
}

// Writes the coins row the scan would write, and the chain's view of it.
inline OwnCoin put_coin(store::Wallet& w, consensus::CoinView& view, uint64_t amount, const Hash32& lock,
                        uint32_t n, uint64_t height = 1, consensus::OutputKind kind = {},
                        bool coinbase = false, uint32_t vout = 0) {
  OwnCoin c;
  c.output.amount = amount;
  c.output.lock = lock;
  c.output.kind = kind;
  c.txid = txid_of(n);
  c.vout = vout;
  c.height = height;
  c.coinbase = coinbase;
  Bytes out;
  // The row holds the output twice, as columns and encoded. Both come from c.output, so they agree
  // with each other and with the view.
  consensus::tx::encode_output(out, c.output);
  auto r = store::testing::insert_coin(w.db(), c.txid, vout, amount, lock, height, coinbase,
                                       c.output.kind.tag(), out);
  EXPECT_TRUE(r) << (r ? "" : r.error().text());
  // Keyed by outpoint: using the same n and vout again replaces the earlier coin in the view.
  view[c.outpoint()] = consensus::Coin{c.output, height, coinbase};
  return c;
}

// Writes a block row with no block behind it. The low three bytes of the height serve as both
// hashes, so heights below 2^24 get distinct rows.
inline void put_tip(store::Wallet& w, uint64_t height) {
  Hash32 h{};
  h[0] = static_cast<uint8_t>(height);
  h[1] = static_cast<uint8_t>(height >> 8);
  h[2] = static_cast<uint8_t>(height >> 16);
  auto r = store::testing::put_block_row(w.db(), height, h, h);
  EXPECT_TRUE(r);
}

// Takes the lock from the wallet's stored addresses; skip must be below the number of rows for
// that chain.
inline Hash32 address_lock(store::Wallet& w, uint32_t chain, uint32_t skip = 0) {
  auto rows = store::testing::address_locks(w.db(), chain);
  EXPECT_TRUE(rows && rows->size() > skip);
  Hash32 l{};
  std::copy_n((*rows)[skip].begin(), 32, l.begin());
  return l;
}

}  // namespace tallwick::wallet_core::ledger::testing

#include "components/wallet-core/ledger/admission.h"

namespace tallwick::wallet_core::ledger::testing {

// The safety side as a test sees it: admits everything unless told to
// refuse, and remembers what it was asked.
struct FakeSafety : SpendAdmission {
  uint64_t time = 1'700'000'000;
  // Both admit methods draw from this counter, so hold ids rise by one across them.
  uint64_t next_hold = 1;
  // Affects the two admit methods; unreadable affects ended_plans alone.
  bool refuse = false;
  bool unreadable = false;
  std::vector<SendRequest> admitted;
  std::vector<uint64_t> released;
  std::vector<std::pair<Hash32, uint64_t>> paid;
  std::vector<uint32_t> ended;

  store::WalletResult<uint64_t> chain_time() override { return time; }
  // A payment counts once it is a full day old: one made at 1,000 counts from until = 87,400 on.
  // The test fills paid itself, as note_paid does not add to it.
  store::WalletResult<bool> paid_before(const Hash32& lock, uint64_t until) override {
    for (const auto& [l, t] : paid)
      if (l == lock && t + 86'400 <= until) return true;
    return false;
  }
  store::WalletResult<uint64_t> admit_send(const SendRequest& r) override {
    // Refusing comes before recording, so admitted holds just what was let through.
    if (refuse) return fail(store::WalletError::with_text(store::WalletError::Kind::Safety, "refused"));
    admitted.push_back(r);
    return next_hold++;
  }
  std::vector<ScheduledSend> schedule;
  std::vector<ScheduledSend> put_back;
  // The second argument is ignored. An unknown id gives an empty optional here, while
  // admit_scheduled fails on it.
  store::WalletResult<std::optional<ScheduledSend>> scheduled(uint64_t id, uint64_t) override {
    for (const auto& s : schedule)
      if (s.id == id) return std::optional<ScheduledSend>(s);
    return std::optional<ScheduledSend>();
  }
  store::WalletResult<std::pair<uint64_t, ScheduledSend>> admit_scheduled(uint64_t id,
                                                                          const SendRequest& r) override {
    if (refuse) return fail(store::WalletError::with_text(store::WalletError::Kind::Safety, "refused"));
    for (auto it = schedule.begin(); it != schedule.end(); ++it)
      if (it->id == id) {
        // Copied before the erase, which invalidates the iterator. The caller gets the copy and
        // can hand it back through release_spend.
        const ScheduledSend taken = *it;
        schedule.erase(it);
        admitted.push_back(r);
        return std::pair<uint64_t, ScheduledSend>(next_hold++, taken);
      }
    return fail(store::WalletError::with_text(store::WalletError::Kind::Safety,
                                              "that scheduled payment was not found"));
  }
  // A saved payment returns to schedule, so the same id can be admitted again; put_back keeps a
  // separate log of such returns.
  store::WalletResult<void> release_spend(uint64_t hold, const std::optional<ScheduledSend>& saved) override {
    released.push_back(hold);
    if (saved) {
      put_back.push_back(*saved);
      schedule.push_back(*saved);
    }
    return {};
  }
  std::vector<uint64_t> noted;
  store::WalletResult<void> note_paid(uint64_t hold) override {
    noted.push_back(hold);
    return {};
  }
  store::WalletResult<std::vector<uint32_t>> ended_plans() override {
    if (unreadable)
      return fail(store::WalletError::with_text(store::WalletError::Kind::SealedFile, "unreadable"));
    return ended;
  }
};

}  // namespace tallwick::wallet_core::ledger::testing
