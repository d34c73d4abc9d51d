// The core's node paths beside the bare steps they wrap, in one run over a
// regtest node whose chain store is on disk: development mining of 100
// blocks beside template, grind, accept and the wallet's apply; an idle sync
// round beside a bare apply at the tip; the overview of a wallet of 10,000
// coins beside its bare balances and the tip; and a confirm with a prompter
// that answers at once beside the bare prepare, sign and submit. Each
// figure is printed with its baseline and the ratio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "apps/wallet/app-core/app_core.h"
#include "bench/side_by_side.h"
#include "components/common/address.h"
#include "components/consensus/pow/pow.h"
#include "components/node/services/node.h"
#include "components/node/services/node_chain_source.h"
#include "components/wallet-core/keys/pin_store.h"
#include "components/wallet-core/ledger/open_ledger_testing.h"
#include "components/wallet-core/ledger/sync.h"
#include "components/wallet-core/ledger/wallet_admission.h"
#include "components/wallet-core/store/store_testing.h"

namespace {

using namespace tallwick;
using namespace tallwick::app_core;
namespace fs = std::filesystem;
namespace wc = tallwick::wallet_core;
using tallwick::bench::report;
using tallwick::bench::seconds;
using tallwick::bench::SteadyClock;

constexpr char kPassword[] = "benchmark password";
// Used only for wallet creation in CoreRig, which runs outside the timed spans, so the cost of
// stretching the password does not enter the figures here.
constexpr wc::KdfParams kFastKdf{8, 1, 1};

const fs::path& bench_dir() { return tallwick::bench::scratch_folder("app-node"); }

// Built at start-up, before the static rigs inside the benchmark functions, and so destroyed after
// them at exit. Whatever its destructor does comes once those rigs have let go of their folders.
tallwick::bench::ScratchFolderRemover remove_bench_dir{"app-node"};

std::shared_ptr<node::Node> disk_node(const fs::path& folder) {
  auto c = node::chain::Chain::open_at(folder, consensus::Params::for_network(common::Network::Regtest));
  if (!c) std::abort();
  return std::make_shared<node::Node>(std::move(*c));
}

// A core with a confirmed wallet over its own node.
struct CoreRig {
  std::shared_ptr<node::Node> node;
  std::shared_ptr<AppCore> core;
  explicit CoreRig(const fs::path& root) : node(disk_node(root / "chain")) {
    CoreOptions o;
    // Captured by value, since the callback can outlive this constructor's locals. The folder
    // passed to the callback is ignored.
    const fs::path pins = root / "pins";
    o.pin_store = [pins](const fs::path&) { return std::make_shared<wc::FolderStore>(pins); };
    o.step_pause = std::chrono::milliseconds(0);
    core = AppCore::new_full(node, root / "wallet", kFastKdf, o);
    auto words = core->create_wallet(kPassword);
    auto quiz = core->backup_quiz();
    if (!words || !quiz) std::abort();
    std::vector<std::string> answers;
    // Quiz positions count from 1, so position 1 reads (*words)[0].
    for (std::size_t p : *quiz) answers.push_back((*words)[p - 1]);
    if (!core->confirm_backup(answers)) std::abort();
  }
};

// The bare side: a node and a wallet.db followed through the node's source.
struct BareRig {
  std::shared_ptr<node::Node> node;
  wc::ledger::testing::OpenLedger wallet;
  // Holds on to *node, so it must stay declared after `node`: members are initialised in
  // declaration order and destroyed in reverse.
  node::NodeChainSource source;
  Hash32 lock{};
  explicit BareRig(const fs::path& root)
      : node(disk_node(root / "chain")), wallet(root / "wallet.db"), source(*node) {
    lock = *wallet.ledger.receive_address();
  }
  // Mines one block paying `lock` and stops at the first step that fails. The wallet is not
  // touched, so apply() has to follow before it knows of the block.
  bool mine_one() {
    auto b = node->block_template(lock);
    if (!b || !consensus::pow::grind_nonce(b->header, node->params())) return false;
    return node->accept_block(*b).has_value();
  }
  // A round that succeeds but stops short of the tip counts as a failure, so a true result means
  // the wallet has caught up with the node.
  bool apply() {
    wc::ledger::ChainFollower f(wallet.wallet);
    auto r = f.apply_blocks(source);
    return r && r->caught_up;
  }
};

void BM_DevMine100(benchmark::State& state) {
  double core = 0, bare = 0;
  int i = 0;
  for (auto _ : state) {
    // New rigs in every iteration, so both sides start from an empty chain. Both folders share one
    // number, which is why only the second line increments it. Opening them happens before t0 and
    // is not timed.
    CoreRig c(bench_dir() / ("mine-core-" + std::to_string(i)));
    BareRig b(bench_dir() / ("mine-bare-" + std::to_string(i++)));
    auto t0 = SteadyClock::now();
    auto r = c.core->dev_mine(100);
    auto t1 = SteadyClock::now();
    bool ok = true;
    for (int k = 0; k < 100 && ok; ++k) ok = b.mine_one();
    // The wallet takes in all 100 blocks with this single apply, inside the bare time.
    ok = ok && b.apply();
    auto t2 = SteadyClock::now();
    if (!r || *r != 100 || !ok) state.SkipWithError("mining failed");
    core += seconds(t1 - t0);
    bare += seconds(t2 - t1);
  }
  report(state, "dev_mine_ms", core, "bare_loop_ms", bare, 1000);
}
BENCHMARK(BM_DevMine100)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_IdleSyncRound(benchmark::State& state) {
  static CoreRig c(bench_dir() / "idle-core");
  static BareRig b(bench_dir() / "idle-bare");
  // Runs once per process, however often the function is entered. Both chains get 20 blocks and
  // the bare wallet is brought to its tip; nothing is mined afterwards, so the timed rounds find
  // no new block.
  static const bool ready = [] {
    bool ok = c.core->dev_mine(20).has_value();
    for (int k = 0; k < 20 && ok; ++k) ok = b.mine_one();
    return ok && b.apply();
  }();
  if (!ready) state.SkipWithError("set-up failed");
  double core = 0, bare = 0;
  for (auto _ : state) {
    auto t0 = SteadyClock::now();
    auto r = c.core->sync_tick();
    auto t1 = SteadyClock::now();
    bool ok = b.apply();
    auto t2 = SteadyClock::now();
    if (!r || !ok) state.SkipWithError("sync failed");
    core += seconds(t1 - t0);
    bare += seconds(t2 - t1);
  }
  // The sums are in seconds; 1e6 turns them into the microseconds the two names promise.
  report(state, "sync_round_us", core, "bare_apply_us", bare, 1e6);
}
BENCHMARK(BM_IdleSyncRound)->Iterations(300)->Unit(benchmark::kMicrosecond);

void BM_OverviewOf10kCoins(benchmark::State& state) {
  static CoreRig c(bench_dir() / "overview");
  static const bool ready = [] {
    if (!c.core->dev_mine(1)) return false;
    auto planted = c.core->with_wallet([](wc::store::Wallet& w) {
      const Hash32 lock = *w.receive_address();
      // One transaction around all 10,000 inserts, rather than a commit for each.
      if (!w.db().exec("BEGIN")) return false;
      for (uint32_t n = 0; n < 10'000; ++n) {
        Hash32 txid{};
        // The two low bytes of n make each txid distinct: n = 9,999 is 0x270F and gives bytes 0x0F
        // and 0x27. Two bytes suffice up to 65,536 coins; a larger count needs a third, or txids
        // repeat.
        txid[0] = static_cast<uint8_t>(n);
        txid[1] = static_cast<uint8_t>(n >> 8);
        txid[31] = 0xB7;
        consensus::TxOutput out{1'000'000, lock, {}};
        Bytes enc;
        consensus::tx::encode_output(enc, out);
        if (!wc::store::testing::insert_coin(w.db(), txid, 0, out.amount, lock, 1, false, out.kind.tag(),
                                             enc))
          return false;
      }
      return w.db().exec("COMMIT").has_value();
    });
    // Two results in one: with_wallet itself must succeed, and the callback must have returned
    // true.
    return planted && *planted;
  }();
  if (!ready) state.SkipWithError("set-up failed");
  double core = 0, bare = 0;
  for (auto _ : state) {
    auto t0 = SteadyClock::now();
    auto o = c.core->overview();
    auto t1 = SteadyClock::now();
    // Reads the same wallet as the core's overview, so both sides go over the same coins. The
    // chain tip is fetched outside the callback but still before t2, so it counts as bare time.
    auto b = c.core->with_wallet([](wc::store::Wallet& w) {
      wc::ledger::testing::AdmitAll admit;
      wc::ledger::Ledger l(w, admit);
      return l.balances().has_value() && w.tip().has_value();
    });
    auto tip = c.core->chain_tip();
    auto t2 = SteadyClock::now();
    if (!o || !b || !*b || !tip) state.SkipWithError("overview failed");
    core += seconds(t1 - t0);
    bare += seconds(t2 - t1);
  }
  report(state, "overview_ms", core, "bare_balances_ms", bare, 1000);
}
BENCHMARK(BM_OverviewOf10kCoins)->Iterations(20)->Unit(benchmark::kMillisecond);

// Approves without waiting, so confirm_send is timed without any delay for an answer.
struct AtOnce final : approval::Prompter {
  approval::Verdict prompt(const approval::ApprovalRequest&) override { return true; }
};

void BM_ConfirmSend(benchmark::State& state) {
  // Must match the Iterations(20) of the registration. Each iteration sends twice from the one
  // wallet, once per side, so the set-up mines 100 + 2 * 20 + 5 = 145 blocks; raise both numbers
  // together.
  constexpr int kPayments = 20;
  // Both sides spend from the one wallet, its safety state included.
  static CoreRig c(bench_dir() / "send-core");
  // Declared before `ready`, whose initialiser fills it in.
  static std::string to;
  static const bool ready = [] {
    if (!c.core->dev_mine(100 + 2 * kPayments + 5)) return false;
    auto a = common::address::encode("rtlwk", Hash32{7});
    if (!a) return false;
    to = *a;
    return true;
  }();
  if (!ready) state.SkipWithError("set-up failed");
  node::NodeChainSource source(*c.node);
  AtOnce prompter;
  double core = 0, bare = 0;
  for (auto _ : state) {
    auto t0 = SteadyClock::now();
    // Stays empty when both core steps succeed; otherwise it carries the error of the one that
    // failed.
    std::string why;
    auto p = c.core->prepare_send(to, "1", std::nullopt, {});
    if (p) {
      auto s = c.core->confirm_send(prompter);
      if (!s) why = s.error();
    } else {
      why = p.error();
    }
    auto t1 = SteadyClock::now();
    auto ok = c.core->with_wallet([&](wc::store::Wallet& w) {
      wc::ledger::WalletAdmission admission(w, *w.safety_session());
      wc::ledger::Ledger l(w, admission);
      // The same payment as the core's "1", given here as a whole number of units. Change both
      // together or the two sides no longer do equal work.
      auto bp = l.prepare_send(to, 100'000'000, {});
      return bp && l.note_broadcast_transaction(*bp, source).has_value();
    });
    auto t2 = SteadyClock::now();
    if (!why.empty() || !ok || !*ok) state.SkipWithError(why.empty() ? "bare send failed" : why.c_str());
    core += seconds(t1 - t0);
    bare += seconds(t2 - t1);
  }
  report(state, "prepare_confirm_ms", core, "bare_prepare_submit_ms", bare, 1000);
}
BENCHMARK(BM_ConfirmSend)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

// Defines main, which runs the benchmarks registered in every source file linked into the program;
// no other linked file may define its own.
BENCHMARK_MAIN();
