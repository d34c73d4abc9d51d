/*
 * Runs the ledger with WalletAdmission over a saved safety state, following one hold from prepare
 * to cancel and reloading the state after the steps to see what was stored.
 */
#include "components/wallet-core/ledger/wallet_admission.h"

#include <gtest/gtest.h>

#include "components/common/address.h"
#include "components/consensus/rules/validate_tx.h"
#include "components/wallet-core/ledger/ledger.h"
#include "components/wallet-core/ledger/ledger_testing.h"
#include "components/wallet-core/safety/wallet_safety.h"
#include "components/wallet-core/session/safety_file_testing.h"

namespace tallwick::wallet_core::ledger {
namespace {

namespace lt = ledger::testing;

TEST(WalletAdmission, APaymentHoldsItsSpendInTheSealedStateUntilCancelled) {
  const auto dir = safety::testing::fresh_dir("ledger-admission");
  auto o = safety::testing::make_wallet(dir / "w", lt::kPhrase, nullptr);
  WalletAdmission admission(o.wallet, o.session);
  Ledger ledger(o.wallet, admission);
  consensus::CoinView view;
  lt::put_tip(o.wallet, 300);
  lt::put_coin(o.wallet, view, 100'000'000, lt::address_lock(o.wallet, 0), 1, 10);

  // A fresh state is paused until a day after the first sync.
  auto st = safety::testing::load(o);
  // Lifts the pause and sets a current chain time; otherwise the new wallet would refuse the
  // payment.
  st.paused_until.reset();
  st.pause_from_sync = false;
  st.chain_time = safety::unix_now();
  ASSERT_TRUE(safety::save_safety(o.wallet, o.session, st));

  Hash32 to{};
  to.fill(0x42);
  const std::string address = *common::address::encode(o.wallet.params().address_prefix, to);
  auto p = ledger.prepare_send(address, 1'000'000, {});
  ASSERT_TRUE(p) << p.error().text();
  st = safety::testing::load(o);
  ASSERT_EQ(st.spends.size(), 1u);
  EXPECT_EQ(st.spends[0].id, p->hold);
  // The hold covers the fee as well as the 1,000,000 sent.
  EXPECT_EQ(st.spends[0].amount, 1'000'000 + p->fee);
  // Checked at 301, the block after the tip.
  EXPECT_TRUE(consensus::validate::check_tx_inputs(p->transaction, view, 301, o.wallet.params()));

  // Recording the payment adds to the paid list but leaves the spend in place; cancelling is what
  // removes it.
  ASSERT_TRUE(admission.note_paid(p->hold));
  EXPECT_EQ(safety::testing::load(o).paid.size(), 1u);
  ASSERT_TRUE(ledger.cancel_prepared_send(*p));
  EXPECT_TRUE(safety::testing::load(o).spends.empty());
  EXPECT_TRUE(ledger.inheritance_plans()->empty());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tallwick::wallet_core::ledger
