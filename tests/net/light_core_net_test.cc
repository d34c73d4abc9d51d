// The app core over the light client, the light client served by two
// regtest node processes: the first release's operations (overview,
// receive, send, history) answered by the same core code that runs over the
// built-in node. Every wait is bounded.
#include <gtest/gtest.h>

#include "apps/wallet/app-core/app_core.h"
#include "apps/wallet/app-core/app_core_testing.h"
#include "apps/wallet/app-core/approval_testing.h"
#include "components/common/address.h"
#include "components/light/source.h"
#include "components/node/store/chain_testing.h"
#include "tests/net/rpc_calls.h"

namespace tallwick::net_test {
namespace {

using app_core::AppCore;
using light::HeaderStore;
using light::LightSource;
using node::testing::eventually;

const consensus::Params& regtest() { return consensus::Params::for_network(consensus::Network::Regtest); }

std::vector<std::string> pool_of(NodeProcess& p) {
  std::vector<std::string> out;
  const json::Value list = p.result("test_mempool");
  for (const json::Value& v : list.items()) out.push_back(text(v));
  return out;
}

// `to` takes `from`'s active chain above the blocks both hold (the nodes
// are not linked).
void copy_chain(NodeProcess& from, NodeProcess& to) {
  const uint64_t top = height_of(from);
  auto id_at = [](NodeProcess& p, uint64_t h) {
    return text(p.result("getblockhash", "[" + std::to_string(h) + "]"));
  };
  uint64_t fork = std::min(top, height_of(to));
  while (fork > 0 && id_at(from, fork) != id_at(to, fork)) --fork;
  for (uint64_t h = fork + 1; h <= top; ++h) {
    auto r = to.call("test_accept_block", "[" + net_test::quoted(block_hex(from, h)) + "]");
    ASSERT_TRUE(r && r->find("result")) << h << ": " << (r ? json::dump(*r) : "no answer");
  }
}

struct LightCore : ::testing::Test {
  TempDir dir;
  NodeProcess a{dir.path() / "a", ip(244)};
  NodeProcess b{dir.path() / "b", ip(245)};
  std::shared_ptr<LightSource> light;
  app_core::approval::testing::FakeMonotonic clock;
  std::shared_ptr<AppCore> core;

  void SetUp() override {
    ASSERT_TRUE(a.started() && b.started());
    auto s = HeaderStore::open(dir.path() / "headers.db", regtest());
    ASSERT_TRUE(s) << s.error().text();
    light = std::make_shared<LightSource>(std::move(*s), std::vector<wire::SocketAddr>{a.addr(), b.addr()});
    app_core::CoreOptions o = app_core::testing::folder_pins(dir.path() / "pins");
    o.monotonic_now = clock.fn();
    o.step_pause = std::chrono::milliseconds(0);
    core = AppCore::new_light(light, dir.path() / "wallet", app_core::testing::kFastKdf, std::move(o));
  }
  void TearDown() override { core.reset(); }

  // The light client reaches `p`'s tip, then the core's sync round takes
  // the wallet there.
  void follow(NodeProcess& p, const std::string& when) {
    const std::string want = text(p.result("getbestblockhash"));
    ASSERT_TRUE(eventually(
        [&] {
          auto t = light->tip();
          return t && hex::encode(t->id) == want;
        },
        60s))
        << when << ": the light client stays at " << light->tip().value_or(chain_source::Tip{}).height;
    auto round = core->sync_round(false);
    ASSERT_TRUE(round) << when << ": " << round.error();
    auto ov = core->overview();
    ASSERT_TRUE(ov) << when << ": " << ov.error();
    ASSERT_EQ(ov->wallet_height, height_of(p)) << when;
    ASSERT_EQ(ov->chain_height, height_of(p)) << when;
  }
};

TEST_F(LightCore, OverviewReceiveSendAndHistoryAreAnsweredOverTheLightClient) {
  EXPECT_EQ(core->mode(), app_core::Mode::Light);
  app_core::testing::confirmed_wallet(*core);
  auto own = core->receive();
  ASSERT_TRUE(own) << own.error();
  ASSERT_TRUE(own->address.starts_with("rtlwk1")) << own->address;

  // Eight blocks pay the wallet; 105 more (paying elsewhere) mature them.
  a.result("generatetoaddress", "[8," + net_test::quoted(own->address) + "]");
  a.result("test_mine", "[105]");
  ASSERT_NO_FATAL_FAILURE(copy_chain(a, b));
  ASSERT_NO_FATAL_FAILURE(follow(a, "after 113 blocks"));

  auto ov = core->overview();
  ASSERT_TRUE(ov) << ov.error();
  EXPECT_EQ(ov->mode, "light");
  EXPECT_EQ(ov->peers, 2u);
  EXPECT_NE(ov->spendable, "0");
  EXPECT_EQ(ov->spendable, ov->balance);
  EXPECT_NE(ov->figures, app_core::FiguresSource::Verified) << "the nodes' figures are not the chain's own";
  auto rows = core->history(20);
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 8u);
  for (const auto& r : *rows) EXPECT_TRUE(r.mined && !r.outgoing) << r.txid;
  auto info = core->node_info();
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->mode, "light");
  EXPECT_EQ(info->peers.size(), 2u);
  EXPECT_FALSE(info->own_key);
  // No blocks of its own without a full node.
  EXPECT_EQ(core->dev_mine(1).error(),
            "This needs full-node mode. You can switch in Settings, under Connection.");

  // A payment goes out through the light client to the nodes' pools and
  // comes back confirmed in the history.
  Hash32 elsewhere{};
  elsewhere.fill(0x11);
  const std::string to = *common::address::encode(regtest().address_prefix, elsewhere);
  auto preview = core->prepare_send(to, "1.5", std::nullopt, {});
  ASSERT_TRUE(preview) << preview.error();
  EXPECT_EQ(preview->amount, "1.5");
  app_core::approval::testing::ScriptedUi ui(&clock);
  ui.answer(true, std::chrono::milliseconds(1500));
  app_core::approval::UiPrompter prompter(ui);
  auto sent = core->confirm_send(prompter);
  ASSERT_TRUE(sent) << sent.error();
  // The light client hands it to its nodes; the one that holds it mines it.
  NodeProcess* holder = nullptr;
  ASSERT_TRUE(eventually(
      [&] {
        for (NodeProcess* p : {&a, &b}) {
          const auto pool = pool_of(*p);
          if (std::find(pool.begin(), pool.end(), *sent) != pool.end()) holder = p;
        }
        return holder != nullptr;
      },
      30s))
      << "the payment reached no node";
  NodeProcess& other = holder == &a ? b : a;
  holder->result("test_mine", "[1]");
  ASSERT_NO_FATAL_FAILURE(copy_chain(*holder, other));
  ASSERT_NO_FATAL_FAILURE(follow(*holder, "after the payment's block"));
  rows = core->history(20);
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 9u);
  auto paid_at = std::find_if(rows->begin(), rows->end(), [&](const auto& r) { return r.txid == *sent; });
  ASSERT_NE(paid_at, rows->end());
  const auto& paid = *paid_at;
  EXPECT_TRUE(paid.outgoing);
  EXPECT_EQ(paid.amount, "1.5");
  EXPECT_EQ(paid.confirmations, 1u);
}

}  // namespace
}  // namespace tallwick::net_test
