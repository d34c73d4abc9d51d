// Sealing the other coins' history at an unlock of a wallet whose history
// is not yet recorded as encrypted at rest: a damaged plain database is
// moved aside and told, a file that cannot be sealed is logged and tried
// again at the next unlock, and the wallet opens in every case.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "apps/wallet/app-core/app_core.h"
#include "apps/wallet/app-core/app_core_testing.h"

namespace tallwick::app_core {
namespace {

using namespace testing;

std::vector<std::string> titles(AppCore& core) {
  std::vector<std::string> out;
  for (const Notice& n : core.notices()) out.push_back(n.title);
  return out;
}

std::vector<std::string> log_lines(AppCore& core) {
  std::vector<std::string> out;
  if (auto l = core.logs())
    for (const LogEntry& e : *l) out.push_back(e.text);
  return out;
}

// The password file sealed again as version 2: a wallet from before its
// history was encrypted at rest.
void make_history_unsealed(const stdfs::path& wallet) {
  const stdfs::path file = wallet / "wallet.json";
  auto opened = wallet_core::keystore::open(file, kPassword, common::Network::Regtest);
  ASSERT_TRUE(opened);
  auto bytes =
      wallet_core::keystore::seal(opened->entropy.view(), kPassword, common::Network::Regtest, kFastKdf, 2);
  ASSERT_TRUE(bytes);
  ASSERT_TRUE(wallet_core::keystore::replace_file(file, *bytes));
}

CoreOptions no_pins() {
  CoreOptions o;
  o.pin_store = [](const stdfs::path&) { return std::make_shared<wallet_core::NoStore>(); };
  return o;
}

TEST(AppCoreSealing, ADamagedPlainDatabaseIsMovedAsideAndTheWalletOpens) {
  CoreFolder f("seal-damaged", no_pins());
  ASSERT_TRUE(f.core->create_wallet(kPassword));
  f.core->closed();
  make_history_unsealed(f.wallet());
  {
    std::ofstream db(f.wallet() / "btc.db", std::ios::binary);
    db << std::string("SQLite format 3\0", 16) << std::string(4096, '\x7f');
  }
  ASSERT_TRUE(f.core->unlock(kPassword));
  const auto notices = f.core->notices();
  const auto it = std::find_if(notices.begin(), notices.end(), [](const Notice& n) {
    return n.title == "Some saved history couldn't be encrypted";
  });
  ASSERT_NE(it, notices.end()) << ::testing::PrintToString(titles(*f.core))
                               << ::testing::PrintToString(log_lines(*f.core));
  EXPECT_EQ(it->body.rfind("btc.db couldn't be read, so it was moved aside.", 0), 0u) << it->body;
  EXPECT_FALSE(stdfs::exists(f.wallet() / "btc.db"));
  bool aside = false;
  for (const auto& e : stdfs::directory_iterator(f.wallet()))
    aside = aside || e.path().filename().string().rfind("btc.db.damaged-", 0) == 0;
  EXPECT_TRUE(aside);
  const auto lines = log_lines(*f.core);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "This wallet's history on this computer is now encrypted"),
            lines.end());
}

TEST(AppCoreSealing, AFileThatCannotBeSealedIsTriedAgainAtTheNextUnlock) {
  CoreFolder f("seal-retry", no_pins());
  ASSERT_TRUE(f.core->create_wallet(kPassword));
  f.core->closed();
  make_history_unsealed(f.wallet());
  // A folder where a history file belongs cannot be read as one.
  stdfs::create_directories(f.wallet() / "eth_history.json");
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(f.core->unlock(kPassword)) << round;
    const auto t = titles(*f.core);
    EXPECT_NE(std::find(t.begin(), t.end(), "Your history isn't fully encrypted yet"), t.end()) << round;
    const auto lines = log_lines(*f.core);
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
      return l.rfind("Part of this wallet's history couldn't be encrypted yet (", 0) == 0 &&
             l.ends_with("); it is tried again at the next unlock");
    })) << round;
    f.core->closed();
  }
  stdfs::remove(f.wallet() / "eth_history.json");
  ASSERT_TRUE(f.core->unlock(kPassword));
  const auto t = titles(*f.core);
  EXPECT_EQ(std::find(t.begin(), t.end(), "Your history isn't fully encrypted yet"), t.end());
  const auto lines = log_lines(*f.core);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "This wallet's history on this computer is now encrypted"),
            lines.end());
}

}  // namespace
}  // namespace tallwick::app_core
