// The updates file as the core is built: defaults when missing, the file's
// values when valid, and a damaged or unreadable file refusing every
// announcement issued before the load; and the off reason of the networks.
#include "apps/wallet/app-core/updates.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "apps/wallet/app-core/app_core_testing.h"

namespace tallwick::app_core {
namespace {

// Differs from the default highest_issued of 0, so a refused file can't be mistaken for a missing
// one.
constexpr uint64_t kNow = 1'700'000'000;

TEST(UpdatesState, LoadTable) {
  UpdatesFile given;
  given.auto_check = false;
  given.announcement = "doc";
  given.highest_id = 7;
  given.highest_issued = 9;
  given.dismissed = {1, 3, 5};
  given.notified_version = "0.3.0";
  // Everything but highest_issued stays at its default, so the comparison also fails if a value
  // from a damaged document slips through, such as the first highest_id of the repeated key.
  UpdatesFile refused;
  refused.highest_issued = kNow;
  const struct {
    const char* what;
    // An absent document and "{}" are separate rows because they take different branches in load,
    // though both end at the defaults.
    std::optional<std::string> doc;  // none: no file
    UpdatesFile want;
  } cases[] = {
      {"no file", std::nullopt, UpdatesFile{}},
      {"an empty object", "{}", UpdatesFile{}},
      {"every key",
       R"({"auto_check":false,"announcement":"doc","highest_id":7,"highest_issued":9,"dismissed":[5,1,3],)"
       R"("notified_version":"0.3.0","later":1})",
       given},
      {"nulls", R"({"announcement":null,"notified_version":null})", UpdatesFile{}},
      {"a cut-off array", "[1,2", refused},
      {"auto_check a string", R"({"auto_check":"yes"})", refused},
      {"a key twice", R"({"highest_id":1,"highest_id":2})", refused},
      {"a negative id", R"({"highest_id":-1})", refused},
      {"an array", "[]", refused},
  };
  for (const auto& c : cases) {
    const auto dir = testing::fresh_dir("updates");
    if (c.doc) std::ofstream(dir / kUpdatesFile) << *c.doc;
    auto state = UpdatesState::load(dir, common::Network::Testnet, kNow);
    EXPECT_EQ(state->file(), c.want) << c.what;
    EXPECT_EQ(state->path(), dir / kUpdatesFile);
    std::filesystem::remove_all(dir);
  }
}

TEST(UpdatesState, AFileThatCannotBeReadRefusesOlderAnnouncements) {
  const auto dir = testing::fresh_dir("updates-fifo");
  // A FIFO exists but is not a regular file, so load meets an error other than not found. Nobody
  // writes to it, so a reader that simply opened it and waited would hang the test.
  ASSERT_EQ(::mkfifo((dir / kUpdatesFile).c_str(), 0600), 0);
  auto state = UpdatesState::load(dir, common::Network::Testnet, kNow);
  EXPECT_EQ(state->file().highest_issued, kNow);
  std::filesystem::remove_all(dir);
}

TEST(UpdatesState, UpdatesAreOffOnMainnetAndRegtest) {
  // On these two the network alone decides, whatever key and address were built in. Testnet is
  // left out because its answer depends on those build settings.
  for (auto n : {common::Network::Mainnet, common::Network::Regtest}) {
    auto c = updates::updater_config(n);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error(), "Updates are off in this build: its release key isn't set yet.");
  }
}

}  // namespace
}  // namespace tallwick::app_core
