// A prepared payment holds part of the day's allowance until it is sent;
// every other way out of the preview gives the hold back: cancel, lock,
// close, and a send the network refused.
#include <gtest/gtest.h>

#include "apps/wallet/app-core/app_core.h"
#include "apps/wallet/app-core/app_core_testing.h"
#include "apps/wallet/app-core/approval_testing.h"
#include "components/wallet-core/safety/wallet_safety.h"

namespace tallwick::app_core {
namespace {

using namespace testing;
using approval::testing::FakeMonotonic;
using approval::testing::ScriptedUi;

// The holds and spends the allowance counts today.
std::vector<wallet_core::safety::Spend> spends(AppCore& core) {
  auto r = core.with_wallet([](wallet_core::store::Wallet& w) {
    auto s = wallet_core::safety::load_safety(w);
    return s ? s->spends : std::vector<wallet_core::safety::Spend>{};
  });
  return r ? *r : std::vector<wallet_core::safety::Spend>{};
}

struct Twins {
  stdfs::path root = fresh_dir("holds");
  std::shared_ptr<node::Node> node = disk_node(root / "chain");
  FakeMonotonic clock;
  std::shared_ptr<AppCore> a, b;
  std::string words;

  std::shared_ptr<AppCore> core(const char* name) {
    CoreOptions o = folder_pins(root / (std::string("pins-") + name));
    o.step_pause = std::chrono::milliseconds(0);
    o.monotonic_now = clock.fn();
    return AppCore::new_full(node, root / name / "wallet", kFastKdf, std::move(o));
  }
  Twins() {
    a = core("a");
    words = join_words(confirmed_wallet(*a));
  }
  ~Twins() {
    a.reset();
    b.reset();
    node.reset();
    stdfs::remove_all(root);
  }
};

// An approval given after a calm read.
Result<std::string, std::string> approve(AppCore& core, FakeMonotonic& clock) {
  ScriptedUi ui(&clock);
  ui.answer(true, std::chrono::milliseconds(1500));
  approval::UiPrompter prompter(ui);
  return core.confirm_send(prompter);
}

TEST(PreparedHold, EveryWayOutButASendGivesTheHoldBack) {
  Twins t;
  // One ripe coin: the twin's payment takes it from the first wallet's.
  ASSERT_TRUE(t.a->dev_mine(100));
  // Payments to a wallet of someone else: a move to an own address holds
  // nothing.
  auto other = t.core("c");
  confirmed_wallet(*other);
  auto to = other->receive();
  ASSERT_TRUE(to) << to.error();
  struct Case {
    const char* way;
    std::function<void()> out;
  };
  const std::vector<Case> cases = {
      {"cancel", [&] { t.a->cancel_send(); }},
      {"lock",
       [&] {
         t.a->closed();
         ASSERT_TRUE(t.a->unlock(kPassword));
       }},
      {"close",
       [&] {
         t.a->closed();
         t.a = t.core("a");
         ASSERT_TRUE(t.a->unlock(kPassword));
       }},
      {"a refused send",
       [&] {
         t.b = t.core("b");
         ASSERT_TRUE(t.b->restore_wallet(t.words, kPassword));
         auto p = t.b->prepare_send(to->address, "0.5", std::nullopt, {});
         ASSERT_TRUE(p) << p.error();
         auto sent = approve(*t.b, t.clock);
         ASSERT_TRUE(sent) << sent.error();
         auto refused = approve(*t.a, t.clock);
         ASSERT_FALSE(refused);
         EXPECT_EQ(refused.error(),
                   "could not reach the network: transaction spends a coin another pending transaction "
                   "already spends");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.way);
    const auto before = spends(*t.a);
    auto preview = t.a->prepare_send(to->address, "1", std::nullopt, {});
    ASSERT_TRUE(preview) << preview.error();
    EXPECT_EQ(spends(*t.a).size(), before.size() + 1);
    c.out();
    EXPECT_EQ(spends(*t.a), before);
  }
}

}  // namespace
}  // namespace tallwick::app_core
