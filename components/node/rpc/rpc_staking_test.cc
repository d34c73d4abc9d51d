// The staking, finality and registry methods over the regtest branch whose
// stakes start at 103, whose block 151 cancels its parent and which
// registers a service node at 251 and delegates a stake to it at 252.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "components/common/address.h"
#include "components/consensus/model/tx_testing.h"
#include "components/node/peers/connections_testing.h"
#include "components/node/rpc/json_out.h"
#include "components/node/rpc/methods.h"
#include "components/node/rpc/rpc.h"
#include "components/node/services/tip_summaries.h"
#include "components/node/switch/regtest_chain_testing.h"

namespace tallwick::node::rpc {
namespace {

namespace json = common::json;

const consensus::Params& regtest() { return consensus::Params::for_network(common::Network::Regtest); }

// Builds the branch up to the given height and puts a node and its connection layer on it. Tests
// that need the chain itself reach it again through node(). EXPECT is used because ASSERT can't
// stand in a function that returns a value.
std::shared_ptr<Connections> node_through(uint64_t height) {
  auto node = Node::create(chain::testing::chain_through(height), testing::fixed_key(0x51));
  EXPECT_TRUE(node);
  auto net = Connections::create(*node);
  EXPECT_TRUE(net);
  return *net;
}

// One node of the whole branch for the tests that only read it.
const std::shared_ptr<Connections>& main_node() {
  // Built on first use and kept for the life of the process, so there is no destruction at exit.
  // Tests sharing it must leave its chain as it is, since they expect the tip at 262.
  static const std::shared_ptr<Connections>* node =
      new std::shared_ptr<Connections>(node_through(chain::testing::kMainTip));
  return *node;
}

// Takes the parameters as the text of a JSON array. Text that doesn't parse records a failure and
// the call goes on with an empty list.
Answer run(const std::shared_ptr<Connections>& node, std::string_view method,
           std::string_view params = "[]") {
  auto v = json::parse(params);
  EXPECT_TRUE(v) << params;
  std::vector<json::Value> list = v ? v->items() : std::vector<json::Value>{};
  return call(*node, method, list);
}

// For calls that should succeed: an error is recorded with the method, parameters and message, and
// null is returned in place of an answer.
json::Value ok(const std::shared_ptr<Connections>& node, std::string_view method,
               std::string_view params = "[]") {
  auto a = run(node, method, params);
  EXPECT_TRUE(a) << method << " " << params << ": " << (a ? "" : a.error().text());
  return a ? *a : json::Value::null();
}

// A missing key reads as an empty string here, while num and flag below dereference the found
// value and so need the key to be present.
std::string str(const json::Value& o, const char* key) { return o.find(key) ? o.find(key)->str() : ""; }
uint64_t num(const json::Value& o, const char* key) { return json::as_u64(*o.find(key)).value(); }
bool flag(const json::Value& o, const char* key) { return json::as_bool(*o.find(key)).value(); }

// The branch's finality reaches 245: the chain chooses the last final
// period start, and a deeper one given is final too.
TEST(RpcReleaseCheckpoint, TheChosenCheckpointCarriesTheChainsValuesThere) {
  const auto& node = main_node();
  json::Value chosen = ok(node, "getreleasecheckpoint");
  EXPECT_EQ(write(ok(node, "getreleasecheckpoint", "[null]")), write(chosen));
  // Finality at 245 lies inside a voter period of 10 blocks, so the last final period start is
  // 240, the height expected below when none is given.
  EXPECT_EQ(num(chosen, "final_height"), 245u);
  EXPECT_EQ(write(chosen), write(sorted(chosen)));
  struct Case {
    const char* params;
    uint64_t height;
  };
  for (const Case& c : {Case{"[]", 240}, Case{"[160]", 160}}) {
    SCOPED_TRACE(c.params);
    json::Value cp = ok(node, "getreleasecheckpoint", c.params);
    EXPECT_EQ(num(cp, "height"), c.height);
    EXPECT_EQ(num(cp, "tip_height"), 262u);
    // Depth is counted from the tip: 262 - 240 = 22 and 262 - 160 = 102.
    EXPECT_EQ(num(cp, "depth"), 262u - c.height);
    EXPECT_TRUE(flag(cp, "final"));
    EXPECT_EQ(str(cp, "network"), "regtest");

    // A second chain that ends at the checkpoint gives the expected hash, work and issued amount
    // from its own tip, independent of how the method looks up a height below the tip.
    chain::Chain then = chain::testing::chain_through(c.height);
    EXPECT_EQ(str(cp, "hash"), hex::encode(then.tip()));
    EXPECT_EQ(str(cp, "chain_work"), methods::work_hex(then.index_entry(then.tip())->chain_work));
    EXPECT_EQ(str(cp, "chain_work").size(), 128u);
    EXPECT_EQ(num(cp, "issued_units"), then.issued());
    const json::Value& root = *cp.find("stake_root");
    // The stake root belongs to one period earlier than the checkpoint: 230 for 240, and 150 for
    // 160.
    EXPECT_EQ(num(root, "root_height"), c.height - 10);
    // The root the header of the period's first block committed to.
    EXPECT_EQ(str(root, "root"), hex::encode(chain::testing::main_blocks()[c.height - 11].header.stake_root));
    EXPECT_EQ(str(root, "root"),
              str(ok(node, "getstakeroot", "[" + std::to_string(c.height - 10) + "]"), "root"));
    // Guards against a root that matches everywhere but covers no stakes.
    EXPECT_GT(num(root, "count") + num(root, "rest_count"), 0u);
  }
}

TEST(RpcReleaseCheckpoint, SourceTextIsTheParameterLinesInTheirOrder) {
  json::Value cp = ok(main_node(), "getreleasecheckpoint");
  const json::Value& root = *cp.find("stake_root");
  const std::string text = str(cp, "source_text");
  // Splits the 512-bit work into eight 64-bit limbs, least significant first: each pass prints the
  // low 64 bits and shifts them away. Work of 0xabc would give 0x0000000000000abc and then seven
  // zero limbs, the reverse of the digit order in chain_work.
  const std::string limbs = [&] {
    std::string out;
    chain::Chain then = chain::testing::chain_through(240);
    uint512_t work = then.index_entry(then.tip())->chain_work;
    for (int i = 0; i < 8; ++i, work >>= 64)
      out += fmt::format("{}0x{:016x}", out.empty() ? "" : ", ", static_cast<uint64_t>(work & UINT64_MAX));
    return out;
  }();
  auto id = [](const std::string& h) { return "hex32(\"" + h + "\"),"; };
  // The expected text is put together from the other fields of the same answer, so the source text
  // can't drift from the JSON values beside it. The limbs are the exception and come from the
  // rebuilt chain. Indentation, commas and field order are all part of the comparison.
  const std::string want =
      "    // regtest release checkpoint: height 240, final.\n"
      "    .assumed_checkpoint = AssumedCheckpoint{\n"
      "        .height = 240,\n"
      "        .hash = " +
      id(str(cp, "hash")) +
      "\n"
      "        .root = StakeRoot{\n"
      "            .top = " +
      id(str(root, "top")) +
      "\n"
      "            .total = " +
      std::to_string(num(root, "total_units")) +
      ",\n"
      "            .count = " +
      std::to_string(num(root, "count")) +
      ",\n"
      "            .active = " +
      (flag(root, "active") ? "true" : "false") +
      ",\n"
      "            .rest = " +
      id(str(root, "rest")) +
      "\n"
      "            .rest_count = " +
      std::to_string(num(root, "rest_count")) +
      ",\n"
      "            .minted = " +
      std::to_string(num(root, "minted_units")) +
      ",\n"
      "            .registry = " +
      id(str(root, "registry")) +
      "\n"
      "            .registry_count = " +
      std::to_string(num(root, "registry_count")) +
      ",\n"
      "            .ffg = " +
      id(str(root, "ffg")) +
      "\n"
      "        },\n"
      "        .issued = " +
      std::to_string(num(cp, "issued_units")) +
      ",\n"
      "    },\n"
      "    .min_chain_work = uint512_from_limbs({" +
      limbs + "}),\n";
  EXPECT_EQ(text, want);
}

TEST(RpcReleaseCheckpoint, RefusalsNameTheHeightAndWhy) {
  struct Case {
    std::string params;
    int32_t code;
    std::string text;
  };
  // Each height fails for one reason: 0 is a multiple of 10 but not above 0, 155 is no multiple,
  // 270 is one but lies past the tip at 262, and 250 lies above the final 245 at a depth of 262 -
  // 250 = 12, short of 100. A quoted or negative number is already refused as a parameter, with
  // the other code.
  const std::vector<Case> cases = {
      {"[0]", -1, "height 0 isn't at a voter period's start (a multiple of 10 above 0)"},
      {"[155]", -1, "height 155 isn't at a voter period's start (a multiple of 10 above 0)"},
      {"[270]", -1, "height 270 is beyond the chain tip (262)"},
      {"[250]", -1,
       "height 250 isn't final and is only 12 blocks below the tip; a checkpoint needs finality or at least "
       "100"},
      {"[\"160\"]", -32602, "parameter 0 (height) must be a number"},
      {"[-10]", -32602, "parameter 0 (height) must be a number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    auto r = run(main_node(), "getreleasecheckpoint", c.params);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), c.code);
    EXPECT_EQ(r.error().text(), c.text);
  }
  // On a chain of 50 blocks the deepest period start, 10, is just 40 blocks below the tip, so
  // neither finality nor depth offers a checkpoint to choose.
  auto young = run(node_through(50), "getreleasecheckpoint");
  ASSERT_FALSE(young);
  EXPECT_EQ(young.error().text(),
            "no voter period's start is final or at least 100 blocks below the tip (50) yet");
}

TEST(RpcChooseFinal, RefusedWithoutAConflictAndForTextsThatAreNoHash) {
  const auto& node = main_node();
  // A well-formed hash of a block on the node's own chain, at height 5. With no conflict recorded
  // it gets the no-conflict refusal and not the one for blocks on this chain, so the conflict is
  // checked first.
  const std::string own =
      hex::encode(node->node().chain.with_lock([](chain::Chain& c) { return c.active()[5]; }));
  struct Case {
    std::string params;
    int32_t code;
    std::string text;
  };
  // The two bad texts fail differently: one has the right length of 64 but ends in a character
  // that isn't hex, the other is hex but two digits short.
  const std::vector<Case> cases = {
      {"[]", -32602, "parameter 0 (block hash) must be a string"},
      {"[7]", -32602, "parameter 0 (block hash) must be a string"},
      {"[\"" + std::string(63, 'a') + "g\"]", -32602, "block hash must be 64 hex digits"},
      {"[\"" + std::string(62, 'a') + "\"]", -32602, "block hash must be 64 hex digits"},
      {"[\"" + own + "\"]", -1, "there is no conflicting final checkpoint to choose"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    auto r = run(node, "choosefinal", c.params);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), c.code);
    EXPECT_EQ(r.error().text(), c.text);
  }
}

// The main branch to 265 and a branch forking at 235, below the main
// branch's final checkpoint, that finalizes a checkpoint of its own.
struct Conflicting {
  std::vector<consensus::Block> main, late;
};

const Conflicting& conflicting() {
  // Built once and kept, as making two long branches is repeated work otherwise.
  static const Conflicting* c = [] {
    auto* out = new Conflicting;
    chain::testing::BranchMaker m;
    m.grow_to(265);
    out->main = m.active_blocks();
    // The maker goes back to block 235 and grows a second branch from there. If it can't go back,
    // late stays empty and the size check in the test stops it.
    if (m.go_to(m.chain().at(235).id)) out->late = m.grow_to(267, 3);
    if (!m.failures().empty()) ADD_FAILURE() << m.failures()[0];
    return out;
  }();
  return *c;
}

TEST(RpcChooseFinal, TheConflictingBranchIsTakenAndTheWarningGoes) {
  const Conflicting& b = conflicting();
  // Blocks 236 to 267 make 267 - 235 = 32, so late[i] is the block at height 236 + i.
  ASSERT_EQ(b.late.size(), 32u);
  chain::Chain c = chain::testing::memory_chain(regtest());
  // The main branch goes in first and so becomes final first. The late branch ends two blocks
  // higher, at 267 against 265, yet the tip must stay on main and the conflict be recorded
  // instead.
  for (const auto* blocks : {&b.main, &b.late})
    for (const consensus::Block& blk : *blocks) ASSERT_TRUE(chain::store_block(c, blk, blk.header.time));
  ASSERT_EQ(c.tip(), b.main.back().id());
  ASSERT_TRUE(c.conflict().has_value());
  // Copied now because the chain is moved into the node just below, while the record's values are
  // needed for the warning and the choice of blocks.
  const chain::ConflictRecord rec = *c.conflict();
  auto node = Node::create(std::move(c), testing::fixed_key(0x52));
  ASSERT_TRUE(node);
  auto net = Connections::create(*node);
  ASSERT_TRUE(net);
  const std::shared_ptr<Connections> n = *net;

  // The warning, whole, with the record's values.
  const std::string warning = fmt::format(
      "CONFLICTING FINALITY: a fully checked branch (tip {}, forking at height 235) finalised epoch {} at "
      "block {}, against this node's final epoch {} at block {}. This node stays on its own chain. Stakers "
      "found signing both sides are burned when this node's evidence reaches a block. Switch with "
      "`choosefinal <tip hash>` only on the project's signed announcement of which chain the network "
      "follows, never on anyone else's word.",
      hex::encode(rec.branch_block), rec.conflicting_final_epoch, hex::encode(rec.conflicting_final_id),
      rec.own_final_epoch, hex::encode(rec.own_final_id));
  // The expected text goes through the JSON string writer, so any escaping matches, and the
  // brackets require this to be the sole warning.
  EXPECT_EQ(write(*ok(n, "getblockchaininfo").find("warnings")),
            "[" + json::dump(json::Value::string(warning)) + "]");

  const auto quoted = [](const consensus::Block& blk) { return "[\"" + hex::encode(blk.id()) + "\"]"; };
  auto ours = run(n, "choosefinal", quoted(b.main.back()));
  ASSERT_FALSE(ours);
  EXPECT_EQ(ours.error().text(), "that block is on this node's chain");
  // Epoch n starts at block 5n and late begins at 236, so epoch * 5 - 236 is the index of the
  // conflicting checkpoint and one less is its parent. For epoch 50 that would be 250 - 236 - 1 =
  // 13, block 249: on the late branch, but without the checkpoint in its past.
  const std::size_t below = rec.conflicting_final_epoch * 5 - 236 - 1;
  auto off = run(n, "choosefinal", quoted(b.late[below]));
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().text(), "that block isn't on the branch with the conflicting final checkpoint");
  // Neither refusal may have moved the tip.
  EXPECT_EQ(str(ok(n, "getblockchaininfo"), "best_block_hash"), hex::encode(b.main.back().id()));

  // The hash given is the branch's last block, and the answer repeats it; the node's tip, height
  // and warnings must then all show the switch.
  json::Value chosen = ok(n, "choosefinal", quoted(b.late.back()));
  EXPECT_EQ(chosen.str(), hex::encode(b.late.back().id()));
  json::Value info = ok(n, "getblockchaininfo");
  EXPECT_EQ(str(info, "best_block_hash"), hex::encode(b.late.back().id()));
  EXPECT_EQ(num(info, "height"), 267u);
  EXPECT_EQ(write(*info.find("warnings")), "[]");
  // The switch used up the conflict, so a second call with the same hash finds nothing to choose.
  auto again = run(n, "choosefinal", quoted(b.late.back()));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "there is no conflicting final checkpoint to choose");
}

TEST(RpcServiceNodes, TheRegisteredNodeWithItsOwnAndDelegatedStake) {
  json::Value reg = ok(main_node(), "getservicenodes");
  EXPECT_EQ(num(reg, "height"), 262u);
  EXPECT_EQ(write(reg), write(sorted(reg)));
  const std::vector<json::Value> nodes = reg.find("nodes")->items();
  // The branch registers one service node, so its entry can be read by index once the size is
  // asserted.
  ASSERT_EQ(nodes.size(), 1u);
  const json::Value& n = nodes[0];
  const consensus::testing::TestKey key = consensus::testing::test_key(30);
  EXPECT_EQ(str(n, "node_key"), hex::encode(key.pub));
  EXPECT_EQ(str(n, "address"), "node");
  EXPECT_EQ(num(n, "commission_bp"), 500u);
  EXPECT_EQ(num(n, "seq"), 1u);
  EXPECT_EQ(str(n, "reward_address"),
            common::address::encode(regtest().address_prefix, chain::testing::lock_of(key.pub)).value());
  // The node's own stake is listed apart, while claimed_units adds the stake delegated to it.
  EXPECT_EQ(num(n, "self_stake_units"), chain::testing::kNodeStakeAmount);
  // Staker 0's stake, delegated at 252 (in force or still pending).
  EXPECT_EQ(num(n, "claimed_units"), chain::testing::kNodeStakeAmount + chain::testing::kStakeAmount);
  // The sum is checked because the one delegation may be counted in either field, but not in both.
  EXPECT_EQ(num(n, "delegated_stakes") + num(n, "pending_stakes"), 1u);
  EXPECT_TRUE(n.find("pending_commission")->is_null());

  // Block 250 is the last before the registration at 251: the list is empty, and the minimum own
  // stake is still reported.
  json::Value before = ok(node_through(250), "getservicenodes");
  EXPECT_TRUE(before.find("nodes")->items().empty());
  EXPECT_EQ(num(before, "min_self_stake_units"), 10'000'000'000u);
}

// 512 bits at four bits a digit make 128 digits, with leading zeros kept. A shift by 64 bits
// leaves 16 zero digits on the right, so 0xabc has 128 - 16 - 3 = 109 zeros before it; the single
// bit 511 shows as a leading 8.
TEST(RpcTextForms, ChainWorkIsOneHundredTwentyEightDigitsMostSignificantFirst) {
  struct Case {
    uint512_t work;
    std::string want;
  };
  const std::vector<Case> cases = {
      {0, std::string(128, '0')},
      {1, std::string(127, '0') + "1"},
      {uint512_t(0xabc) << 64, std::string(109, '0') + "abc" + std::string(16, '0')},
      {uint512_t(1) << 511, "8" + std::string(127, '0')},
      {std::numeric_limits<uint512_t>::max(), std::string(128, 'f')},
  };
  for (const Case& c : cases) EXPECT_EQ(methods::work_hex(c.work), c.want);
}

// Filling all bytes with one value gives keys that are equal exactly when n is equal.
Key33 key_of(uint8_t n) {
  Key33 k{};
  k.fill(n);
  return k;
}

// The number n fills the transaction id, which ties the stake to the pending entry made with the
// same n.
consensus::StakeEntry stake(uint8_t n, uint64_t amount, const Key33& voting_key) {
  consensus::StakeEntry s;
  s.outpoint.txid.fill(n);
  s.amount = amount;
  s.voting_key = voting_key;
  return s;
}

TEST(RpcServiceNodes, TotalsOfDelegatedPendingAndOwnStakes) {
  const Key33 a = key_of(0xa1), b = key_of(0xb2), stranger = key_of(0xcc);
  consensus::DelegationState registry;
  registry.set_entry(a, consensus::ServiceNodeEntry{});
  registry.set_entry(b, consensus::ServiceNodeEntry{});
  // Stores a delegation record under the outpoint of stake n; the zero amount and empty key passed
  // there play no part. Either key may be left out, and the change is marked as Delegate only when
  // there is a target.
  auto pending = [&](uint8_t n, std::optional<Key33> current, std::optional<Key33> target) {
    consensus::PendingDelegation p;
    if (current) p.current = *current;
    if (target) {
      p.change = consensus::PendingChange::Delegate;
      p.target = *target;
    }
    registry.set_pending(stake(n, 0, {}).outpoint, p);
  };
  pending(1, a, b);             // delegated to A, moving to B
  pending(2, a, a);             // a move to the node it is with adds nothing more
  pending(3, std::nullopt, b);  // not delegated yet, pending to B
  pending(4, std::nullopt, std::nullopt);
  // Stakes count through their delegation record or, as a node's own, through their voting key.
  // Stake 4 has a record with no keys in it and stake 5 has none at all, yet both count as own
  // stakes.
  const std::vector<consensus::StakeEntry> stakes = {
      stake(1, 100, stranger),    stake(2, 20, stranger),
      stake(3, 3, stranger),      stake(4, 4000, a),  // own stake of registered A
      stake(5, 50000, b),                             // own stake of registered B, no pending entry
      stake(6, 600000, stranger),                     // nobody's
      stake(7, UINT64_MAX, a),                        // saturates
  };
  const auto totals = methods::node_totals(registry, stakes);
  // Stake 6 votes with a key that isn't registered, and such a key must not gain an entry.
  EXPECT_EQ(totals.count(stranger), 0u);
  ASSERT_TRUE(totals.contains(a) && totals.contains(b));
  // A's own stakes are 4000 + UINT64_MAX, which would wrap round to 3999, so the sum must stop at
  // the maximum. Stakes 1 and 2 are its two delegations; moving stake 2 from A to A adds no
  // pending one.
  EXPECT_EQ(totals.at(a), (methods::NodeTotals{UINT64_MAX, UINT64_MAX, 2, 0}));
  // B claims its own 50000 plus the pending 100 and 3, 50103 in all. Stake 1 thus counts for A,
  // where it is, and for B, where it is going.
  EXPECT_EQ(totals.at(b), (methods::NodeTotals{50000, 50000 + 100 + 3, 0, 2}));
}

}  // namespace
}  // namespace tallwick::node::rpc
