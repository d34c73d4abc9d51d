// The program's data folder by the environment, and the exit's steps over a
// real core: the wallet closed and "closed" written last.
#include "apps/wallet/shell/shell.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "apps/wallet/app-core/app_core_testing.h"
#include "apps/wallet/shell/crash_log.h"

namespace tallwick::shell {
namespace {

namespace stdfs = std::filesystem;

void set_or_unset(const char* name, const char* value) {
  if (value) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
}

TEST(DataFolder, TheEnvironmentChoosesTheRootAndTheNetworkTheSubFolder) {
  struct Case {
    const char* data_dir;
    const char* xdg;
    const char* home;
    common::Network network;
    std::string want;  // empty: no folder can be found
  };
  const std::vector<Case> cases = {
      {"/d", "/x", "/h", common::Network::Regtest, "/d/regtest"},
      {"relative dir", nullptr, nullptr, common::Network::Testnet, "relative dir/testnet"},
      {nullptr, "/x", "/h", common::Network::Mainnet, "/x/org.tallwick.wallet/mainnet"},
      {nullptr, nullptr, "/h", common::Network::Testnet, "/h/.local/share/org.tallwick.wallet/testnet"},
      {nullptr, "", "/h", common::Network::Regtest, "/h/.local/share/org.tallwick.wallet/regtest"},
      {nullptr, nullptr, nullptr, common::Network::Testnet, ""},
  };
  for (const Case& c : cases) {
    set_or_unset("TALLWICK_DATA_DIR", c.data_dir);
    set_or_unset("XDG_DATA_HOME", c.xdg);
    set_or_unset("HOME", c.home);
    auto got = data_folder(c.network);
    if (c.want.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), "the application-data folder cannot be found");
    } else {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(got->string(), c.want);
    }
  }
}

TEST(Exit, TheCoreIsClosedAndClosedIsWrittenLast) {
  app_core::testing::CoreFolder folder("shell-exit");
  crash_log::set_path(folder.root / crash_log::kFile);
  crash_log::mark_start();
  ASSERT_TRUE(folder.core->create_wallet(app_core::testing::kPassword));
  ASSERT_TRUE(folder.core->logs());
  on_exit(folder.core);
  EXPECT_EQ(folder.core->logs().error(), app_core::kLocked);
  // Closing twice (the quit path and the exit event) is harmless.
  on_exit(folder.core);
  on_exit(nullptr);
  std::ifstream in(folder.root / crash_log::kFile);
  std::vector<std::string> texts;
  for (std::string l; std::getline(in, l);) texts.push_back(l.substr(l.find(" 0.2.4 ") + 7));
  EXPECT_EQ(texts, (std::vector<std::string>{"started", "closed", "closed", "closed"}));
}

}  // namespace
}  // namespace tallwick::shell
