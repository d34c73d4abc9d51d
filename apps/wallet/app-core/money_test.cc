// The TLWK money paths over one real regtest node in the process, its chain
// store on disk: two wallets mine, pay each other and are checked against
// the stored blocks and against wallets restored from their words.
#include <gtest/gtest.h>

#include <map>

#include "apps/wallet/app-core/app_core.h"
#include "apps/wallet/app-core/app_core_testing.h"
#include "apps/wallet/app-core/approval_testing.h"
#include "apps/wallet/app-core/records_testing.h"
#include "components/common/amount.h"

namespace tallwick::app_core {
namespace {

using namespace testing;
using approval::testing::FakeMonotonic;
using approval::testing::ScriptedUi;
using std::chrono::milliseconds;

// One node shared by several cores, each with its own wallet folder and pin folder under a common
// root. The root is declared first because the node's chain path is built from it.
struct Pair {
  stdfs::path root = fresh_dir("money");
  std::shared_ptr<node::Node> node = disk_node(root / "chain");
  std::vector<std::shared_ptr<AppCore>> cores;

  std::shared_ptr<AppCore> core(const char* name, CoreOptions o = {}) {
    // Keyed by name, so that two cores over the same node don't share pins, and a restored copy
    // starts without those of the wallet it is compared with.
    o.pin_store = folder_pins(root / (std::string("pins-") + name)).pin_store;
    o.step_pause = milliseconds(0);
    cores.push_back(AppCore::new_full(node, root / name / "wallet", kFastKdf, std::move(o)));
    return cores.back();
  }
  // The cores hold the node and the node holds files under the root, so they go in that order and
  // the folder last. A test keeps its own core pointers in locals declared after the Pair; these
  // are gone by now, and clearing the list drops the last references.
  ~Pair() {
    cores.clear();
    node.reset();
    stdfs::remove_all(root);
  }
};

// The coinbase money of the stored active chain paid to the wallet's locks:
// (spendable, maturing) at the tip.
std::pair<uint64_t, uint64_t> coinbase_money(node::Node& n, AppCore& core) {
  // The blocks are copied out under the chain lock and the wallet is asked only after its release,
  // so the chain lock is never held while with_wallet runs. Height 0, the genesis block, is left
  // out.
  std::vector<std::pair<uint64_t, consensus::Block>> blocks;
  n.chain.with_lock([&](node::chain::Chain& c) {
    for (uint64_t h = 1; h < c.active().size(); ++h) blocks.push_back({h, **c.load_block(c.active()[h])});
  });
  const uint64_t tip = blocks.empty() ? 0 : blocks.back().first;
  // A coinbase at height h has tip - h + 1 confirmations and is spendable from 100. At tip 101,
  // block 2 has exactly 100 and counts as spendable, while block 3 has 99 and is still maturing.
  uint64_t spendable = 0, maturing = 0;
  for (const auto& [h, b] : blocks) {
    for (const auto& out : b.transactions.front().outputs) {
      auto own = core.with_wallet([&](wallet_core::store::Wallet& w) { return *w.is_own_address(out.lock); });
      if (!own || !*own) continue;
      (tip - h + 1 >= 100 ? spendable : maturing) += out.amount;
    }
  }
  return {spendable, maturing};
}

// All rows as one JSON text, so that two wallets can be compared field by field in a single check.
// A failed read gives its error text, which then shows up in the comparison.
std::string rows_json(AppCore& core) {
  auto rows = core.history(500);
  if (!rows) return rows.error();
  return records::reply(*rows);
}

uint64_t wallet_height(AppCore& core) {
  return *core.with_wallet([](wallet_core::store::Wallet& w) { return *w.tip(); });
}

// Kind and title only: the bodies and the ids are not compared.
std::vector<std::string> kinds(const std::vector<Notice>& list) {
  std::vector<std::string> out;
  for (const Notice& n : list) out.push_back(std::string(notice_kind_name(n.kind)) + ": " + n.title);
  return out;
}

// The steps build on one another. A mines to 101 and pays B 1 TLWK, block 102 takes that payment
// in, B pays 0.5 back, and block 103 takes that in. The fixed heights and row counts below follow
// from this order, so an added block or payment shifts them.
TEST(MoneyPaths, TwoWalletsMinePayAndMatchTheirRestoredCopies) {
  Pair p;
  FakeMonotonic clock;
  CoreOptions with_clock;
  // The same fake clock goes to A's core and to the scripted prompt, so the approval runs on one
  // time source.
  with_clock.monotonic_now = clock.fn();
  auto a = p.core("a", with_clock);
  const auto a_words = confirmed_wallet(*a);
  Preferences prefs = a->load_preferences();
  // Switched on explicitly, so that the reward notice expected further down does not rest on the
  // default.
  prefs.notify_rewards = true;
  ASSERT_TRUE(a->set_preferences(prefs));

  // With maturity at 100 confirmations, 101 blocks leave rewards on both sides of the limit:
  // blocks 1 and 2 are spendable, the other 99 are not. This is what lets both sums be checked as
  // more than zero.
  auto mined = a->dev_mine(101);
  ASSERT_TRUE(mined) << mined.error();
  EXPECT_EQ(*mined, 101u);
  EXPECT_EQ(wallet_height(*a), 101u);
  // The expected balances are worked out from the stored blocks, not from the wallet's own
  // records, so that the two can disagree.
  auto [spendable, maturing] = coinbase_money(*p.node, *a);
  auto ov = a->overview();
  ASSERT_TRUE(ov) << ov.error();
  EXPECT_EQ(ov->spendable, common::amount::format_units(spendable));
  EXPECT_EQ(ov->maturing, common::amount::format_units(maturing));
  EXPECT_GT(spendable, 0u);
  EXPECT_GT(maturing, 0u);
  EXPECT_EQ(ov->connection, ConnectionState::Ok);
  EXPECT_EQ(ov->balance_check, BalanceCheck::OwnNode);
  EXPECT_EQ(ov->wallet_height, 101u);
  EXPECT_EQ(ov->chain_height, 101u);
  EXPECT_EQ(testing::keys(records::to_json(*ov)), testing::kOverviewKeys);
  // The rewards so far are taken in silently by the first event round.
  auto first_round = a->check_events();
  ASSERT_TRUE(first_round) << first_round.error();
  EXPECT_TRUE(first_round->empty());

  auto b = p.core("b");
  const auto b_words = confirmed_wallet(*b);
  // B's first event round runs before any payment exists. The first round takes in what it finds
  // silently, so without this call the incoming payment would raise no notice later.
  ASSERT_TRUE(b->check_events());
  auto b_address = b->receive();
  ASSERT_TRUE(b_address) << b_address.error();

  // The spaces around the amount are deliberate: the preview must show it as plain "1".
  auto preview = a->prepare_send(b_address->address, " 1 ", std::nullopt, {});
  ASSERT_TRUE(preview) << preview.error();
  EXPECT_EQ(preview->amount, "1");
  EXPECT_TRUE(preview->new_recipient);
  EXPECT_FALSE(preview->needs_wait);
  const uint64_t fee = *common::amount::parse_units(preview->fee);
  EXPECT_GT(fee, 0u);
  // 1 TLWK is 100,000,000 units, so the total is that number plus the fee, formatted back into
  // TLWK.
  EXPECT_EQ(preview->total, common::amount::format_units(100'000'000 + fee));

  ScriptedUi ui(&clock);
  ui.answer(true, milliseconds(1500));
  approval::UiPrompter prompter(ui);
  auto sent = a->confirm_send(prompter);
  ASSERT_TRUE(sent) << sent.error();
  ASSERT_EQ(ui.shown().size(), 1u);
  const approval::ApprovalRequest shown = ui.shown()[0].request;
  EXPECT_EQ(shown.title, "Approve this payment");
  EXPECT_EQ(shown.ok_label, "Send");
  // The whole text is compared, so any change of wording has to be made here too. The sentence
  // about a first payment belongs to the new_recipient case checked above.
  EXPECT_EQ(shown.message, "Send 1 TLWK to\n" + b_address->address + "\n\nNetwork fee: " + preview->fee +
                               " TLWK. In all, " + preview->total +
                               " TLWK leaves this wallet.\n\nThis wallet has never paid this address before. "
                               "Check it.\n\nPayments can't be undone.");
  // Pending in A's history and in the node's pool.
  auto a_rows = a->history(10);
  ASSERT_TRUE(a_rows);
  ASSERT_FALSE(a_rows->empty());
  EXPECT_EQ(a_rows->front().txid, *sent);
  EXPECT_EQ(a_rows->front().confirmations, 0u);
  EXPECT_TRUE(a_rows->front().outgoing);
  auto id = send::parse_txid(*sent);
  EXPECT_TRUE(p.node->mempool.with_lock([&](node::Mempool& m) { return m.entries().contains(*id); }));
  // Confirming again finds nothing prepared.
  EXPECT_EQ(a->confirm_send(prompter).error(), kNothingToConfirm);

  // B has no part in A's send and learns of it only by its own round. No block holds the payment
  // yet, hence "on its way".
  ASSERT_TRUE(b->sync_round(false));
  auto b_seen = b->check_events();
  ASSERT_TRUE(b_seen) << b_seen.error();
  EXPECT_EQ(kinds(*b_seen), std::vector<std::string>{"received: Payment on its way"});

  // Block 102 takes the payment in. A's mining brings only A up to date, so B needs a round of its
  // own. The payment is no coinbase, so B can spend it after one confirmation.
  ASSERT_TRUE(a->dev_mine(1));
  ASSERT_TRUE(b->sync_round(false));
  auto b_ov = b->overview();
  ASSERT_TRUE(b_ov);
  EXPECT_EQ(b_ov->spendable, "1");
  auto b_rows = b->history(10);
  ASSERT_TRUE(b_rows);
  ASSERT_EQ(b_rows->size(), 1u);
  EXPECT_EQ(b_rows->front().confirmations, 1u);
  EXPECT_EQ(b_rows->front().amount, "1");
  // The payment's details and raw form, now in a block.
  auto details = a->transaction_details(*sent);
  ASSERT_TRUE(details) << details.error();
  ASSERT_TRUE(*details);
  EXPECT_EQ((*details)->kind, "sent");
  EXPECT_EQ((*details)->amount, "1");
  EXPECT_EQ((*details)->fee, preview->fee);
  EXPECT_EQ((*details)->total, preview->total);
  EXPECT_EQ((*details)->recipient, b_address->address);
  EXPECT_EQ((*details)->confirmations, 1u);
  EXPECT_EQ((*details)->block, 102u);
  auto b_details = b->transaction_details(*sent);
  ASSERT_TRUE(b_details && *b_details);
  EXPECT_EQ((*b_details)->kind, "received");
  EXPECT_EQ((*b_details)->paid_to, std::vector<std::string>{b_address->address});
  auto raw = a->raw_transaction(*sent);
  ASSERT_TRUE(raw) << raw.error();
  ASSERT_TRUE(*raw);
  EXPECT_EQ((*raw)->txid, *sent);
  EXPECT_FALSE((*raw)->coinbase);
  // Two hex digits for each byte.
  EXPECT_EQ((*raw)->hex.size(), 2 * (*raw)->size);
  ASSERT_FALSE((*raw)->inputs.empty());
  for (const RawInput& in : (*raw)->inputs) EXPECT_TRUE(in.yours && in.amount);
  // Each pair holds an output's kind and whether its ownership is right: the output to B must not
  // be A's, and the change must be. Both flags come out true, so the check holds whichever output
  // comes first.
  std::vector<std::pair<std::string, bool>> outs;
  for (const RawOutput& o : (*raw)->outputs) {
    if (o.address == b_address->address) {
      EXPECT_EQ(o.amount, "1");
    }
    outs.push_back({o.kind, o.address == b_address->address ? !o.yours : o.yours});
  }
  EXPECT_EQ(outs, (std::vector<std::pair<std::string, bool>>{{"pay", true}, {"pay", true}}));
  EXPECT_EQ(testing::keys(records::to_json(**raw)), testing::kRawTransactionViewKeys);
  // Seen from B the inputs are not B's.
  auto b_raw = b->raw_transaction(*sent);
  ASSERT_TRUE(b_raw && *b_raw);
  for (const RawInput& in : (*b_raw)->inputs) EXPECT_FALSE(in.yours || in.amount);
  // Text that is no txid is an error, while a well-formed txid the wallet doesn't know is a good
  // answer with nothing in it.
  EXPECT_EQ(a->transaction_details("xyz").error(), kNotTxid);
  EXPECT_FALSE(*a->transaction_details(std::string(64, '0')));
  // A reward row: mined, 100 blocks to maturity less its confirmations.
  auto mined_rows = a->history(500);
  ASSERT_TRUE(mined_rows);
  // 102 rewards, one for each block mined so far, and the payment to B.
  EXPECT_EQ(mined_rows->size(), 103u);
  EXPECT_EQ(testing::keys(records::to_json(mined_rows->front())), testing::kHistoryRowKeys);
  for (const HistoryRow& r : *mined_rows) {
    if (!r.mined) continue;
    // With 1 confirmation 99 blocks remain. The comparison comes first because the subtraction is
    // only meaningful below 100.
    EXPECT_EQ(r.blocks_until_spendable, r.confirmations >= 100 ? 0 : 100 - r.confirmations);
    EXPECT_FALSE(r.votes);
  }

  auto a_seen = a->check_events();
  ASSERT_TRUE(a_seen);
  // One reward only, that of block 102: the first 101 were taken in by the silent round, and A's
  // own payment raises no notice.
  EXPECT_EQ(kinds(*a_seen), std::vector<std::string>{"reward: Reward earned"});
  // Nothing again: not at the next round, not after locking and unlocking.
  for (auto* c : {a.get(), b.get()}) {
    EXPECT_TRUE(c->check_events()->empty());
    c->closed();
    ASSERT_TRUE(c->unlock(kPassword));
    // Two rounds after the unlock, so that a notice merely held back by the first would still show
    // in the second.
    EXPECT_TRUE(c->check_events()->empty());
    EXPECT_TRUE(c->check_events()->empty());
  }

  // B pays A back.
  auto a_address = a->receive();
  ASSERT_TRUE(a_address);
  // Half of B's single coin, which leaves enough to pay the fee.
  auto back = b->prepare_send(a_address->address, "0.5", std::nullopt, {});
  ASSERT_TRUE(back) << back.error();
  // B's core was made without the fake clock, so its prompt gets none either.
  ScriptedUi b_ui;
  b_ui.answer(true, milliseconds(2000));
  approval::UiPrompter b_prompter(b_ui);
  auto back_sent = b->confirm_send(b_prompter);
  ASSERT_TRUE(back_sent) << back_sent.error();
  ASSERT_TRUE(a->dev_mine(1));
  ASSERT_TRUE(b->sync_round(false));
  EXPECT_EQ(wallet_height(*b), 103u);

  // Each wallet's rows are those of its words restored and synced afresh.
  for (auto [name, words, core] : {std::tuple{"a2", a_words, a}, std::tuple{"b2", b_words, b}}) {
    SCOPED_TRACE(name);
    // A new name means an empty wallet folder and empty pins: the copy has only the words and the
    // chain to rebuild its history from. The rows hold confirmations, so the original and the copy
    // must both stand at block 103 when compared.
    auto copy = p.core(name);
    ASSERT_TRUE(copy->restore_wallet(join_words(words), kPassword));
    auto synced = copy->sync_round(false);
    ASSERT_TRUE(synced) << synced.error();
    EXPECT_EQ(rows_json(*copy), rows_json(*core));
  }
}

TEST(MoneyPaths, PrepareRefusalsAndCancel) {
  Pair p;
  auto a = p.core("a");
  confirmed_wallet(*a);
  // Gives the wallet spendable money, so that the refusals below come from the input and not from
  // an empty balance.
  ASSERT_TRUE(a->dev_mine(101));
  auto own = a->receive();
  ASSERT_TRUE(own);
  const std::string id64(64, 'a');
  // One coin more than the limit of 500. All are the same made-up coin, and the answer must still
  // be about their number.
  std::vector<std::string> many(501, id64 + ":0");
  struct Case {
    const char* what;
    std::string address, amount;
    std::vector<std::string> coins;
    std::string want;
  };
  // The coin texts each miss the accepted form by one thing: a txid one digit short of 64, an
  // index of 4294967296, which is one more than 32 bits hold, and a negative index.
  const std::vector<Case> cases = {
      {"not a number", own->address, "1,5", {}, "Enter the amount as a number, for example 1.5"},
      {"501 coins", own->address, "1", many, "choose at most 500 coins for one payment"},
      {"63 digits",
       own->address,
       "1",
       {std::string(63, 'a') + ":0"},
       "One of the chosen coins was not recognised."},
      {"index too large",
       own->address,
       "1",
       {id64 + ":4294967296"},
       "One of the chosen coins was not recognised."},
      {"minus", own->address, "1", {id64 + ":-1"}, "One of the chosen coins was not recognised."},
      {"zero", own->address, "0", {}, "the amount must be more than zero"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = a->prepare_send(c.address, c.amount, std::nullopt, c.coins);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.want);
  }
  // A leading plus sign is accepted, unlike the minus above.
  EXPECT_TRUE(send::parse_coin_id(id64 + ":+7"));
  EXPECT_EQ(send::parse_coin_id(id64 + ":+7")->index, 7u);

  // A payment to the wallet's own address shows "Move"; a decline keeps it
  // prepared; cancel drops it.
  auto preview = a->prepare_send(own->address, "2", std::nullopt, {});
  ASSERT_TRUE(preview) << preview.error();
  ScriptedUi ui;
  ui.answer(false, milliseconds(100));
  approval::UiPrompter prompter(ui);
  EXPECT_EQ(a->confirm_send(prompter).error(), kNotApproved);
  EXPECT_EQ(ui.shown().at(0).request.ok_label, "Move");
  EXPECT_EQ(ui.shown().at(0).request.message.rfind("Move 2 TLWK to this wallet's own address\n", 0), 0u);
  // This way of confirming refuses the payment that is still prepared, with an answer different
  // from the one for having nothing to confirm.
  EXPECT_EQ(a->confirm_prepared_transaction(prompter, std::string("start")).error(), kNotShown);
  a->cancel_send();
  EXPECT_EQ(a->confirm_send(prompter).error(), kNothingToConfirm);
  a->closed();
  a->cancel_send();
  // After closing, cancelling is still allowed, and the locked answer comes before the one for
  // nothing prepared.
  EXPECT_EQ(a->confirm_send(prompter).error(), kLocked);
}

}  // namespace
}  // namespace tallwick::app_core
