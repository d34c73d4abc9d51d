// The program's data folder by the environment, and the exit's steps over a
// real core: the wallet closed and "closed" written last.
#include "apps/wallet/shell/shell.h"
#include "apps/wallet/shell/approval_dialog.h"
#include "apps/wallet/shell/loops.h"
#include "apps/wallet/shell/network.h"
#include "apps/wallet/shell/quit.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "apps/wallet/app-core/app_core_testing.h"
#include "apps/wallet/shell/crash_log.h"

namespace tallwick::shell {
namespace {

namespace stdfs = std::filesystem;

// A null value removes the variable, while an empty string sets it to empty. The tables below need
// both, as the two can lead to different results.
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
  // The cases run from the strongest source to none. TALLWICK_DATA_DIR gets just the network's
  // name added, even when it is relative or holds a space; XDG_DATA_HOME also gets
  // org.tallwick.wallet in between, and HOME gets .local/share before that. An empty XDG_DATA_HOME
  // counts as unset, so the fifth case falls through to HOME.
  const std::vector<Case> cases = {
      {"/d", "/x", "/h", common::Network::Regtest, "/d/regtest"},
      {"relative dir", nullptr, nullptr, common::Network::Testnet, "relative dir/testnet"},
      {nullptr, "/x", "/h", common::Network::Mainnet, "/x/org.tallwick.wallet/mainnet"},
      {nullptr, nullptr, "/h", common::Network::Testnet, "/h/.local/share/org.tallwick.wallet/testnet"},
      {nullptr, "", "/h", common::Network::Regtest, "/h/.local/share/org.tallwick.wallet/regtest"},
      {nullptr, nullptr, nullptr, common::Network::Testnet, ""},
  };
  for (const Case& c : cases) {
    // All three variables are set or removed for every case, so neither the machine's own values
    // nor those of the case before can decide the result.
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

TEST(Network, OnlyTheThreeExactNamesOrNoneAreAStart) {
  struct Case {
    const char* value;
    std::optional<common::Network> want;
  };
  // Unset means testnet, but an empty value is refused like a misspelt one. Case and spaces count:
  // "Regtest" and "regtest " give no network instead of falling back to a default.
  const std::vector<Case> cases = {
      {nullptr, common::Network::Testnet},
      {"testnet", common::Network::Testnet},
      {"mainnet", common::Network::Mainnet},
      {"regtest", common::Network::Regtest},
      {"Regtest", std::nullopt},
      {" regtest", std::nullopt},
      {"regtest ", std::nullopt},
      {"", std::nullopt},
      {"testnet3", std::nullopt},
  };
  for (const Case& c : cases) {
    set_or_unset("TALLWICK_NETWORK", c.value);
    EXPECT_EQ(chosen_network(), c.want) << (c.value ? c.value : "unset");
  }
  // The last case leaves "testnet3" in the environment, which would give no network to a later
  // test in the same process.
  unsetenv("TALLWICK_NETWORK");
}

TEST(Exit, TheCoreIsClosedAndClosedIsWrittenLast) {
  app_core::testing::CoreFolder folder("shell-exit");
  // The path must be set before mark_start, so that "started" lands in this test's own folder, in
  // the file read back below.
  crash_log::set_path(folder.root / crash_log::kFile);
  crash_log::mark_start();
  ASSERT_TRUE(folder.core->create_wallet(app_core::testing::kPassword));
  // That the logs can be read here shows the wallet is open, so the kLocked below comes from
  // on_exit and not from a wallet that was never unlocked.
  ASSERT_TRUE(folder.core->logs());
  on_exit(folder.core);
  EXPECT_EQ(folder.core->logs().error(), app_core::kLocked);
  // Closing twice (the quit path and the exit event) is harmless.
  on_exit(folder.core);
  // With no core there is no wallet to close, yet the line is still written: this call accounts
  // for the third "closed".
  on_exit(nullptr);
  std::ifstream in(folder.root / crash_log::kFile);
  std::vector<std::string> texts;
  // The mark is 7 characters long with its two spaces, so the cut leaves the text after it; what
  // stands before the mark is not compared.
  for (std::string l; std::getline(in, l);) texts.push_back(l.substr(l.find(" 0.2.4 ") + 7));
  EXPECT_EQ(texts, (std::vector<std::string>{"started", "closed", "closed", "closed"}));
}

// A count of 1 reads "A swap is open"; the other counts, 0 included, are written as a number with
// the plural.
TEST(QuitQuestion, CountAndTimeTextsFollowTheHold) {
  const std::string tail = ". If it isn't running then, you can lose the coins you locked.\n\nQuit anyway?";
  struct Case {
    SwapHold hold;
    std::string want;
  };
  const Case cases[] = {
      {{2, "until it finishes"},
       "2 swaps are open. Tallwick must be running to finish it, until it finishes" + tail},
      {{1, "in about 2 hours"},
       "A swap is open. Tallwick must be running to finish it, until in about 2 hours" + tail},
      {{1, "about 40 minutes"},
       "A swap is open. Tallwick must be running to finish it, until about 40 minutes" + tail},
      // Compared byte for byte: a capital is no match.
      {{12, "In about a day"},
       "12 swaps are open. Tallwick must be running to finish it, In about a day" + tail},
      {{0, "by 14:00"}, "0 swaps are open. Tallwick must be running to finish it, by 14:00" + tail},
  };
  for (const Case& c : cases) EXPECT_EQ(quit_question(c.hold), c.want) << c.hold.time_text;
}

// The flag tells a second showing. The first shows the message unchanged; the second puts the note
// and a blank line before the same message. The title and the button's label appear in neither
// text.
TEST(ApprovalText, TheSecondShowingPutsTheNoteFirst) {
  const app_core::approval::ApprovalRequest r{"Send TLWK?", "Send 1 TLWK.\n\nFee 0.0001 TLWK.", "Send"};
  EXPECT_EQ(approval_text(r, false), r.message);
  EXPECT_EQ(
      approval_text(r, true),
      "That was answered too quickly to have been read. Read it, then answer again: an answer in the next "
      "3 seconds isn't taken.\n\nSend 1 TLWK.\n\nFee 0.0001 TLWK.");
}

// Lines are joined by a middle dot, and a paused one carries "(paused)". One unpaused line is
// enough for "running", as in the second case; the heading says "paused" when every line is.
TEST(TrayTexts, NoLinesRunningAndPausedLines) {
  struct Case {
    std::vector<MiningLine> lines;
    TrayTexts want;
  };
  const Case cases[] = {
      {{}, {"Tallwick", "Not mining"}},
      {{{"CPU 4 threads", false}, {"GPU", true}},
       {"Tallwick: mining is running (CPU 4 threads \u00b7 GPU (paused))",
        "Mining is running: CPU 4 threads \u00b7 GPU (paused)"}},
      {{{"CPU", true}, {"GPU", true}},
       {"Tallwick: mining is on, paused (CPU (paused) \u00b7 GPU (paused))",
        "Mining is on, paused: CPU (paused) \u00b7 GPU (paused)"}},
  };
  for (const Case& c : cases) EXPECT_EQ(tray_status_text(c.lines), c.want) << c.want.status;
}

// The refresher remembers what it last gave out, so the order of these rounds matters: each result
// depends on the rounds before it.
TEST(TrayRefresher, OnlyAChangedRoundTouchesTheTray) {
  TrayRefresher r;
  const std::vector<MiningLine> cpu{{"CPU", false}};
  // The first round gives texts even though nothing is mined, as there is no earlier round to
  // match. The same input again gives nothing.
  auto first = r.round(std::vector<MiningLine>{}, false);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->texts, (TrayTexts{"Tallwick", "Not mining"}));
  EXPECT_FALSE(first->mining);
  EXPECT_FALSE(r.round(std::vector<MiningLine>{}, false));
  // A miner busy at that moment gives no list: nothing is touched.
  EXPECT_FALSE(r.round(std::nullopt, true));
  auto mining = r.round(cpu, false);
  ASSERT_TRUE(mining);
  EXPECT_TRUE(mining->mining);
  EXPECT_FALSE(r.round(cpu, false));
  // The same miner going from running to paused changes the texts, which is enough for a new
  // result.
  EXPECT_TRUE(r.round(std::vector<MiningLine>{{"CPU", true}}, false));
  // The lines are those of the round before; the helper flag alone makes the change. It adds a
  // long note to the first text and a short one to the second.
  auto helper = r.round(std::vector<MiningLine>{{"CPU", true}}, true);
  ASSERT_TRUE(helper);
  EXPECT_EQ(
      helper->texts,
      (TrayTexts{"Tallwick: mining is on, paused (CPU (paused)) \u00b7 helper node running: keep the app "
                 "open to keep voting",
                 "Mining is on, paused: CPU (paused) \u00b7 Helper node running"}));
}

TEST(TrayPictures, PlainFromTheStartAndBadgedWhileMining) {
  const TrayParts parts = tray_parts();
  ASSERT_EQ(parts.plain.width, 64u);
  // Four bytes a pixel: 64 * 64 * 4 = 16384.
  ASSERT_EQ(parts.plain.pixels.size(), 64u * 64u * 4u);
  EXPECT_EQ(parts.badged.pixels, platform::webview::draw_tray_badge(parts.plain).pixels);
  // Without this, the check above would also pass if drawing the badge changed nothing.
  EXPECT_NE(parts.badged.pixels, parts.plain.pixels);
  TrayRefresher r;
  auto first = r.round(std::vector<MiningLine>{}, false);
  ASSERT_TRUE(first);
  // Addresses are compared, not pixels: picture_for returns a reference to one of the pictures
  // inside parts, so parts must outlive its use.
  EXPECT_EQ(&picture_for(*first, parts), &parts.plain);
  auto mining = r.round(std::vector<MiningLine>{{"CPU", false}}, false);
  ASSERT_TRUE(mining);
  EXPECT_EQ(&picture_for(*mining, parts), &parts.badged);
  auto paused = r.round(std::vector<MiningLine>{{"CPU", true}}, false);
  ASSERT_TRUE(paused);
  // A paused miner still counts as mining here, so the badge stays until the list of lines is
  // empty.
  EXPECT_EQ(&picture_for(*paused, parts), &parts.badged);
  auto stopped = r.round(std::vector<MiningLine>{}, false);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(&picture_for(*stopped, parts), &parts.plain);
}

}  // namespace
}  // namespace tallwick::shell
