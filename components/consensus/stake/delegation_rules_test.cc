/*
 * Checks the rules for service-node and delegation records against a small hand-built registry,
 * comparing the verdict, and for accepted records the written state, with expected values. A test
 * builds a World, signs records with fixed test keys, packs them into a Transaction and hands both
 * to run(), which decodes the records and then checks them. The check writes into the World's view
 * and weights as it goes, so table cases each get a fresh World, and adjustments to it come before
 * the check they should affect. The table in rule_cases() also pins which error wins when a record
 * breaks several rules. The later tests cover stored entries, rollback, and the height, floor and
 * cap arithmetic.
 */
#include "components/consensus/stake/delegation_rules.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "components/consensus/model/tx_testing.h"
#include "components/consensus/stake/delegation_view_testing.h"
#include "components/consensus/stake/stake.h"

namespace tallwick::consensus {
namespace {

using testing::filled32;
using testing::sign;
using testing::test_key;
using testing::TestKey;
using K = RecordError::Kind;

constexpr uint32_t kU32Max = std::numeric_limits<uint32_t>::max();
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

// Two coins built here differ as soon as the fill byte or the index differs, so kStake and
// kStakeTwo share a transaction id and are told apart by index alone.
OutPoint outpoint(uint8_t b, uint32_t index) { return OutPoint{filled32(b), index}; }

// Stands in for the set of unspent stakes. A coin missing from the map gives nullopt, which is
// what the NotAStake case relies on. The lookup uses find() rather than operator[], so asking for
// an unknown coin doesn't create an entry for it.
class MapStakes final : public StakeLookup {
 public:
  std::map<OutPoint, StakeInfo> stakes;
  std::optional<StakeInfo> find_stake(const OutPoint& o) const override {
    auto it = stakes.find(o);
    if (it == stakes.end()) return std::nullopt;
    return it->second;
  }
};

// Keys of the test registry.
const TestKey& node_a() {  // registered, last sequence 1
  // A function-local static is built on first use and lives until the program ends, so the
  // returned reference stays valid and no order of static initialisation matters. The accessors
  // below work the same way.
  static const TestKey k = test_key(1);
  return k;
}
const TestKey& node_retiring() {  // registered and retiring
  static const TestKey k = test_key(2);
  return k;
}
const TestKey& node_retired() {  // gone, tombstone 7
  static const TestKey k = test_key(3);
  return k;
}
const TestKey& node_new() {  // never registered
  static const TestKey k = test_key(4);
  return k;
}
const TestKey& staker() {  // votes with the stakes below
  static const TestKey k = test_key(10);
  return k;
}

// carrying() spends this coin as its first input and the signing helpers bind to it by default.
// The two must agree, or every record signed with the default would fail with BadSignature.
const OutPoint kFirstInput = outpoint(0xF0, 1);
const OutPoint kStake = outpoint(0xA0, 0);         // staker, 1,000 coins, no pending value
const OutPoint kStakeTwo = outpoint(0xA0, 1);      // staker, 1,000 coins, delegated to node_a
const OutPoint kStakeNew = outpoint(0xA1, 0);      // node_new's own 100 coins
const OutPoint kStakeRetired = outpoint(0xA2, 0);  // node_retired's own 100 coins
const OutPoint kNotAStake = outpoint(0xB0, 0);
// Amounts are counted in units of which 100,000,000 make one coin, so 1000 * kCoin is 1,000 coins.
constexpr uint64_t kCoin = 100'000'000;

// A testnet registry (period 1,440, unlock delay 1,440) at height 1,500.
struct World {
  Params params = Params::for_network(Network::Testnet);
  // With a period of 1,440 this height lies in the period from 1,440 to 2,879. The next boundary
  // is 2,880, and an expiry may lie between 1,500 and 2,940.
  uint64_t height = 1500;
  uint64_t total = 1'000'000 * kCoin;
  deleg::MemoryRegistryView view;
  MapStakes stakes;
  // Has to mirror the registry and the stakes: the minimum self-stake and the cap are judged from
  // these sums. A test that changes a stake's effect must change the weights as well.
  DelegationWeights weights;

  World() {
    // The state is filled completely before the view is built from it, and line by line it matches
    // the roles noted at the key functions. The weights come last because they read both the
    // stakes and the pending entry of kStakeTwo.
    DelegationState s;
    ServiceNodeEntry a;
    a.sequence = 1;
    a.commission_bps = 500;
    a.active = true;
    s.set_entry(node_a().pub, a);
    ServiceNodeEntry r;
    r.sequence = 3;
    r.retiring = true;
    s.set_entry(node_retiring().pub, r);
    s.set_tombstone(node_retired().pub, 7);
    s.set_pending(kStakeTwo, PendingDelegation{1, node_a().pub, PendingChange::None, {}});
    // Matches the two entries set above, node_a and node_retiring; the tombstone isn't counted.
    // The cap cases depend on it: with two nodes the cap is 2 x total / 2, which equals the total.
    s.node_count = 2;
    view = deleg::MemoryRegistryView(s);

    stakes.stakes[kStake] = {1000 * kCoin, staker().pub};
    stakes.stakes[kStakeTwo] = {1000 * kCoin, staker().pub};
    stakes.stakes[kStakeNew] = {100 * kCoin, node_new().pub};
    stakes.stakes[kStakeRetired] = {100 * kCoin, node_retired().pub};
    weights.add_new_stake(stakes.stakes[kStake]);
    // kStakeTwo goes in through its pending entry instead of add_new_stake, so its 1,000 coins
    // count for node_a from the start. That is half of what the cap cases need to reach 2,000.
    weights.apply_pending(stakes.stakes[kStakeTwo], *s.find_pending(kStakeTwo),
                          DelegationWeights::Direction::Add);
    weights.add_new_stake(stakes.stakes[kStakeNew]);
    weights.add_new_stake(stakes.stakes[kStakeRetired]);
  }

  RecordCheckContext ctx() const { return {params, height, total}; }
};

// Builds an unsigned record that passes the format rules for its action. A Retire keeps the
// default lock, commission, term word and name, since setting any of them makes it Malformed. The
// commission of 400 is below node_a's 500, so an Update built here is a cut unless the test
// changes it.
NodeRecord node_record(NodeAction action, const TestKey& key, uint32_t sequence, uint32_t expiry) {
  NodeRecord r;
  r.action = action;
  r.node_key = key.pub;
  r.sequence = sequence;
  r.expiry = expiry;
  if (action != NodeAction::Retire) {
    r.payout_lock = filled32(0x61);
    r.commission_bps = 400;
    r.term_word = 2;
    r.name = {'a', 'b'};
  }
  return r;
}

// Signs over the record, the network magic and the first input, so a change to any of them
// afterwards invalidates the signature. The hash can't depend on the signature field: it is filled
// in after hashing, and the rule table signs some records twice.
NodeRecord signed_node(NodeRecord r, const TestKey& signer, const ByteArray<4>& magic,
                       const OutPoint& first = kFirstInput) {
  r.signature = sign(signer, delegation::node_record_hash(r, magic, first));
  return r;
}

// The delegation counterpart of signed_node(). An empty node key makes the record a take-back. The
// signer is a separate argument so that a case can sign with a key other than the staker's.
DelegationRecord signed_delegation(const OutPoint& stake, const Key33& node, uint32_t sequence,
                                   uint32_t expiry, const TestKey& signer, const ByteArray<4>& magic,
                                   const OutPoint& first = kFirstInput) {
  DelegationRecord d{stake, node, sequence, expiry, {}};
  d.signature = sign(signer, delegation::delegate_record_hash(d, magic, first));
  return d;
}

Bytes node_payload(const NodeRecord& r) {
  Bytes b;
  r.encode(b);
  return b;
}

Bytes list_payload(const std::vector<DelegationRecord>& list) {
  Bytes b;
  delegation::encode_delegation_list(b, list);
  return b;
}

// With coinbase set the transaction gets no input at all, which is what makes it a coinbase for
// the rules. Extensions keep the order given, and that order matters because later records are
// judged against what earlier ones wrote.
Transaction carrying(std::vector<TxExtension> exts, bool coinbase = false) {
  Transaction t;
  t.version = 3;
  if (!coinbase) t.inputs.push_back(TxInput{kFirstInput, {}});
  t.outputs.push_back(testing::pay_output(1, filled32(1)));
  t.extensions = std::move(exts);
  return t;
}

// Runs both stages the way a caller does: decoding first, then the check against the world. A
// failure in either comes back as the same error type, so a case needn't say which stage refused
// it. On success the world holds the new entries and weights; on failure it may hold part of them.
Result<void, RecordError> run(World& w, const Transaction& t) {
  auto records = delegation::decode_record(t);
  if (!records) return fail(records.error());
  // A coinbase has no inputs, so an empty outpoint takes the place of the first one instead of
  // indexing an empty vector.
  const OutPoint first = t.inputs.empty() ? OutPoint{} : t.inputs[0].prev;
  return delegation::check_tx_records(w.view, *records, first, w.stakes, w.weights, w.ctx());
}

// ---- every error, and the neighbouring accepted cases ----

struct RuleCase {
  const char* name;
  // Builds the transaction against the world, which it may also adjust.
  std::function<Transaction(World&)> make;
  std::optional<K> want;  // nothing: accepted
};

// Extension kind 2 carries one service-node record and kind 3 a list of delegations.
Transaction node_tx(const NodeRecord& r) { return carrying({{2, node_payload(r)}}); }
Transaction list_tx(const std::vector<DelegationRecord>& l) { return carrying({{3, list_payload(l)}}); }

// Each case is meant to break one rule, with the other fields valid, so the expected error can't
// come from elsewhere. Where two rules are broken on purpose, the case fixes their order. Most
// accepted cases sit right next to a refused one, such as commission 1,000 beside 1,001.
std::vector<RuleCase> rule_cases() {
  // The lambdas are stored in the returned vector and run after this function has returned. They
  // must therefore capture the magic, the helpers and the key by value; a reference capture would
  // dangle.
  const ByteArray<4> magic = Params::for_network(Network::Testnet).magic;
  // The default expiry of 1,600 lies inside the window from 1,500 to 2,940, so cases about other
  // rules don't trip over Expired.
  auto reg = [magic](const TestKey& k, uint32_t seq, uint32_t expiry = 1600) {
    return signed_node(node_record(NodeAction::Register, k, seq, expiry), k, magic);
  };
  // Cases about registration state pass the number that follows the stored one, for example 4 for
  // node_retiring, whose entry holds 3. A wrong number would give BadSequence and hide the state
  // error under test.
  auto upd = [magic](const TestKey& k, uint32_t seq, uint32_t expiry = 1600) {
    return signed_node(node_record(NodeAction::Update, k, seq, expiry), k, magic);
  };
  auto ret = [magic](const TestKey& k, uint32_t seq) {
    return signed_node(node_record(NodeAction::Retire, k, seq, 1600), k, magic);
  };
  // Signs with the staker's key, so it fits kStake and kStakeTwo. A stake that votes with another
  // key, such as kStakeNew, needs signed_delegation() with that key.
  auto del = [magic](const OutPoint& o, const Key33& node, uint32_t seq, uint32_t expiry = 1600) {
    return signed_delegation(o, node, seq, expiry, staker(), magic);
  };
  // Applies an edit and signs again, so the edited field is what gets judged and not a stale
  // signature. The signer is test key 1 for a record naming node_a and test key 4, node_new's, for
  // any other, so records of the retiring or retired node can't go through here.
  auto with = [magic](NodeRecord r, auto&& edit) {
    edit(r);
    return signed_node(r, test_key(r.node_key == node_a().pub ? 1 : 4), magic);
  };
  const Key33 a = node_a().pub;

  return {
      // Form stage.
      {"node payload does not decode",
       [](World&) {
         return carrying({{2, Bytes{9, 9, 9}}});
       },
       K::Malformed},
      {"node payload has a trailing byte",
       [=](World&) {
         // The record itself is valid and signed; the one extra byte alone causes the refusal.
         // Decoding has to use up the whole payload.
         Bytes b = node_payload(reg(node_new(), 1));
         b.push_back(0);
         return carrying({{2, b}});
       },
       K::Malformed},
      {"node action 3",
       [=](World&) {
         Bytes b = node_payload(reg(node_new(), 1));
         b[0] = 3;
         return carrying({{2, b}});
       },
       K::Malformed},
      {"node key does not parse",
       [=](World&) {
         // The key is changed after signing, so the signature no longer fits either. The expected
         // Malformed shows that the key's form is judged before the signature.
         NodeRecord r = reg(node_new(), 1);
         r.node_key[0] = 0x04;
         return node_tx(r);
       },
       K::Malformed},
      {"commission 1,001",
       [=](World&) {
         return node_tx(with(reg(node_new(), 1), [](NodeRecord& r) { r.commission_bps = 1001; }));
       },
       K::Malformed},
      {"commission 1,000 registers",
       [=](World&) {
         return node_tx(with(reg(node_new(), 1), [](NodeRecord& r) { r.commission_bps = 1000; }));
       },
       std::nullopt},
      {"retire with a commission",
       [=](World&) { return node_tx(with(ret(node_a(), 2), [](NodeRecord& r) { r.commission_bps = 1; })); },
       K::Malformed},
      {"retire with a payout lock",
       [=](World&) { return node_tx(with(ret(node_a(), 2), [](NodeRecord& r) { r.payout_lock[31] = 1; })); },
       K::Malformed},
      {"retire with a term word",
       [=](World&) { return node_tx(with(ret(node_a(), 2), [](NodeRecord& r) { r.term_word = 1; })); },
       K::Malformed},
      {"retire with a name",
       [=](World&) { return node_tx(with(ret(node_a(), 2), [](NodeRecord& r) { r.name = {'x'}; })); },
       K::Malformed},
      {"empty delegation list", [](World&) { return list_tx({}); }, K::Malformed},
      {"eight delegations",
       [=](World&) {
         std::vector<DelegationRecord> l;
         // None of these coins is in the world's stake map. Getting Malformed instead of NotAStake
         // shows that the length of the list is judged before any stake is looked up.
         for (uint32_t i = 0; i < 8; ++i) l.push_back(del(outpoint(0xC0, i), {}, 1));
         return list_tx(l);
       },
       K::Malformed},
      {"one stake twice",
       [=](World&) {
         // The numbers 1 and 2 would follow on correctly if the records were applied in turn. The
         // list is refused because it names the same stake twice, not because of a sequence.
         return list_tx({del(kStake, a, 1), del(kStake, {}, 2)});
       },
       K::Malformed},
      {"delegation node key does not parse",
       [=](World&) {
         Key33 bad = a;
         bad[0] = 0x07;
         return list_tx({del(kStake, bad, 1)});
       },
       K::Malformed},
      {"delegation list with a trailing byte",
       [=](World&) {
         Bytes b = list_payload({del(kStake, a, 1)});
         b.push_back(0);
         return carrying({{3, b}});
       },
       K::Malformed},
      {"coinbase with a node record",
       [=](World&) {
         return carrying({{2, node_payload(reg(node_new(), 1))}}, true);
       },
       K::InCoinbase},
      {"coinbase with delegations",
       [=](World&) {
         return carrying({{3, list_payload({del(kStake, a, 1)})}}, true);
       },
       K::InCoinbase},
      {"coinbase with an undecodable node record",
       [](World&) {
         // Breaks two rules at once: the payload doesn't decode and the transaction is a coinbase.
         // Decoding is judged first.
         return carrying({{2, Bytes{1}}}, true);
       },
       K::Malformed},
      {"other extension kinds are passed over",
       [](World&) {
         // Kinds 1 and 4 hold bytes that nothing here tries to read as records. The list of
         // records stays empty and the transaction passes.
         return carrying({{1, Bytes{1, 2}}, {4, Bytes{3}}});
       },
       std::nullopt},

      // Activation height.
      {"below the delegation height",
       [=](World& w) {
         // Together with the next case this fixes the start as inclusive: at height 1,500 a start
         // of 1,501 refuses the record and a start of 1,500 accepts it.
         w.params.helper_nodes_height = w.height + 1;
         return node_tx(reg(node_new(), 1));
       },
       K::NotYetActive},
      {"at the delegation height",
       [=](World& w) {
         w.params.helper_nodes_height = w.height;
         return node_tx(reg(node_new(), 1));
       },
       std::nullopt},
      {"mainnet never allows records",
       [](World& w) {
         // The world's own parameters are replaced, so the record has to be signed with the
         // mainnet magic from w.params and not with the captured testnet one. The expiry equals
         // the height, which is inside the window, leaving the activation height as the reason for
         // refusal.
         w.params = Params::for_network(Network::Mainnet);
         w.height = 5'000'000;
         return list_tx({signed_delegation(kStake, node_a().pub, 1, 5'000'000, staker(), w.params.magic)});
       },
       K::NotYetActive},

      // Expiry window [h, h + 1,440].
      {"expiry h - 1", [=](World&) { return node_tx(reg(node_new(), 1, 1499)); }, K::Expired},
      {"expiry h", [=](World&) { return node_tx(reg(node_new(), 1, 1500)); }, std::nullopt},
      {"expiry h + period", [=](World&) { return node_tx(reg(node_new(), 1, 2940)); }, std::nullopt},
      {"expiry h + period + 1", [=](World&) { return node_tx(reg(node_new(), 1, 2941)); }, K::Expired},
      {"delegation expiry h - 1", [=](World&) { return list_tx({del(kStake, a, 1, 1499)}); }, K::Expired},
      {"delegation expiry h + period + 1", [=](World&) { return list_tx({del(kStake, a, 1, 2941)}); },
       K::Expired},
      {"expired before any lookup", [=](World&) { return node_tx(upd(node_new(), 5, 1)); }, K::Expired},

      // Sequences.
      {"first register needs 1", [=](World&) { return node_tx(reg(node_new(), 2)); }, K::BadSequence},
      {"first register with 0", [=](World&) { return node_tx(reg(node_new(), 0)); }, K::BadSequence},
      {"register after retirement at 7 needs 8", [=](World&) { return node_tx(reg(node_retired(), 8)); },
       std::nullopt},
      {"register after retirement with 7", [=](World&) { return node_tx(reg(node_retired(), 7)); },
       K::BadSequence},
      {"register after retirement with 1", [=](World&) { return node_tx(reg(node_retired(), 1)); },
       K::BadSequence},
      {"update repeats the sequence", [=](World&) { return node_tx(upd(node_a(), 1)); }, K::BadSequence},
      {"update skips a number", [=](World&) { return node_tx(upd(node_a(), 3)); }, K::BadSequence},
      {"update with the next number", [=](World&) { return node_tx(upd(node_a(), 2)); }, std::nullopt},
      {"first delegation needs 1", [=](World&) { return list_tx({del(kStake, a, 2)}); }, K::BadSequence},
      {"delegation continues the stake's number", [=](World&) { return list_tx({del(kStakeTwo, {}, 2)}); },
       std::nullopt},
      {"delegation repeats the stake's number", [=](World&) { return list_tx({del(kStakeTwo, {}, 1)}); },
       K::BadSequence},
      {"bad sequence reported before a bad signature",
       [=](World&) {
         // node_a's stored sequence is 1, so 3 skips a number. The flipped bit breaks the
         // signature too, and the sequence error is the one reported.
         NodeRecord r = upd(node_a(), 3);
         r.signature[10] ^= 1;
         return node_tx(r);
       },
       K::BadSequence},

      // Signatures.
      {"node record signed for another transaction",
       [=](World&) {
         // Differs from the real first input in the index alone, 2 instead of 1, so the signature
         // has to cover the index as well as the transaction id.
         return node_tx(signed_node(node_record(NodeAction::Register, node_new(), 1, 1600), node_new(), magic,
                                    outpoint(0xF0, 2)));
       },
       K::BadSignature},
      {"node record signed on another network",
       [=](World&) {
         return node_tx(signed_node(node_record(NodeAction::Register, node_new(), 1, 1600), node_new(),
                                    Params::for_network(Network::Regtest).magic));
       },
       K::BadSignature},
      {"node record signed by another key",
       [=](World&) {
         // node_new's signature is valid for its own key, but a node record is verified against
         // the node key it names, here node_a's.
         return node_tx(signed_node(node_record(NodeAction::Update, node_a(), 2, 1600), node_new(), magic));
       },
       K::BadSignature},
      {"node record with a high-S signature",
       [=](World&) {
         // In ECDSA a signature with s replaced by the group order minus s satisfies the same
         // equation. Accepting both would let anyone alter a signed record's bytes without the
         // key, so the high form is refused.
         NodeRecord r = upd(node_a(), 2);
         r.signature = testing::high_s_twin(r.signature);
         return node_tx(r);
       },
       K::BadSignature},
      {"delegation signed by the node instead of the staker",
       [=](World&) { return list_tx({signed_delegation(kStake, a, 1, 1600, node_a(), magic)}); },
       K::BadSignature},
      {"delegation signed for another transaction",
       [=](World&) {
         return list_tx({signed_delegation(kStake, a, 1, 1600, staker(), magic, outpoint(1, 1))});
       },
       K::BadSignature},

      // Registration state.
      {"register of a registered key", [=](World&) { return node_tx(reg(node_a(), 2)); },
       K::AlreadyRegistered},
      {"register of a retiring key", [=](World&) { return node_tx(reg(node_retiring(), 4)); },
       K::AlreadyRegistered},
      {"update of an unknown key", [=](World&) { return node_tx(upd(node_new(), 1)); }, K::UnknownNode},
      {"retire of an unknown key", [=](World&) { return node_tx(ret(node_new(), 1)); }, K::UnknownNode},
      {"update of a retiring key", [=](World&) { return node_tx(upd(node_retiring(), 4)); }, K::UnknownNode},
      {"retire of a retiring key", [=](World&) { return node_tx(ret(node_retiring(), 4)); }, K::UnknownNode},
      {"retire of a registered key", [=](World&) { return node_tx(ret(node_a(), 2)); }, std::nullopt},
      {"delegation to an unknown key", [=](World&) { return list_tx({del(kStake, node_new().pub, 1)}); },
       K::UnknownNode},
      {"delegation to a retiring key", [=](World&) { return list_tx({del(kStake, node_retiring().pub, 1)}); },
       K::UnknownNode},

      // Self-stake minimum (100 coins on an untouched registry).
      {"register with a self-stake below the minimum",
       [=](World& w) {
         // Removing with an empty pending value takes out what add_new_stake() put in. The stake
         // map still lists the old 100 coins, so the refusal shows that the self-stake is read
         // from the weights.
         w.weights.apply_pending(w.stakes.stakes[kStakeNew], {}, DelegationWeights::Direction::Remove);
         w.weights.add_new_stake({100 * kCoin - 1, node_new().pub});
         return node_tx(reg(node_new(), 1));
       },
       K::BelowMinimum},
      {"register with exactly the minimum", [=](World&) { return node_tx(reg(node_new(), 1)); },
       std::nullopt},
      {"register with no stake at all",
       [=](World& w) {
         w.weights.apply_pending(w.stakes.stakes[kStakeNew], {}, DelegationWeights::Direction::Remove);
         return node_tx(reg(node_new(), 1));
       },
       K::BelowMinimum},
      {"register below a raised minimum",
       [=](World& w) {
         // stored() is copied, changed and wrapped in a new view, the pattern the cases below use
         // to start from another registry. The minimum becomes one unit more than node_new's 100
         // coins.
         DelegationState s = w.view.stored();
         s.min_self_stake = 100 * kCoin + 1;
         w.view = deleg::MemoryRegistryView(s);
         return node_tx(reg(node_new(), 1));
       },
       K::BelowMinimum},

      // Stakes.
      {"delegation of a coin that is not a stake", [=](World&) { return list_tx({del(kNotAStake, a, 1)}); },
       K::NotAStake},
      {"delegation to the stake's own voting key",
       [=](World&) {
         // Signed with node_new's key because that key votes with kStakeNew. node_new isn't
         // registered at this point, so the case also shows that self-delegation is judged before
         // the node is looked up.
         return list_tx({signed_delegation(kStakeNew, node_new().pub, 1, 1600, node_new(), magic)});
       },
       K::SelfDelegation},
      {"take-back without a current node", [=](World&) { return list_tx({del(kStake, {}, 1)}); },
       std::nullopt},

      // Concentration cap: 1,000,000 coins and 2 nodes give a cap of 1,000,000 coins.
      {"delegation up to the cap",
       [=](World& w) {
         w.total = 2 * kCoin * 1000;  // cap = 2 x total / 2 = 2,000 coins; node_a gets 2,000
         return list_tx({del(kStake, a, 1)});
       },
       std::nullopt},
      {"delegation over the cap",
       [=](World& w) {
         // One unit less than the case above: the cap becomes 2,000 coins minus one unit, while
         // node_a would still hold 2,000 coins.
         w.total = 2 * kCoin * 1000 - 1;
         return list_tx({del(kStake, a, 1)});
       },
       K::OverCap},

      // Counters at their end.
      {"node sequence at the u32 maximum",
       [=](World& w) {
         // The record carries 0, the value a wrapping increment of the u32 maximum would give. It
         // has to end in Overflow; if the next number were allowed to wrap, old sequence numbers
         // would become usable again. The two cases below do the same for a tombstone and for a
         // stake.
         DelegationState s = w.view.stored();
         auto e = *s.service_node(node_a().pub);
         e.sequence = kU32Max;
         s.set_entry(node_a().pub, e);
         w.view = deleg::MemoryRegistryView(s);
         return node_tx(upd(node_a(), 0));
       },
       K::Overflow},
      {"tombstone at the u32 maximum",
       [=](World& w) {
         DelegationState s = w.view.stored();
         s.set_tombstone(node_retired().pub, kU32Max);
         w.view = deleg::MemoryRegistryView(s);
         return node_tx(reg(node_retired(), 0));
       },
       K::Overflow},
      {"stake sequence at the u32 maximum",
       [=](World& w) {
         DelegationState s = w.view.stored();
         s.set_pending(kStake, PendingDelegation{kU32Max, {}, PendingChange::None, {}});
         w.view = deleg::MemoryRegistryView(s);
         return list_tx({del(kStake, a, 0)});
       },
       K::Overflow},

      // Later records see earlier ones.
      {"register then delegate in one transaction",
       [=](World&) {
         // Passes because the register is written to the view before the delegation is checked. In
         // the opposite order node_new would still be unknown. A node that is only joining can
         // thus already receive delegations.
         return carrying(
             {{2, node_payload(reg(node_new(), 1))}, {3, list_payload({del(kStake, node_new().pub, 1)})}});
       },
       std::nullopt},
      {"two stakes in one list",
       [=](World&) {
         return list_tx({del(kStake, a, 1), del(kStakeTwo, {}, 2)});
       },
       std::nullopt},
      {"retire then delegate to the retiring node",
       [=](World&) {
         // The retire takes effect for later records at once, so node_a counts as retiring by the
         // time the delegation is checked.
         return carrying({{2, node_payload(ret(node_a(), 2))}, {3, list_payload({del(kStake, a, 1)})}});
       },
       K::UnknownNode},
  };
}

// Runs the whole table and collects the error kinds that came up, so that a kind without a case is
// noticed.
TEST(DelegationRules, EveryCase) {
  std::set<K> reached;
  for (const RuleCase& c : rule_cases()) {
    World w;
    // The case may adjust the world while it builds the transaction, so this has to come before
    // run().
    const Transaction t = c.make(w);
    auto r = run(w, t);
    if (c.want) {
      // ASSERT ends the test here, since reading error() below needs a failed result.
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().kind, *c.want) << c.name << ": got " << r.error().text();
      reached.insert(r.error().kind);
    } else {
      EXPECT_TRUE(r) << c.name << ": " << r.error().text();
    }
  }
  // There are 13 error kinds, the same 13 listed in the test below. A new kind needs a case in the
  // table, a row there and a higher number here.
  EXPECT_EQ(reached.size(), 13u) << "a RecordError variant is not reached by any case";
}

TEST(DelegationRules, ErrorTextsAndNumbers) {
  const std::pair<K, const char*> texts[] = {
      {K::Malformed, "a delegation or service-node record doesn't decode, or breaks a format rule"},
      {K::InCoinbase, "delegation and service-node records aren't allowed in a coinbase"},
      {K::NotYetActive, "delegation and service-node records aren't allowed before the delegation height"},
      {K::Expired, "a record's expiry is past, or more than an epoch ahead"},
      {K::BadSequence, "a record's sequence number isn't the next one"},
      {K::BadSignature, "a record's signature is invalid"},
      {K::AlreadyRegistered, "the service node is already registered"},
      {K::UnknownNode, "the service node isn't registered, or is retiring"},
      {K::BelowMinimum, "the node's self-stake is below the minimum"},
      {K::NotAStake, "a delegation names a coin that isn't an unspent stake"},
      {K::SelfDelegation, "a stake can't be delegated to its own voting key"},
      {K::OverCap, "the delegation would put the node over the concentration cap"},
      {K::Overflow, "delegation state overflowed"},
  };
  // The numbers must run from 0 in the order of the table, Malformed being 0 and Overflow 12.
  // Putting a kind in the middle would shift the numbers after it.
  uint32_t number = 0;
  for (const auto& [kind, text] : texts) {
    const RecordError e{kind};
    EXPECT_EQ(e.text(), text);
    EXPECT_EQ(error_number(e), number++);
  }
}

// ---- what accepted records write ----

TEST(DelegationRules, RegisterStoresAJoiningEntry) {
  // Uses the retired key, whose tombstone holds 7, so the new entry has to start at 8 and not at
  // 1.
  World w;
  const NodeRecord r =
      signed_node(node_record(NodeAction::Register, node_retired(), 8, 1600), node_retired(), w.params.magic);
  ASSERT_TRUE(run(w, node_tx(r)));
  EXPECT_EQ(w.view.service_node(node_retired().pub), ServiceNodeEntry::from_register(r));
  EXPECT_EQ(w.view.service_node(node_retired().pub)->sequence, 8u);
}

// An update leaves the live terms and commission as they are. It advances the sequence and stages
// the new values beside them, with a height from which the commission applies. An unchanged
// commission is timed like a cut.
TEST(DelegationRules, UpdateStagesTermsAndCommissionTiming) {
  struct Case {
    uint16_t old_bps, new_bps;
    uint64_t from;
  };
  // At h = 1,500 with P = 1,440 and an unlock delay of 1,440.
  const Case cases[] = {{500, 400, 2880}, {500, 500, 2880}, {500, 501, 12960}, {0, 1000, 12960}};
  for (const Case& c : cases) {
    World w;
    DelegationState s = w.view.stored();
    ServiceNodeEntry before = *s.service_node(node_a().pub);
    before.commission_bps = c.old_bps;
    s.set_entry(node_a().pub, before);
    w.view = deleg::MemoryRegistryView(s);

    NodeRecord r = node_record(NodeAction::Update, node_a(), 2, 1600);
    r.commission_bps = c.new_bps;
    r = signed_node(r, node_a(), w.params.magic);
    ASSERT_TRUE(run(w, node_tx(r))) << c.new_bps;

    // Starting from the old entry makes the comparison cover every field, so an update that
    // touched the live commission would fail here.
    ServiceNodeEntry want = before;
    want.sequence = 2;
    want.pending_terms = PendingTerms{r.payout_lock, r.term_word, r.name};
    want.pending_commission = PendingCommission{c.new_bps, c.from};
    EXPECT_EQ(w.view.service_node(node_a().pub), want) << c.old_bps << " -> " << c.new_bps;
  }
}

// A cut, or an equal value, takes the first boundary strictly after h. A raise adds the larger of
// seven periods and the unlock delay to that boundary and rounds up to a boundary. With h = 1,500
// and a delay of 20,000 that is 2,880 + 20,000 = 22,880, rounded up to 16 x 1,440 = 23,040. A
// result that doesn't fit in 64 bits becomes the u64 maximum, as does a period of 0, which has no
// boundaries.
TEST(DelegationRules, CommissionHeightEdges) {
  struct Case {
    const char* name;
    uint64_t h;
    uint16_t old_bps, new_bps;
    uint64_t p, unlock, want;
  };
  const Case cases[] = {
      {"cut mid-period", 1500, 5, 4, 1440, 1440, 2880},
      {"cut on a boundary", 1440, 5, 4, 1440, 1440, 2880},
      {"cut just before a boundary", 1439, 5, 4, 1440, 1440, 1440},
      {"raise mid-period", 1500, 4, 5, 1440, 1440, 12960},
      {"raise on a boundary", 2880, 4, 5, 1440, 1440, 14400},
      {"raise with a long unlock delay", 1500, 4, 5, 1440, 20000, 23040},
      {"regtest raise", 25, 4, 5, 20, 31, 180},
      {"regtest raise, delay above 7 periods", 25, 4, 5, 20, 150, 200},
      {"cut at the top saturates", kU64Max, 5, 4, 1440, 1440, kU64Max},
      {"raise at the top saturates", kU64Max - 5000, 4, 5, 1440, 1440, kU64Max},
      {"raise with a huge delay saturates", 0, 4, 5, 1440, kU64Max, kU64Max},
      {"no period", 10, 4, 5, 0, 0, kU64Max},
  };
  for (const Case& c : cases)
    EXPECT_EQ(delegation::commission_height(c.h, c.old_bps, c.new_bps, c.p, c.unlock), c.want) << c.name;
}

// The cap divides the stake of the voter set that governs the block's
// height, not every stake at the position: node_a's 2,000 coins after the
// delegation fit a governing set of 2,000 coins (cap 2,000 with two nodes)
// and not one unit less, though every stake (2,200 coins) would let it in.
// Mainnet takes no records at all.
TEST(DelegationRules, TheCapDividesTheGoverningVoterSetOnEveryNetwork) {
  // Splits the total over two entries so that the context has to add them up. The second takes the
  // remainder, so an odd total isn't cut short: 199,999,999,999 becomes 99,999,999,999 and
  // 100,000,000,000.
  const auto voters = [](uint64_t total) {
    StakeSet set;
    StakeEntry half;
    half.amount = total / 2;
    StakeEntry rest;
    rest.amount = total - total / 2;
    set.entries = {half, rest};
    set.snapshot = true;
    return set;
  };
  struct Case {
    Network network;
    std::optional<K> fits, over;  // nothing: accepted
  };
  const Case cases[] = {
      {Network::Mainnet, K::NotYetActive, K::NotYetActive},
      {Network::Testnet, std::nullopt, K::OverCap},
      {Network::Regtest, std::nullopt, K::OverCap},
  };
  for (const Case& c : cases) {
    for (const auto& [total, want] : {std::pair{2000 * kCoin, c.fits}, std::pair{2000 * kCoin - 1, c.over}}) {
      World w;
      w.params = Params::for_network(c.network);
      // Five blocks ahead, at 1,505, falls inside the window on both networks that accept records.
      // The 1,600 used elsewhere would be too far ahead for a period as short as the 20 blocks in
      // the regtest rows above.
      const uint32_t expiry = static_cast<uint32_t>(w.height + 5);
      const Transaction t =
          list_tx({signed_delegation(kStake, node_a().pub, 1, expiry, staker(), w.params.magic)});
      auto records = delegation::decode_record(t);
      ASSERT_TRUE(records);
      const StakeSet governing = voters(total);
      // Calls the check directly instead of run(), because the total has to come from the
      // governing set through record_context() and not from w.total, which is a million coins and
      // would let both amounts in.
      auto r = delegation::check_tx_records(w.view, *records, kFirstInput, w.stakes, w.weights,
                                            record_context(w.params, w.height, governing));
      SCOPED_TRACE("network " + std::to_string(static_cast<int>(c.network)) + ", " + std::to_string(total));
      if (!want) {
        EXPECT_TRUE(r) << r.error().text();
        EXPECT_EQ(w.weights.node_weight(node_a().pub), 2000 * kCoin);
      } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, *want);
      }
    }
  }
}

// Retirement advances the sequence and sets the flag; the entry stays in the registry with its
// terms and commission untouched.
TEST(DelegationRules, RetireMarksTheEntryOnly) {
  World w;
  const ServiceNodeEntry before = *w.view.service_node(node_a().pub);
  ASSERT_TRUE(run(
      w, node_tx(signed_node(node_record(NodeAction::Retire, node_a(), 2, 1600), node_a(), w.params.magic))));
  ServiceNodeEntry want = before;
  want.sequence = 2;
  want.retiring = true;
  EXPECT_EQ(w.view.service_node(node_a().pub), want);
}

// Covers both directions in one list. Each record keeps the stake's current node and stores the
// change next to it, together with the stake's new sequence number.
TEST(DelegationRules, DelegationAndTakeBackWritePendingValuesAndWeights) {
  World w;
  const Key33 a = node_a().pub;
  const uint64_t stake = 1000 * kCoin;
  ASSERT_EQ(w.weights.self_weight(staker().pub), stake);
  ASSERT_EQ(w.weights.node_weight(a), stake);

  // kStake: none -> pending a; kStakeTwo: current a -> taken back.
  ASSERT_TRUE(run(w, list_tx({signed_delegation(kStake, a, 1, 1600, staker(), w.params.magic),
                              signed_delegation(kStakeTwo, {}, 2, 1600, staker(), w.params.magic)})));
  EXPECT_EQ(w.view.pending_entry(kStake), (PendingDelegation{1, {}, PendingChange::Delegate, a}));
  EXPECT_EQ(w.view.pending_entry(kStakeTwo), (PendingDelegation{2, a, PendingChange::TakeBack, {}}));
  // Nothing moves until a boundary: kStake still counts as self weight, and
  // a as its pending node; kStakeTwo stays with a as current.
  EXPECT_EQ(w.weights.self_weight(staker().pub), stake);
  // Made up of kStakeTwo, still current at the node although it is being taken back, and kStake,
  // which is pending. Since the staker's self weight hasn't dropped, kStake's 1,000 coins are
  // counted in both sums for now.
  EXPECT_EQ(w.weights.delegated_weight(a), 2 * stake);
}

// The check doesn't undo its own writes when it refuses a record. The caller drops the view's
// overlay and rolls back the weights, two separate steps that are both needed, and this test shows
// that they restore the starting state.
TEST(DelegationRules, RefusedBlockLeavesNothingBehind) {
  World w;
  const DelegationState stored = w.view.stored();
  const DelegationWeights weights = w.weights;
  // Has to come before the first run, since rollback_changes() below is expected to bring the
  // weights back to this point.
  w.weights.begin_changes();
  // Accepted: register node_new; then refused: over the cap after storing.
  ASSERT_TRUE(run(w, node_tx(signed_node(node_record(NodeAction::Register, node_new(), 1, 1600), node_new(),
                                         w.params.magic))));
  // A total of one unit puts the cap at two units at most, far below kStake's 1,000 coins,
  // whatever the node count is.
  w.total = 1;
  auto r = run(w, list_tx({signed_delegation(kStake, node_new().pub, 1, 1600, staker(), w.params.magic)}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, K::OverCap);
  EXPECT_TRUE(w.view.pending_entry(kStake).has_value());  // the check leaves it to the caller
  w.view.drop_overlay();
  w.weights.rollback_changes();
  EXPECT_EQ(w.view.stored(), stored);
  EXPECT_FALSE(w.view.service_node(node_new().pub));
  EXPECT_FALSE(w.view.pending_entry(kStake));
  EXPECT_EQ(w.weights, weights);
}

// Runs the same check on a registry that works directly on a DelegationState, without a view. The
// results are read back from `state` itself, so that object has to outlive the registry wrapped
// around it.
TEST(DelegationRules, LightClientStateTakesTheSameRules) {
  World w;
  DelegationState state = w.view.stored();
  StateRegistry registry(state);
  const Transaction t = carrying(
      {{2, node_payload(signed_node(node_record(NodeAction::Register, node_new(), 1, 1600), node_new(),
                                    w.params.magic))},
       {3, list_payload({signed_delegation(kStake, node_new().pub, 1, 1600, staker(), w.params.magic)})}});
  auto records = delegation::decode_record(t);
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 2u);
  ASSERT_TRUE(delegation::check_tx_records(registry, *records, kFirstInput, w.stakes, w.weights, w.ctx()));
  EXPECT_TRUE(state.service_node(node_new().pub)->joining);
  EXPECT_EQ(state.find_pending(kStake)->target, node_new().pub);
}

// With the start at the u64 maximum any record would be refused as NotYetActive. An empty list
// still passes, so transactions without records are unaffected by the activation height.
TEST(DelegationRules, NoRecordsIsNoCheck) {
  World w;
  w.params.helper_nodes_height = kU64Max;
  EXPECT_TRUE(delegation::check_tx_records(w.view, {}, kFirstInput, w.stakes, w.weights, w.ctx()));
}

// Changes go to an overlay that hides the stored entries until it is written or dropped. After
// write_overlay() the entry is stored, the later removal hides it, and dropping the overlay makes
// it visible again.
TEST(DelegationRules, MemoryViewOverlay) {
  deleg::MemoryRegistryView v;
  const Key33 k = node_a().pub;
  // An empty view starts with 10,000,000,000 units, or 100 coins, which is also what
  // self_stake_floor() gives for a total of 0.
  EXPECT_EQ(v.registry_counter(), (RegistryMeta{10'000'000'000, 0}));
  v.set_service_node(k, ServiceNodeEntry{});
  EXPECT_TRUE(v.service_node(k));
  v.write_overlay();
  v.set_service_node(k, std::nullopt);  // a removal answers too
  EXPECT_FALSE(v.service_node(k));
  v.drop_overlay();
  EXPECT_TRUE(v.service_node(k));
}

// ---- the two bounds ----

TEST(DelegationBounds, SelfStakeFloor) {
  // The floor is the total divided by 2,000, kept between 100 coins and 10,000 coins. For example
  // 20,000,000,002,000 / 2,000 = 10,000,000,001, one unit above the lower limit, while one unit
  // below 20,000,000,000,000 is still lifted to that limit.
  const std::pair<uint64_t, uint64_t> cases[] = {
      {0, 10'000'000'000},
      {19'999'999'999'999, 10'000'000'000},
      {20'000'000'000'000, 10'000'000'000},
      {20'000'000'002'000, 10'000'000'001},
      {100'000'000'000'000, 50'000'000'000},
      {2'000'000'000'000'000, 1'000'000'000'000},
      {2'000'000'000'002'000, 1'000'000'000'000},
      {10'000'000'000'000'000, 1'000'000'000'000},
      {kU64Max, 1'000'000'000'000},
  };
  for (const auto& [total, want] : cases) EXPECT_EQ(delegation::self_stake_floor(total), want) << total;
}

// The cap is the larger of twice the average stake per node, 2 x total / nodes, and 5 % of the
// total, each rounded down. From 40 nodes on the 5 % share decides. A count of 0 is treated as 1,
// which avoids a division by zero, and a result above 64 bits becomes the u64 maximum.
TEST(DelegationBounds, ConcentrationCap) {
  struct Case {
    uint64_t total;
    uint32_t nodes;
    uint64_t want;
  };
  // The rows with kU64Max check that doubling doesn't wrap: with 4 nodes the result fits again and
  // must be exactly half the total, so limiting 2 x total to 64 bits before dividing would give a
  // quarter instead.
  const Case cases[] = {
      {1000, 0, 2000},
      {1000, 1, 2000},
      {1000, 2, 1000},
      {1000, 40, 50},
      {1000, 41, 50},  // 2,000 / 41 = 48 < 5 %
      {1000, 39, 51},  // 2,000 / 39 = 51
      {19, 100, 0},
      {kU64Max, 0, kU64Max},  // 2T needs 65 bits
      {kU64Max, 1, kU64Max},
      {kU64Max, 2, kU64Max},
      {kU64Max, 4, kU64Max / 2},
      {kU64Max, kU32Max, kU64Max / 20},
  };
  for (const Case& c : cases)
    EXPECT_EQ(delegation::concentration_cap(c.total, c.nodes), c.want) << c.total << " / " << c.nodes;
}

}  // namespace
}  // namespace tallwick::consensus
