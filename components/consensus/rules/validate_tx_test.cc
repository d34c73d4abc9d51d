/*
 * Runs the two transaction checks, sanity first and then the check against coins, over tables of
 * small signed transactions. Each table row holds a function that builds a Scenario: a
 * transaction, the coins it may spend, the height and a signer per input. Most rows start from a
 * valid payment or unstake and bend one thing, then sign again when the txid or the spent output
 * has changed, so that the error or fee comes from the rule under test. One table lists the
 * expected errors, the other the exact fees, and many rules have a row on either side of their
 * limit. Coinbases and the coin view have their own tests at the end.
 */
#include "components/consensus/rules/validate_tx.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "components/common/hash.h"
#include "components/consensus/model/bls.h"
#include "components/consensus/model/tx_spend.h"
#include "components/consensus/model/tx_testing.h"
#include "components/consensus/stake/delegation.h"
#include "components/consensus/stake/ffg_signing.h"
#include "components/consensus/stake/stake.h"

namespace tallwick::consensus {
namespace {

using K = TxRuleError::Kind;
using testing::filled32;
using testing::high_s_twin;
using testing::pay_output;
using testing::sign;
using testing::sorted_keys;
using testing::test_key;
using testing::TestKey;

constexpr uint64_t kCoin = 100'000'000;
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
// With these defaults a coin is 200 blocks old when checked, past the ages of 100 for a mining
// reward and 31 for an unbonding coin on regtest that the cases below test. Cases about age set
// their own height relative to this one.
constexpr uint64_t kCoinHeight = 100;
constexpr uint64_t kCheckHeight = 300;

const Params& net(Network n) { return Params::for_network(n); }

// The lock that plain_signer satisfies for the same key: a version 0 lock over a condition of one
// key.
Hash32 key_lock(const TestKey& k) { return tx::lock_id_v0(tx::single_key_condition(k.pub)); }

// The fill byte stands in for the txid, so two coins of one scenario need different fills or
// different indexes; otherwise the second replaces the first in the view.
OutPoint op(uint8_t txid_fill, uint32_t index = 0) { return OutPoint{filled32(txid_fill), index}; }

Coin coin(TxOutput out, uint64_t height = kCoinHeight, bool coinbase = false) {
  return Coin{std::move(out), height, coinbase};
}

BlsSecretKey bls_key(uint8_t seed) {
  ByteArray<32> b{};
  b[0] = 0x1f;  // below the group order
  b[31] = seed;
  return std::move(*BlsSecretKey::from_bytes(b));
}

// A stake output with a deposit signature made for `signing` (by default the network checked).
TxOutput stake_output(uint64_t amount, const Hash32& lock, uint8_t bls_seed, const Params& signing) {
  // The same seed gives the same finality key, which is how cases build several stakes of one key
  // or of different keys. The voting key and reward lock are fixed.
  const BlsSecretKey sk = bls_key(bls_seed);
  OutputKind::Stake s;
  s.voting_key = test_key(50).pub;
  s.reward_lock = filled32(0x77);
  s.finality_key = ffg::bls_public_key(sk);
  // The deposit signature covers the finality key, the lock, the reward lock and the amount, so
  // changing one of these afterwards invalidates it. The voting key is not in the message.
  const auto msg = tx::deposit_message(s.finality_key, lock, s.reward_lock, amount);
  s.deposit_signature = ffg::bls_sign(sk, ffg_signing_hash(signing, "deposit", msg));
  return TxOutput{amount, lock, OutputKind{s}};
}

TxOutput unbonding_output(uint64_t amount, const Hash32& lock) {
  return TxOutput{amount, lock, OutputKind{OutputKind::Unbonding{}}};
}

TxOutput extension_output(uint64_t amount, std::size_t payload_len) {
  return TxOutput{amount, filled32(0x33), *OutputKind::extension(9, Bytes(payload_len, 0xEE))};
}

// Takes an amount and a lock so that cases can break the rule that both are zero; the result is
// well formed only with amount 0 and an all-zero lock.
TxOutput data_output(uint64_t amount, const Hash32& lock) {
  return TxOutput{amount, lock, *OutputKind::data(Bytes{1, 2, 3})};
}

// Makes an input's witness once the transaction's outputs are final.
using Signer = std::function<Witness(const Txid&, uint32_t index, const TxOutput& spent, uint32_t magic)>;

// The signature covers the spent output as well as the txid and the input index, so `spent` must
// equal the coin in the view or the check will see a different message.
Signer plain_signer(const TestKey& k) {
  return [k](const Txid& txid, uint32_t i, const TxOutput& spent, uint32_t magic) {
    Witness::Plain p{1, {k.pub}, {{0, sign(k, tx::sighash_v1(magic, txid, i, spent))}}};
    return Witness(p);
  };
}

// Branch `index` of `policy`, signed by `keys` (the branch's keys, sorted, threshold of them).
Signer branch_signer(const BranchPolicy& policy, std::size_t index, std::vector<TestKey> keys) {
  return [policy, index, keys](const Txid& txid, uint32_t i, const TxOutput& spent, uint32_t magic) {
    // The signed message uses the branch's position as branch_at reports it, not `index`. `keys`
    // needs at least `threshold` entries, since the loop reads keys[0] up to keys[threshold - 1].
    Witness::Branch b = *tx::branch_at(policy, index);
    const Hash32 h = tx::sighash_v2(magic, txid, i, spent, b.position);
    for (uint8_t n = 0; n < b.threshold; ++n) b.signatures.push_back({n, sign(keys[n], h)});
    return Witness(b);
  };
}

Signer claim_signer(const SpendPolicy& policy, const Hash32& secret, const TestKey& k) {
  return [policy, secret, k](const Txid& txid, uint32_t i, const TxOutput& spent, uint32_t magic) {
    // The last argument of sighash_v3 is 0 for a claim and 1 for a refund, so a signature made for
    // one path does not serve the other.
    return tx::hash_lock_claim_witness(policy, secret,
                                       {{0, sign(k, tx::sighash_v3(magic, txid, i, spent, 0))}});
  };
}

Signer refund_signer(const SpendPolicy& policy, const TestKey& k) {
  return [policy, k](const Txid& txid, uint32_t i, const TxOutput& spent, uint32_t magic) {
    return tx::hash_lock_refund_witness(policy, {{0, sign(k, tx::sighash_v3(magic, txid, i, spent, 1))}});
  };
}

// A program witness that only reveals its body.
Signer program_signer(uint8_t version, Bytes program) {
  // Ignores the txid, the spent output and the magic: nothing is signed, so such a witness stays
  // right when the transaction changes.
  return [version, program](const Txid&, uint32_t, const TxOutput&, uint32_t) {
    return Witness(Witness::Program{version, program, {}});
  };
}

// The version is part of the hash tag, for example "TLWK/lock/v9" for version 9, so the same body
// under two versions gives two locks.
Hash32 program_lock(uint8_t version, ByteView program) {
  return common::hash::tagged_hash(fmt::format("TLWK/lock/v{}", unsigned{version}), program);
}

// A transaction with everything needed to sign and check it. `spent` and `signers` run parallel to
// tx.inputs, which holds as long as inputs are added through spend().
struct Scenario {
  Network network = Network::Regtest;
  Transaction tx;
  CoinView view;
  uint64_t height = kCheckHeight;
  bool skip_sanity = false;  // run the contextual check alone
  // The outputs the signers sign over, kept apart from the view. A case that edits a coin's amount
  // or kind in the view must edit it here too, or the signature covers the old output and fails
  // for that reason.
  std::vector<TxOutput> spent;
  std::vector<Signer> signers;

  const Params& params() const { return net(network); }

  // Adds the input with an empty witness; sign_all() fills it later, once the outputs are known.
  // With `in_view` false the input is still signed, but its coin is absent from the view, as for a
  // coin that does not exist.
  void spend(const OutPoint& prev, const Coin& c, Signer s, bool in_view = true) {
    tx.inputs.push_back(TxInput{prev, Witness{}});
    spent.push_back(c.output);
    signers.push_back(std::move(s));
    if (in_view) view[prev] = c;
  }

  // Fills in every witness; call again after changing anything the txid covers.
  Scenario& sign_all() {
    // Taken once for the whole loop, since filling in witnesses does not change the txid.
    const Txid txid = tx::txid(tx);
    const uint32_t magic = tx::magic_u32(params().magic);
    // A null signer leaves the input's witness as it is, which lets a case place one by hand.
    for (std::size_t i = 0; i < tx.inputs.size(); ++i)
      if (signers[i]) tx.inputs[i].witness = signers[i](txid, static_cast<uint32_t>(i), spent[i], magic);
    return *this;
  }

  // Sanity errors come back before the coins are looked at, so a case that fails there need not be
  // signed again. With `skip_sanity` the check against the coins must find the error by itself.
  Result<uint64_t, TxRuleError> check() const {
    if (!skip_sanity) TW_TRY(validate::check_tx_sanity(tx));
    return validate::check_tx_inputs(tx, view, height, params());
  }
};

const TestKey& alice() {
  static const TestKey k = test_key(1);
  return k;
}
const TestKey& bob() {
  static const TestKey k = test_key(2);
  return k;
}

// One 10-coin coin of alice's, spent to bob with a fee of 1 coin.
Scenario payment(uint32_t version = 2) {
  Scenario s;
  s.tx.version = version;
  // The coin pays 10 and the output 9, so the fee is 100,000,000 units. Cases that change the
  // output or the coin start from these numbers.
  s.spend(op(1), coin(pay_output(10 * kCoin, key_lock(alice()))), plain_signer(alice()));
  s.tx.outputs.push_back(pay_output(9 * kCoin, key_lock(bob())));
  s.sign_all();
  return s;
}

// Alice's 20-coin stake of finality key `seed`, moved into one unbonding output.
Scenario unstake(uint64_t fee = kCoin / 1000, uint8_t seed = 1) {
  Scenario s;
  const Coin c = coin(stake_output(20 * kCoin, key_lock(alice()), seed, s.params()));
  s.spend(op(5), c, plain_signer(alice()));
  // Input and output use the same lock, so the rule about a stake leaving its policy does not come
  // into play. The default fee is 100,000 units, below both fee caps.
  s.tx.outputs.push_back(unbonding_output(20 * kCoin - fee, key_lock(alice())));
  s.sign_all();
  return s;
}

// An unstake of one stake paying `fee`, made 4 + 1 + 8 + `ext_bytes` bytes
// longer by a version 3 extension when `ext_bytes` is non-zero.
constexpr std::size_t kPadToStakeCap = 50;  // 263 bytes: the per-stake cap is the lower
Scenario unstake_paying(uint64_t fee, std::size_t ext_bytes) {
  Scenario s = unstake(fee);
  if (ext_bytes) {
    s.tx.version = 3;
    s.tx.extensions = {{7, Bytes(ext_bytes, 0x42)}};
    // The extension changes the transaction that was signed in unstake(), so the witness has to be
    // made again.
    s.sign_all();
  }
  // The sizes decide which cap binds. At 200 bytes, 1,000 per byte allows 200,000 units, less than
  // the 250,000 per stake. At 200 + 4 + 1 + 8 + 50 = 263 bytes it would allow 263,000, so the
  // 250,000 per stake is the lower. If the encoding changes size, this fails first and the fee
  // cases need new numbers.
  EXPECT_EQ(tx::encoded_size(s.tx), ext_bytes ? 263u : 200u);
  return s;
}

// A branch policy: alice at once, or bob after `wait` blocks.
BranchPolicy waiting_policy(uint32_t wait) {
  // Branch 0 has no wait and branch 1 has `wait`; the signers pick between them by that index.
  return BranchPolicy{{PolicyBranch{0, 1, {alice().pub}}, PolicyBranch{wait, 1, {bob().pub}}}};
}

const Hash32& swap_secret() {
  static const Hash32 s = filled32(0x5E);
  return s;
}

// Claim by alice with the secret, or refund to bob after `timeout` blocks.
SpendPolicy swap_policy(uint32_t timeout) {
  // The lock hashes the whole policy, timeout included, so the signer given to hash_lock_spend or
  // hash_locked_unstake must be built from the same timeout as the coin.
  return SpendPolicy{common::hash::sha256(swap_secret()), KeySet{1, {alice().pub}}, timeout,
                     KeySet{1, {bob().pub}}};
}

Scenario hash_lock_spend(Network n, Signer s, uint32_t timeout = 10) {
  Scenario sc;
  sc.network = n;
  sc.tx.version = 3;
  // The magic signed comes from `network`, which is therefore set before sign_all(). The height is
  // not signed, so callers may change it on the returned scenario.
  sc.spend(op(6), coin(pay_output(10 * kCoin, tx::lock_id_v2(swap_policy(timeout)))), std::move(s));
  sc.tx.outputs.push_back(pay_output(9 * kCoin, key_lock(bob())));
  sc.sign_all();
  return sc;
}

// A 20-coin stake under the hash lock of `timeout`, unstaked to `to` with a fee of 1,000 units.
Scenario hash_locked_unstake(Signer signer, uint32_t timeout, const Hash32& to) {
  Scenario s;
  s.tx.version = 3;
  s.spend(op(6), coin(stake_output(20 * kCoin, tx::lock_id_v2(swap_policy(timeout)), 1, s.params())),
          std::move(signer));
  // `to` is the lock of the unbonding output. Passing the policy's own lock keeps the stake under
  // it, and passing another moves the stake away.
  s.tx.outputs.push_back(unbonding_output(20 * kCoin - 1000, to));
  return s.sign_all();
}

// Adds extension outputs of one unit each until the full encoding is `target` bytes.
void pad_to(Transaction& t, uint64_t target) {
  // kMin is what one extension output with an empty payload adds to the encoding. A gap smaller
  // than that cannot be filled, so the loop must not leave one.
  constexpr uint64_t kMin = 45, kMax = 45 + kMaxExtensionPayload;
  for (;;) {
    const uint64_t size = tx::encoded_size(t);
    // A failed ASSERT returns from this function and not from its caller, and it needs a void
    // return type; the calling case goes on with whatever size was reached.
    ASSERT_LE(size, target);
    const uint64_t need = target - size;
    if (need == 0) return;
    ASSERT_GE(need, kMin);
    if (need <= kMax) {
      t.outputs.push_back(extension_output(1, need - kMin));
    } else if (need <= kMax + kMin) {
      // One full output would leave fewer than 45 bytes here, or exactly 45 at the top of the
      // range. Making it 45 bytes shorter than the gap leaves room for exactly one empty output.
      // With a gap of kMax + 1, this output takes kMax - 44 bytes and the next pass adds the last
      // 45.
      t.outputs.push_back(extension_output(1, need - 2 * kMin));
    } else {
      t.outputs.push_back(extension_output(1, kMaxExtensionPayload));
    }
  }
}

// ---- every rule error, reached from signed transactions ----

struct RuleCase {
  // `make` builds a fresh scenario on each call, so cases cannot affect one another. `want` is
  // compared whole, including the input index where the error carries one.
  const char* name;
  std::function<Scenario()> make;
  TxRuleError want;
};

// `of` is for errors about the whole transaction and `at` for errors that name an input, counted
// from zero.
TxRuleError of(K k) { return TxRuleError::of(k); }
TxRuleError at(K k, uint64_t i) { return TxRuleError::at(k, i); }

// One row per way to break a rule. A row that needs to get as far as the coins signs again after
// its change; otherwise BadSignature could hide the error it is after.
std::vector<RuleCase> rule_cases() {
  return {
      {"version 1",
       [] {
         auto s = payment();
         s.tx.version = 1;
         return s;
       },
       TxRuleError::bad_version(1)},
      {"version 4",
       [] {
         auto s = payment();
         s.tx.version = 4;
         return s;
       },
       TxRuleError::bad_version(4)},
      {"extension on version 2",
       [] {
         auto s = payment();
         s.tx.extensions = {{5, {}}};
         return s;
       },
       of(K::BadExtensions)},
      {"extension kinds 5 and 5",
       [] {
         auto s = payment(3);
         s.tx.extensions = {{5, {}}, {5, {}}};
         return s;
       },
       of(K::BadExtensions)},
      {"extension kinds fall as unsigned numbers",
       [] {
         auto s = payment(3);
         // As signed 32-bit numbers these would be -1 and 1, in rising order. Compared unsigned,
         // they fall and are refused.
         s.tx.extensions = {{0xFFFFFFFF, {}}, {1, {}}};
         return s;
       },
       of(K::BadExtensions)},
      {"nine extensions",
       [] {
         auto s = payment(3);
         // Kinds 4 to 12 rise and carry no data, so neither the order nor the size limit is
         // broken, just the count.
         for (uint32_t k = 4; k < 13; ++k) s.tx.extensions.push_back({k, {}});
         return s;
       },
       of(K::BadExtensions)},
      {"extension data of 1,025 bytes",
       [] {
         auto s = payment(3);
         // The limit is on the sum: 1,000 + 25 = 1,025, though neither extension reaches 1,024
         // alone.
         s.tx.extensions = {{4, Bytes(1000)}, {5, Bytes(25)}};
         return s;
       },
       of(K::BadExtensions)},
      {"node record that does not decode",
       [] {
         auto s = payment(3);
         s.tx.extensions = {{2, Bytes{1, 2, 3}}};
         return s;
       },
       TxRuleError::record_error(RecordError{RecordError::Kind::Malformed})},
      {"node record in a coinbase",
       [] {
         Scenario s;
         s.tx.version = 3;
         Bytes rec;
         // A transaction without inputs is a coinbase. The record is a real encoding, unlike the
         // three loose bytes of the case above, because here its place is what is wrong.
         NodeRecord{}.encode(rec);
         s.tx.extensions = {{2, rec}};
         return s;
       },
       TxRuleError::record_error(RecordError{RecordError::Kind::InCoinbase})},
      {"2,001 outputs",
       [] {
         auto s = payment();
         s.tx.outputs.assign(2001, pay_output(1, key_lock(bob())));
         return s;
       },
       of(K::TooManyItems)},
      {"2,001 inputs",
       [] {
         auto s = payment();
         // The payment's own input makes 2,001. The added outpoints differ by index, so no
         // duplicate is involved.
         for (uint32_t i = 0; i < 2000; ++i) s.tx.inputs.push_back({op(2, i), Witness{}});
         return s;
       },
       of(K::TooManyItems)},
      {"100,001 bytes",
       [] {
         auto s = payment();
         pad_to(s.tx, 100'001);
         return s.sign_all();
       },
       of(K::TooLarge)},
      {"outputs overflow 64 bits",
       [] {
         auto s = payment();
         // The sum wraps to 0 in 64 bits, so a check that looked at the wrapped total would see
         // outputs worth nothing.
         s.tx.outputs = {pay_output(kU64Max, key_lock(bob())), pay_output(1, key_lock(bob()))};
         return s;
       },
       of(K::OutputOverflow)},
      {"outputs one unit above the supply cap",
       [] {
         auto s = payment();
         // Gives the same error as a sum that does not fit 64 bits; the passing table has the
         // matching row that ends exactly on the cap.
         s.tx.outputs = {pay_output(kMaxSupply, key_lock(bob())), pay_output(1, key_lock(bob()))};
         return s;
       },
       of(K::OutputOverflow)},
      {"no outputs",
       [] {
         auto s = payment();
         s.tx.outputs.clear();
         return s.sign_all();
       },
       of(K::NoOutputs)},
      {"pay output of zero",
       [] {
         auto s = payment();
         s.tx.outputs.push_back(pay_output(0, key_lock(bob())));
         return s;
       },
       of(K::ZeroOutput)},
      {"extension output of zero",
       [] {
         auto s = payment();
         s.tx.outputs.push_back(extension_output(0, 4));
         return s;
       },
       of(K::ZeroOutput)},
      {"two data outputs",
       [] {
         auto s = payment();
         // Each of the two is well formed alone, with no amount and an all-zero lock, so the
         // second one's presence is what breaks the rule.
         s.tx.outputs.push_back(data_output(0, Hash32{}));
         s.tx.outputs.push_back(data_output(0, Hash32{}));
         return s;
       },
       of(K::BadDataOutput)},
      {"data output with an amount",
       [] {
         auto s = payment();
         s.tx.outputs.push_back(data_output(1, Hash32{}));
         return s;
       },
       of(K::BadDataOutput)},
      {"data output with a lock",
       [] {
         auto s = payment();
         s.tx.outputs.push_back(data_output(0, filled32(1)));
         return s;
       },
       of(K::BadDataOutput)},
      {"stake with an unparsable voting key",
       [] {
         auto s = payment();
         TxOutput o = stake_output(9 * kCoin, key_lock(bob()), 1, s.params());
         std::get<OutputKind::Stake>(o.kind.value).voting_key = Key33{};
         s.tx.outputs = {o};
         return s;
       },
       of(K::BadVoteKey)},
      {"stake with the point at infinity as finality key",
       [] {
         auto s = payment();
         TxOutput o = stake_output(9 * kCoin, key_lock(bob()), 1, s.params());
         // 0xC0 followed by zeros is the standard compressed form of the point at infinity. It
         // decodes as a point, so the key has to be refused for its value and not for its
         // encoding.
         BlsKey48 infinity{};
         infinity[0] = 0xC0;
         std::get<OutputKind::Stake>(o.kind.value).finality_key = infinity;
         s.tx.outputs = {o};
         return s;
       },
       of(K::BadFfgKey)},
      {"the same coin twice",
       [] {
         auto s = payment();
         // Both inputs are signed for their own index, so the repeated outpoint is what is left to
         // refuse.
         s.spend(op(1), s.view.at(op(1)), plain_signer(alice()));
         return s.sign_all();
       },
       of(K::DuplicateInput)},
      {"branch witness on version 2",
       [] {
         Scenario s;
         // The transaction keeps its default version; apart from that the lock, the branch and the
         // signature fit together.
         s.spend(op(1), coin(pay_output(10 * kCoin, tx::policy_lock_id(waiting_policy(0)))),
                 branch_signer(waiting_policy(0), 0, {alice()}));
         s.tx.outputs.push_back(pay_output(9 * kCoin, key_lock(bob())));
         return s.sign_all();
       },
       of(K::BadWitness)},
      {"branch at position 4 of 3 siblings",
       [] {
         auto s = payment(3);
         Witness::Branch b{4, 0, {filled32(1), filled32(2), filled32(3)}, 1, {alice().pub}, {{0, Sig64{}}}};
         s.tx.inputs[0].witness = Witness(b);
         return s;
       },
       of(K::BadWitness)},
      {"program witness of version 1",
       [] {
         auto s = payment(3);
         s.tx.inputs[0].witness = Witness(Witness::Program{1, {}, {}});
         return s;
       },
       of(K::BadWitness)},
      {"threshold 0",
       [] {
         auto s = payment();
         std::get<Witness::Plain>(s.tx.inputs[0].witness.form).threshold = 0;
         return s;
       },
       of(K::BadCondition)},
      {"two signatures for one key",
       [] {
         auto s = payment();
         auto& p = std::get<Witness::Plain>(s.tx.inputs[0].witness.form);
         // The copied signature is valid, but it names key 0 a second time. Counting it twice
         // would let one key meet a threshold of two.
         p.signatures.push_back(p.signatures[0]);
         return s;
       },
       of(K::BadSignatureList)},
      {"coinbase",
       [] {
         Scenario s;
         s.tx.outputs.push_back(pay_output(kCoin, key_lock(bob())));
         return s;
       },
       of(K::UnexpectedCoinbase)},
      {"locked until 500, checked at 499",
       [] {
         auto s = payment();
         // A lock time of 500 is met at height 500, as the passing table shows, and not yet at
         // 499.
         s.tx.lock_time = 500;
         s.height = 499;
         return s.sign_all();
       },
       of(K::NotFinal)},
      {"third input spends a missing coin",
       [] {
         auto s = payment();
         s.spend(op(2), coin(pay_output(kCoin, key_lock(alice()))), plain_signer(alice()));
         // The first two coins are in the view and the third is not, so the error must name index
         // 2 and not simply the first input.
         s.spend(op(3), coin(pay_output(kCoin, key_lock(alice()))), plain_signer(alice()), false);
         return s.sign_all();
       },
       at(K::MissingInput, 2)},
      {"mining reward at age 99",
       [] {
         auto s = payment();
         // The signature covers the spent output but not this flag or the coin's height, so no new
         // signature is needed.
         s.view.at(op(1)).coinbase = true;
         s.height = kCoinHeight + 99;
         return s;
       },
       at(K::ImmatureCoinbase, 0)},
      {"signed by another key",
       [] {
         auto s = payment();
         // Bob's signature is correct for the key he reveals, but that key does not hash to
         // alice's lock, hence WrongCondition and not BadSignature.
         s.signers[0] = plain_signer(bob());
         return s.sign_all();
       },
       at(K::WrongCondition, 0)},
      {"revealed key does not parse (sanity skipped)",
       [] {
         Key33 bad;
         bad.fill(0xFF);
         // The prefix marks a compressed key, but an x coordinate of all one bits is larger than a
         // 256-bit field prime, so it does not parse. The lock is made from this same key, which
         // lets the check get past the condition to the key itself.
         bad[0] = 0x02;
         Scenario s;
         s.skip_sanity = true;
         s.spend(op(1), coin(pay_output(10 * kCoin, tx::lock_id_v0(KeySet{1, {bad}}))), nullptr);
         s.tx.outputs.push_back(pay_output(9 * kCoin, key_lock(bob())));
         s.tx.inputs[0].witness = Witness(Witness::Plain{1, {bad}, {{0, Sig64{}}}});
         return s;
       },
       at(K::BadPubkey, 0)},
      {"signature over another transaction",
       [] {
         auto s = payment();
         const Witness w = s.tx.inputs[0].witness;
         // Changing the amount changes the txid while the witness stays the one made before. The
         // outputs get smaller, so this is not an overspend.
         s.tx.outputs[0].amount -= 1;
         s.tx.inputs[0].witness = w;
         return s;
       },
       at(K::BadSignature, 0)},
      {"high-S twin of a valid signature",
       [] {
         auto s = payment();
         auto& sig = std::get<Witness::Plain>(s.tx.inputs[0].witness.form).signatures[0].signature;
         // The twin also satisfies the plain ECDSA equation, so accepting it would give one spend
         // two valid witnesses. It must not be signed again here, as that would put the low-S form
         // back.
         sig = high_s_twin(sig);
         return s;
       },
       at(K::BadSignature, 0)},
      {"inputs overflow 64 bits",
       [] {
         auto s = payment();
         // The amounts add up to one more than 64 bits hold and would wrap to 0. The same value
         // goes into `spent`, so that the signature is valid and the sum is what fails.
         s.view.at(op(1)).output.amount = kU64Max;
         s.spend(op(2), coin(pay_output(1, key_lock(alice()))), plain_signer(alice()));
         s.spent[0].amount = kU64Max;
         return s.sign_all();
       },
       of(K::InputOverflow)},
      {"outputs worth more than inputs",
       [] {
         auto s = payment();
         s.tx.outputs[0].amount = 10 * kCoin + 1;
         return s.sign_all();
       },
       of(K::Overspend)},
      {"outputs overflow 64 bits (sanity skipped)",
       [] {
         auto s = payment();
         // Sanity reports the same error first, so it is skipped to reach the sum made against the
         // coins. Wrapped to 0, that sum would make the whole 10-coin input look like a fee.
         s.skip_sanity = true;
         s.tx.outputs = {pay_output(kU64Max, key_lock(bob())), pay_output(1, key_lock(bob()))};
         return s.sign_all();
       },
       of(K::OutputOverflow)},
      {"stake one unit below the minimum",
       [] {
         auto s = payment();
         // The coin is raised to 100 so that the stake is not an overspend. The deposit is signed
         // for the lowered amount, so its signature is good and the size is what fails.
         s.view.at(op(1)).output.amount = 100 * kCoin;
         s.spent[0].amount = 100 * kCoin;
         s.tx.outputs = {stake_output(s.params().min_stake - 1, key_lock(bob()), 1, s.params())};
         return s.sign_all();
       },
       of(K::StakeTooSmall)},
      {"deposit signed for another network",
       [] {
         auto s = payment();
         s.view.at(op(1)).output.amount = 100 * kCoin;
         s.spent[0].amount = 100 * kCoin;
         s.tx.outputs = {stake_output(50 * kCoin, key_lock(bob()), 1, net(Network::Testnet))};
         return s.sign_all();
       },
       of(K::BadDepositSignature)},
      {"deposit signed for another amount",
       [] {
         auto s = payment();
         s.view.at(op(1)).output.amount = 100 * kCoin;
         s.spent[0].amount = 100 * kCoin;
         TxOutput o = stake_output(50 * kCoin, key_lock(bob()), 1, s.params());
         // The deposit was signed for exactly 50 coins, so one more unit makes its message differ.
         // The input's signature is made afterwards and is valid.
         o.amount += 1;
         s.tx.outputs = {o};
         return s.sign_all();
       },
       of(K::BadDepositSignature)},
      {"stakes of two finality keys",
       [] {
         auto s = unstake();
         // Seed 2 gives this stake another finality key than the first one's seed 1, while the
         // locks and outputs match.
         s.spend(op(7), coin(stake_output(20 * kCoin, key_lock(alice()), 2, s.params())),
                 plain_signer(alice()));
         s.tx.outputs.push_back(unbonding_output(20 * kCoin, key_lock(alice())));
         return s.sign_all();
       },
       of(K::StakesOfSeveralKeys)},
      {"unbonding coin at age 30 on regtest",
       [] {
         auto s = payment();
         s.view.at(op(1)).output.kind = OutputKind{OutputKind::Unbonding{}};
         s.spent[0].kind = OutputKind{OutputKind::Unbonding{}};
         // At age 30 the coin is still held, and at 31 it can be spent, as the passing table
         // shows.
         s.height = kCoinHeight + 30;
         return s.sign_all();
       },
       at(K::StillUnbonding, 0)},
      {"stake and a plain coin",
       [] {
         auto s = unstake();
         // With no added output the extra coin would go to the fee, far over both caps. The
         // expected BadUnstake shows that the mix of inputs is reported before the fee.
         s.spend(op(1), coin(pay_output(kCoin, key_lock(alice()))), plain_signer(alice()));
         return s.sign_all();
       },
       of(K::BadUnstake)},
      {"unstake with a pay output",
       [] {
         // The unstake starts with a fee of 200,000 units and the pay output takes 100,000 of it,
         // so the amounts and the fee are fine and the output's kind is what is refused.
         auto s = unstake(2 * kCoin / 1000);
         s.tx.outputs.push_back(pay_output(kCoin / 1000, key_lock(bob())));
         return s.sign_all();
       },
       of(K::BadUnstake)},
      {"unbonding output without a stake",
       [] {
         auto s = payment();
         s.tx.outputs[0].kind = OutputKind{OutputKind::Unbonding{}};
         return s.sign_all();
       },
       of(K::UnexpectedUnbonding)},
      {"unstake fee one unit above 250,000 per stake", [] { return unstake_paying(250'001, kPadToStakeCap); },
       of(K::UnstakeFeeTooHigh)},
      {"unstake fee one unit above 1,000 per byte", [] { return unstake_paying(200'001, 0); },
       of(K::UnstakeFeeTooHigh)},
      {"spends a data output",
       [] {
         auto s = payment();
         s.view.at(op(1)).output.kind = *OutputKind::data({});
         s.spent[0].kind = *OutputKind::data({});
         return s.sign_all();
       },
       at(K::SpendsData, 0)},
      {"branch one block before its wait",
       [] {
         Scenario s;
         s.tx.version = 3;
         s.spend(op(1), coin(pay_output(10 * kCoin, tx::policy_lock_id(waiting_policy(10)))),
                 branch_signer(waiting_policy(10), 1, {bob()}));
         s.tx.outputs.push_back(pay_output(9 * kCoin, key_lock(bob())));
         // The coin's age is 9 against a wait of 10; one block later the same spend passes.
         s.height = kCoinHeight + 9;
         return s.sign_all();
       },
       at(K::TooSoon, 0)},
      {"refund one block before its timeout",
       [] {
         auto s = hash_lock_spend(Network::Regtest, refund_signer(swap_policy(10), bob()));
         s.height = kCoinHeight + 9;
         return s;
       },
       at(K::TooSoon, 0)},
      {"stake unstaked through a waited branch to another lock",
       [] {
         Scenario s;
         s.tx.version = 3;
         const Hash32 lock = tx::policy_lock_id(waiting_policy(5));
         s.spend(op(5), coin(stake_output(20 * kCoin, lock, 1, s.params())),
                 branch_signer(waiting_policy(5), 1, {bob()}));
         // The wait of 5 is long over at age 200, so the branch itself is open. A stake spent
         // through a branch with a wait must keep its lock, and this output goes to bob's own lock
         // instead.
         s.tx.outputs.push_back(unbonding_output(20 * kCoin - 1000, key_lock(bob())));
         return s.sign_all();
       },
       at(K::UnstakeLeavesPolicy, 0)},
      {"stake refunded after a timeout, unstaked to another lock",
       [] { return hash_locked_unstake(refund_signer(swap_policy(10), bob()), 10, key_lock(bob())); },
       at(K::UnstakeLeavesPolicy, 0)},
      {"hash lock revealed without data on regtest at height 0",
       [] {
         auto s = hash_lock_spend(Network::Regtest, program_signer(2, swap_policy(10).encode()));
         // The coin and the check are both at height 0, which shows that regtest applies the rule
         // from its first block.
         s.view.at(op(6)).height = 0;
         s.height = 0;
         return s;
       },
       of(K::BadHashLock)},
      {"hash lock revealed without data on regtest",
       [] { return hash_lock_spend(Network::Regtest, program_signer(2, swap_policy(10).encode())); },
       of(K::BadHashLock)},
      {"claim with the wrong secret",
       [] {
         // 0x5F differs from the real secret's 0x5E fill, so its SHA-256 is not the one in the
         // policy, though alice's signature and the lock are right.
         return hash_lock_spend(Network::Regtest, claim_signer(swap_policy(10), filled32(0x5F), alice()));
       },
       at(K::WrongSecret, 0)},
  };
}

TEST(TxRules, EachRuleFailsWithItsError) {
  for (const RuleCase& c : rule_cases()) {
    const Scenario s = c.make();
    const auto r = s.check();
    // Stops at the first case that passes by mistake, since error() needs a result that holds an
    // error.
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.want) << c.name << ": got " << r.error().debug() << ", want " << c.want.debug();
  }
}

TEST(TxRules, TheTableReachesEveryVariant) {
  std::set<unsigned> seen;
  for (const RuleCase& c : rule_cases()) seen.insert(static_cast<unsigned>(c.want.kind));
  // Relies on the kinds being numbered from 0 without gaps and on WrongSecret being the last. A
  // kind added after it needs a new bound here as well as a row in the table.
  for (unsigned k = 0; k <= static_cast<unsigned>(K::WrongSecret); ++k)
    EXPECT_TRUE(seen.count(k)) << "no case for " << TxRuleError::of(static_cast<K>(k)).debug();
}

const RuleCase& rule_case(std::string_view name) {
  // Built once and kept, so the returned reference stays valid. A name that matches no row aborts
  // the run.
  static const std::vector<RuleCase> cases = rule_cases();
  for (const RuleCase& c : cases)
    if (c.name == name) return c;
  std::abort();
}

TEST(TxRules, MissingThirdInputNamesIndexTwo) {
  const auto r = rule_case("third input spends a missing coin").make().check();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().debug(), "MissingInput(2)");
  EXPECT_EQ(r.error().text(), "input 2 spends a coin that does not exist or is already spent");
}

// ---- transactions that pass, and the fee they pay ----

struct PassCase {
  // `fee` is the exact value the check must return, in units: what the inputs are worth beyond the
  // outputs.
  const char* name;
  std::function<Scenario()> make;
  uint64_t fee;
};

std::vector<PassCase> pass_cases() {
  return {
      {"plain payment", [] { return payment(); }, kCoin},
      {"version 3 payment", [] { return payment(3); }, kCoin},
      {"mining reward at age 100",
       [] {
         auto s = payment();
         s.view.at(op(1)).coinbase = true;
         s.height = kCoinHeight + 100;
         return s;
       },
       kCoin},
      {"coin created above the checked height has age 0",
       [] {
         auto s = payment();
         // The coin's height is 305 and the check's 300; subtracted as unsigned numbers, that
         // would wrap to a huge age. A plain output asks for no minimum age, so the spend passes
         // at age 0.
         s.view.at(op(1)).height = kCheckHeight + 5;
         return s;
       },
       kCoin},
      {"locked until 500, checked at 500",
       [] {
         auto s = payment();
         s.tx.lock_time = 500;
         s.height = 500;
         return s.sign_all();
       },
       kCoin},
      {"unbonding coin at age 31 on regtest",
       [] {
         auto s = payment();
         s.view.at(op(1)).output.kind = OutputKind{OutputKind::Unbonding{}};
         s.spent[0].kind = OutputKind{OutputKind::Unbonding{}};
         s.height = kCoinHeight + 31;
         return s.sign_all();
       },
       kCoin},
      {"branch at exactly its wait",
       [] {
         Scenario s;
         s.tx.version = 3;
         s.spend(op(1), coin(pay_output(10 * kCoin, tx::policy_lock_id(waiting_policy(10)))),
                 branch_signer(waiting_policy(10), 1, {bob()}));
         s.tx.outputs.push_back(pay_output(9 * kCoin, key_lock(bob())));
         s.height = kCoinHeight + 10;
         return s.sign_all();
       },
       kCoin},
      {"extension coin spent with any well-formed witness",
       [] {
         auto s = payment();
         // Neither `spent` nor the signer follows this change: bob signs over the old output, and
         // his key does not match the lock. The spend passes all the same, because the witness of
         // an extension coin is checked for its form alone.
         s.view.at(op(1)).output = extension_output(10 * kCoin, 3);
         s.signers[0] = plain_signer(bob());
         return s.sign_all();
       },
       kCoin},
      {"reserved program version 9 needs only its body",
       [] {
         Scenario s;
         s.tx.version = 3;
         const Bytes body{9, 9, 9};
         // The lock is the tagged hash of the body under version 9, and revealing that body is
         // enough to spend; there is no signature.
         s.spend(op(1), coin(pay_output(10 * kCoin, program_lock(9, body))), program_signer(9, body));
         s.tx.outputs.push_back(pay_output(9 * kCoin, key_lock(bob())));
         return s.sign_all();
       },
       kCoin},
      {"stake with a valid deposit signature",
       [] {
         auto s = payment();
         s.view.at(op(1)).output.amount = 100 * kCoin;
         s.spent[0].amount = 100 * kCoin;
         // The least amount that passes, one unit above the StakeTooSmall case. What remains of
         // the 100 coins is the fee, as the caps on fees apply to unstakes.
         s.tx.outputs = {stake_output(s.params().min_stake, key_lock(bob()), 1, s.params())};
         return s.sign_all();
       },
       100 * kCoin - net(Network::Regtest).min_stake},
      {"unstake of two stakes of one finality key",
       [] {
         // The first stake moves without a fee and the second leaves 1,000 units: 20 + 30 coins go
         // in and 50 coins less 1,000 units come out. Both stakes use seed 1, which makes them
         // stakes of one finality key.
         auto s = unstake(0);
         s.spend(op(7), coin(stake_output(30 * kCoin, key_lock(alice()), 1, s.params())),
                 plain_signer(alice()));
         s.tx.outputs.push_back(unbonding_output(30 * kCoin - 1000, key_lock(alice())));
         return s.sign_all();
       },
       1000},
      {"unstake fee of 250,000 per stake", [] { return unstake_paying(250'000, kPadToStakeCap); }, 250'000},
      {"unstake fee of 1,000 per byte", [] { return unstake_paying(200'000, 0); }, 200'000},
      {"stake unstaked through a waited branch keeps its lock",
       [] {
         Scenario s;
         s.tx.version = 3;
         const Hash32 lock = tx::policy_lock_id(waiting_policy(5));
         s.spend(op(5), coin(stake_output(20 * kCoin, lock, 1, s.params())),
                 branch_signer(waiting_policy(5), 1, {bob()}));
         // Same spend as the UnstakeLeavesPolicy case, except that the output goes back under the
         // stake's own lock.
         s.tx.outputs.push_back(unbonding_output(20 * kCoin - 1000, lock));
         return s.sign_all();
       },
       1000},
      {"stake unstaked through the branch without a wait may move",
       [] {
         Scenario s;
         s.tx.version = 3;
         const Hash32 lock = tx::policy_lock_id(waiting_policy(5));
         // Branch 0 has no wait, so alice may send the unbonding output to a lock of her own.
         s.spend(op(5), coin(stake_output(20 * kCoin, lock, 1, s.params())),
                 branch_signer(waiting_policy(5), 0, {alice()}));
         s.tx.outputs.push_back(unbonding_output(20 * kCoin - 1000, key_lock(alice())));
         return s.sign_all();
       },
       1000},
      {"claim with the secret",
       [] {
         return hash_lock_spend(Network::Regtest, claim_signer(swap_policy(10), swap_secret(), alice()));
       },
       kCoin},
      {"stake refunded after a timeout keeps its lock",
       [] {
         // The policy given to the signer, the stake's timeout and the output's lock all use 10. A
         // different timeout in one of them would give another lock.
         return hash_locked_unstake(refund_signer(swap_policy(10), bob()), 10,
                                    tx::lock_id_v2(swap_policy(10)));
       },
       1000},
      {"stake refunded without a timeout may move",
       [] { return hash_locked_unstake(refund_signer(swap_policy(0), bob()), 0, key_lock(bob())); }, 1000},
      {"stake claimed with the secret may move",
       [] {
         // A claim does not depend on the timeout, so the stake may leave the policy even though
         // its refund path has one.
         return hash_locked_unstake(claim_signer(swap_policy(10), swap_secret(), alice()), 10,
                                    key_lock(bob()));
       },
       1000},
      {"refund at exactly its timeout",
       [] {
         auto s = hash_lock_spend(Network::Regtest, refund_signer(swap_policy(10), bob()));
         s.height = kCoinHeight + 10;
         return s;
       },
       kCoin},
      {"hash lock without data on mainnet, where the rule is not in force",
       [] { return hash_lock_spend(Network::Mainnet, program_signer(2, swap_policy(10).encode())); }, kCoin},
      {"outputs summing to the supply cap",
       [] {
         auto s = payment();
         s.view.at(op(1)).output.amount = kMaxSupply;
         s.spent[0].amount = kMaxSupply;
         // The sum is exactly kMaxSupply, the highest total allowed, and equals the input, so the
         // fee is 0.
         s.tx.outputs = {pay_output(kMaxSupply - 1, key_lock(bob())), pay_output(1, key_lock(bob()))};
         return s.sign_all();
       },
       0},
      {"2,000 outputs",
       [] {
         auto s = payment();
         // 2,000 outputs of 100,000 units make 2 coins, which leaves 8 of the 10 as the fee.
         s.tx.outputs.assign(2000, pay_output(kCoin / 1000, key_lock(bob())));
         return s.sign_all();
       },
       8 * kCoin},
      {"2,000 inputs",
       [] {
         Scenario s;
         s.tx.version = 3;
         // An empty program body keeps each input small. With plain witnesses, the 33-byte keys
         // and 64-byte signatures alone would take 2,000 x 97 = 194,000 bytes, over the size cap.
         const Hash32 lock = program_lock(3, {});
         for (uint32_t i = 0; i < 2000; ++i)
           s.spend(op(9, i), coin(pay_output(1000, lock)), program_signer(3, {}));
         s.tx.outputs.push_back(pay_output(2000 * 1000 - 7, key_lock(bob())));
         return s.sign_all();
       },
       7},
      {"exactly 100,000 bytes",
       [] {
         auto s = payment();
         // The payment is already signed, so the size counted includes its witness; signing again
         // replaces that with one of equal length.
         pad_to(s.tx, 100'000);
         // Each padding output holds one unit, and the payment has one output of its own, so
         // size() - 1 units are added. Taking them from the first output keeps the total at 9
         // coins and the fee at 1.
         s.tx.outputs[0].amount -= s.tx.outputs.size() - 1;  // the padding's units
         s.sign_all();
         EXPECT_EQ(tx::encoded_size(s.tx), 100'000u);
         return s;
       },
       kCoin},
      {"eight extensions of 1,024 bytes in all",
       [] {
         auto s = payment(3);
         // 8 x 128 = 1,024 bytes, so the count and the total size are both at their limit.
         for (uint32_t k = 4; k < 12; ++k) s.tx.extensions.push_back({k, Bytes(128, 0xAB)});
         return s.sign_all();
       },
       kCoin},
      {"extension kinds 5 and 6",
       [] {
         auto s = payment(3);
         s.tx.extensions = {{5, {}}, {6, {}}};
         return s.sign_all();
       },
       kCoin},
  };
}

TEST(TxRules, ValidTransactionsPayTheirFee) {
  for (const PassCase& c : pass_cases()) {
    const Scenario s = c.make();
    const auto r = s.check();
    // The message is evaluated only when the assertion fails, so error() is not called on a result
    // that holds a fee.
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().debug();
    EXPECT_EQ(*r, c.fee) << c.name;
  }
}

// ---- coinbases: only the amount checks apply here ----

TEST(TxRules, CoinbaseSanity) {
  const auto coinbase = [](std::vector<TxOutput> outs) {
    Transaction t;
    t.outputs = std::move(outs);
    return t;
  };
  // The key is broken after the stake is built, as in the BadVoteKey case. In a coinbase the same
  // output passes sanity.
  TxOutput bad_stake = stake_output(kCoin, key_lock(bob()), 1, net(Network::Regtest));
  std::get<OutputKind::Stake>(bad_stake.kind.value).voting_key = Key33{};
  const struct {
    const char* name;
    Transaction tx;
    // Empty when sanity must pass; otherwise the kind of error it must give.
    std::optional<K> want;
  } cases[] = {
      {"no outputs", coinbase({}), std::nullopt},
      {"zero-amount output", coinbase({pay_output(0, key_lock(bob()))}), std::nullopt},
      {"two data outputs", coinbase({data_output(0, Hash32{}), data_output(5, filled32(1))}), std::nullopt},
      {"malformed stake key", coinbase({bad_stake}), std::nullopt},
      {"outputs above the supply cap",
       coinbase({pay_output(kMaxSupply, key_lock(bob())), pay_output(1, key_lock(bob()))}),
       K::OutputOverflow},
      {"2,001 outputs", coinbase(std::vector<TxOutput>(2001, pay_output(1, key_lock(bob())))),
       K::TooManyItems},
      {"version 5",
       [&] {
         auto t = coinbase({});
         t.version = 5;
         return t;
       }(),
       K::BadVersion},
  };
  for (const auto& c : cases) {
    const auto r = validate::check_tx_sanity(c.tx);
    if (!c.want) {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error().debug();
      // Passing sanity does not make a coinbase spendable as an ordinary transaction: the check
      // against the coins refuses it, here even with an empty view.
      const auto ctx = validate::check_tx_inputs(c.tx, CoinView{}, kCheckHeight, net(Network::Regtest));
      ASSERT_FALSE(ctx.has_value()) << c.name;
      EXPECT_EQ(ctx.error(), of(K::UnexpectedCoinbase)) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().kind, *c.want) << c.name;
    }
  }
}

// ---- the coin view ----

TEST(CoinView, InsertReplacesAndRemoveTakesOut) {
  CoinView v;
  const Coin a = coin(pay_output(1, key_lock(alice())));
  // Differs from the first coin in output, height and coinbase flag, so the comparisons below tell
  // clearly which of the two came back.
  const Coin b = coin(pay_output(2, key_lock(bob())), 7, true);
  EXPECT_EQ(validate::coin_view_lookup(v, op(1)), nullptr);
  EXPECT_EQ(validate::coin_view_insert(v, op(1), a), std::nullopt);
  EXPECT_EQ(validate::coin_view_insert(v, op(1), b), a);
  ASSERT_NE(validate::coin_view_lookup(v, op(1)), nullptr);
  EXPECT_EQ(*validate::coin_view_lookup(v, op(1)), b);
  // The output index is part of the key: output 1 of the same txid is another coin.
  EXPECT_EQ(validate::coin_view_lookup(v, op(1, 1)), nullptr);
  EXPECT_EQ(validate::coin_view_remove(v, op(1)), b);
  EXPECT_EQ(validate::coin_view_remove(v, op(1)), std::nullopt);
  EXPECT_TRUE(v.empty());
}

// A block may spend a coin created earlier in itself once the caller has
// moved the earlier transaction's effects into the view.
TEST(CoinView, ChainedSpendWithinOneBlock) {
  Scenario first = payment();
  const Txid first_id = tx::txid(first.tx);
  ASSERT_TRUE(first.check().has_value());

  Scenario second;
  second.view = first.view;
  // Created at the height being checked, so its age is 0, which is enough for a plain output.
  const Coin created = coin(first.tx.outputs[0], kCheckHeight);
  // Signed but left out of the view, so the first check must miss it even though the transaction
  // is otherwise valid.
  second.spend(OutPoint{first_id, 0}, created, plain_signer(bob()), false);
  second.tx.outputs.push_back(pay_output(8 * kCoin, key_lock(alice())));
  second.sign_all();
  EXPECT_EQ(second.check().error(), at(K::MissingInput, 0));

  // The steps a caller takes when it connects the first transaction: its spent coin goes out and
  // its new output comes in. The second transaction needs no new signature, since no output it
  // spends has changed. Its fee is then 9 - 8 = 1 coin.
  validate::coin_view_remove(second.view, op(1));
  validate::coin_view_insert(second.view, OutPoint{first_id, 0}, created);
  const auto r = second.check();
  ASSERT_TRUE(r.has_value()) << r.error().debug();
  EXPECT_EQ(*r, kCoin);
}

}  // namespace
}  // namespace tallwick::consensus
