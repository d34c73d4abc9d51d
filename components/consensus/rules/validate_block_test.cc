#include "components/consensus/rules/validate_block.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "components/common/hash.h"
#include "components/consensus/pow/merged.h"
#include "components/consensus/rules/validate_block_testing.h"
#include "components/pow-algos/kawpow.h"

namespace tallwick::consensus {

// Readable failures.
void PrintTo(const BlockRuleError& e, std::ostream* os) { *os << e.text(); }

namespace {

using Kind = BlockRuleError::Kind;
using testing::alice;
using testing::bob;
using testing::ChainFixture;
using testing::filled32;
using testing::kCoin;
using testing::key_lock;
using testing::MemoryPowContext;
using testing::pay_output;
using testing::test_key;

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

BlockRuleError err(Kind k) { return BlockRuleError::of(k); }

// The hash of a header read big-endian does not meet the regtest target.
bool misses_target(const BlockHeader& h, const Params& p) {
  auto r = pow::check_target(h.hash(), h.bits, p);
  return !r && r.error().kind == Kind::InsufficientWork;
}

// Regtest stakes with known voting keys, and votes on the parent in draw order.
struct Voting {
  std::vector<testing::TestKey> keys;
  StakeSet set;

  explicit Voting(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      keys.push_back(test_key(static_cast<uint32_t>(100 + i)));
      StakeEntry e;
      e.outpoint = OutPoint{filled32(static_cast<uint8_t>(0xa0 + i)), 0};
      e.amount = 10 * kCoin;
      e.voting_key = e.vote_key = keys.back().pub;
      set.entries.push_back(e);
    }
    set.total = n * 10 * kCoin;
  }

  std::vector<Vote> votes(const ChainFixture& f, std::size_t n, uint8_t value = 1) const {
    std::vector<Vote> out;
    for (const auto& s : vote::draw_voters(set, f.parent_seed, n)) {
      Vote v{s.outpoint, f.parent_id, value, 0, {}};
      std::size_t k = 0;
      while (keys[k].pub != s.vote_key) ++k;
      v.signature = testing::sign(
          keys[k], vote::vote_sighash(vote::magic_u32(f.params), v.voter, v.block_id, v.vote, v.extra));
      out.push_back(v);
    }
    return out;
  }
};

// ---------------------------------------------------------------------------
// Every variant, each from one deliberate break of a valid block.

struct BreakCase {
  const char* name;
  BlockRuleError expected;
  // Changes the chain or the block's contents; the block is sealed afterwards.
  std::function<void(ChainFixture&, Block&)> before_seal;
  // Changes the sealed block (no new roots or nonce).
  std::function<void(ChainFixture&, Block&)> after_seal = nullptr;
};

// A coinbase output at `i` replaced by a stake output of the same amount and lock.
void make_stake_output(Block& b, std::size_t i) {
  TxOutput& o = b.transactions[0].outputs[i];
  o.kind = OutputKind{OutputKind::Stake{}};
}

Hash32 tx_id(const Block& b, std::size_t i) { return tx::txid(b.transactions[i]); }

std::vector<BreakCase> break_cases() {
  std::vector<BreakCase> cases;
  auto add = [&](BreakCase c) { cases.push_back(std::move(c)); };
  auto nothing = [](ChainFixture&, Block&) {};

  // The header in context.
  add({"bad version", BlockRuleError::bad_version(0x104),
       [](ChainFixture&, Block& b) { b.header.version = 0x104; }});
  add({"wrong parent", err(Kind::WrongParent), [](ChainFixture&, Block& b) { b.header.prev_id[0] ^= 1; }});
  add({"bad algo", BlockRuleError::bad_algo(7), [](ChainFixture&, Block& b) { b.header.algo = Algo{7}; }});
  add({"extra field", err(Kind::BadExtraField), [](ChainFixture&, Block& b) { b.header.extra[31] = 1; }});
  add({"wrong bits", BlockRuleError::wrong_bits(0x1d00ffff, 0x207fffff), nothing,
       [](ChainFixture&, Block& b) { b.header.bits = 0x1d00ffff; }});
  add({"time at the median", err(Kind::TimeTooOld),
       [](ChainFixture& f, Block& b) { b.header.time = f.parent.header.time; }});
  add({"time past the future limit", err(Kind::TimeTooNew),
       [](ChainFixture& f, Block& b) { b.header.time = f.local_time + f.params.max_future_secs + 1; }});
  add({"cap exceeded", BlockRuleError::with_algo(Kind::CapExceeded, 0), [](ChainFixture& f, Block&) {
         f.history.recent_algos.assign(20, 1);
         f.history.recent_algos.insert(f.history.recent_algos.end(), 20, 2);
         f.history.recent_algos.insert(f.history.recent_algos.end(), 40, 0);
       }});
  add({"merged seed too soon", err(Kind::SeedNotAllowed), [](ChainFixture& f, Block& b) {
         f.history.merged_seeds.history.push_back({f.height() - 1, filled32(0x71)});
         b.header.algo = Algo::RandomX;
         b.header.extra = filled32(0x72);
       }});
  // The proof.
  add({"limit without a target", err(Kind::BadBits), nothing, [](ChainFixture& f, Block& b) {
         f.params.pow_limit_bits[0] = 0x01003456;  // exponent 1 shifts the mantissa away
         b.header.bits = 0x01003456;
       }});
  add({"nonce misses the target", err(Kind::InsufficientWork), nothing, [](ChainFixture& f, Block& b) {
         while (!misses_target(b.header, f.params)) ++b.header.nonce;
       }});
  add({"native RandomX under another seed", err(Kind::BadSeed), [](ChainFixture&, Block& b) {
         b.header.algo = Algo::RandomX;
         b.header.extra = filled32(0x72);
       }});
  add({"KawPow past its height limit",
       BlockRuleError::pow_engine("KawPow: height 2147483648 is beyond the reference's block numbers (2^31)"),
       [](ChainFixture& f, Block& b) {
         f.history.next_height = pow_algos::kKawpowHeightLimit;
         f.params.format5_height = 0;
         b.header.algo = Algo::KawPow;
         b.transactions[0].lock_time = 0;
       }});
  add({"aux proof for RandomX", BlockRuleError::with_algo(Kind::ProofNotAllowed, 2),
       [](ChainFixture& f, Block& b) {
         b.header.algo = Algo::RandomX;
         b.header.extra = f.chain_seed;
         b.header.nonce = 0;
         b.proof = PowProof::aux_pow(AuxPowProof{});
       }});
  add({"aux proof with a nonce", err(Kind::MergedNonce), nothing, [](ChainFixture&, Block& b) {
         b.header.nonce = 1;
         b.proof = PowProof::aux_pow(AuxPowProof{});
       }});
  add({"aux proof naming a parent hash", BlockRuleError::bad_aux_pow("parent_hash must be zero"), nothing,
       [](ChainFixture&, Block& b) {
         AuxPowProof p;
         p.parent_hash = filled32(1);
         b.header.nonce = 0;
         b.proof = PowProof::aux_pow(p);
       }});
  add({"empty Monero proof", BlockRuleError::bad_monero_proof("truncated"),
       [](ChainFixture& f, Block& b) {
         b.header.algo = Algo::RandomX;
         b.header.extra = f.chain_seed;
       },
       [](ChainFixture&, Block& b) {
         b.header.nonce = 0;
         b.proof = PowProof::monero(MoneroProof{});
       }});
  // The evidence structure.
  add({"repeated attestation", BlockRuleError::with_reason(Kind::BadFinalityData, "an attestation repeats"),
       [](ChainFixture&, Block& b) {
         b.attestations = {Attestation{}, Attestation{}};
       }});
  // The body.
  add({"no transactions", err(Kind::Empty), [](ChainFixture&, Block& b) { b.transactions.clear(); }});
  add({"over the size limit", err(Kind::TooLarge), [](ChainFixture&, Block& b) {
         b.extensions = {{1, Bytes(kMaxBlockSize, 0)}};
       }});
  add({"merkle root", err(Kind::BadMerkleRoot), nothing, [](ChainFixture& f, Block& b) {
         b.header.merkle_root[0] ^= 1;
         f.regrind(b);
       }});
  add({"repeated extension kinds", err(Kind::BadExtensions), [](ChainFixture&, Block& b) {
         b.extensions = {{3, {1}}, {3, {2}}};
       }});
  add({"filter root", err(Kind::BadFilterRoot), nothing, [](ChainFixture& f, Block& b) {
         b.header.filter_root[0] ^= 1;
         f.regrind(b);
       }});
  add({"first transaction spends", err(Kind::MissingCoinbase),
       [](ChainFixture&, Block& b) { std::swap(b.transactions[0], b.transactions[1]); }});
  add({"a second coinbase", BlockRuleError::tx(2, {}, TxRuleError::of(TxRuleError::Kind::UnexpectedCoinbase)),
       [](ChainFixture&, Block& b) {
         Transaction extra;
         extra.lock_time = 7;
         extra.outputs = {pay_output(1, key_lock(bob()))};
         b.transactions.insert(b.transactions.begin() + 2, extra);
       }});
  add({"insane transaction", BlockRuleError::tx(1, {}, TxRuleError::bad_version(9)),
       [](ChainFixture&, Block& b) { b.transactions[1].version = 9; }});
  // Connection: the transaction rules against the coins, then the coinbase.
  add({"coin not in the view", BlockRuleError::tx(2, {}, TxRuleError::at(TxRuleError::Kind::MissingInput, 0)),
       [](ChainFixture& f, Block& b) { f.view.erase(b.transactions[2].inputs[0].prev); }});
  add({"coinbase height", err(Kind::BadCoinbaseHeight),
       [](ChainFixture&, Block& b) { ++b.transactions[0].lock_time; }});
  add({"one coinbase output", err(Kind::MissingFundOutputs),
       [](ChainFixture&, Block& b) { b.transactions[0].outputs.resize(1); }});
  add({"dev fund short", err(Kind::BadDevFundOutput),
       [](ChainFixture&, Block& b) { --b.transactions[0].outputs[0].amount; }});
  add({"liquidity pool over", err(Kind::BadLpOutput),
       [](ChainFixture&, Block& b) { ++b.transactions[0].outputs[1].amount; }});
  add({"finder over", err(Kind::BadFinderOutputs),
       [](ChainFixture&, Block& b) { ++b.transactions[0].outputs.back().amount; }});
  add({"finder as a stake", err(Kind::BadCoinbaseOutputKind),
       [](ChainFixture&, Block& b) { make_stake_output(b, 2); }});
  add({"voter not paid", err(Kind::BadStakingOutputs), [](ChainFixture& f, Block& b) {
         const Voting v(3);
         f.start_voting(v.set);
         b.votes = v.votes(f, 3);
         f.repay(b);
         auto& outs = b.transactions[0].outputs;
         outs.erase(outs.begin() + 2, outs.end() - 1);  // the finder's output stays
       }});
  add({"fee total overflows", err(Kind::RewardOverflow), [](ChainFixture& f, Block& b) {
         for (std::size_t i = 1; i <= 2; ++i) {
           auto [op, out] = f.fund(static_cast<uint8_t>(0x30 + i), kU64Max / 2 + kCoin);
           b.transactions[i] = testing::payment(op, out, {kCoin}, f.params);
         }
       }});
  // The vote rules.
  add({"votes before voting", err(Kind::VotesNotAllowed),
       [](ChainFixture& f, Block& b) { b.votes = Voting(3).votes(f, 1); }});
  auto voting = [](std::size_t votes, std::function<void(std::vector<Vote>&)> change) {
    return [votes, change](ChainFixture& f, Block& b) {
      Voting v(3);
      f.start_voting(v.set);
      b.votes = v.votes(f, 3);
      b.votes.resize(votes, b.votes.empty() ? Vote{} : b.votes.back());
      change(b.votes);
      f.repay(b);
    };
  };
  add({"no votes soon after the parent", err(Kind::NotEnoughVotes), voting(0, [](std::vector<Vote>&) {})});
  add({"six votes", err(Kind::TooManyVotes), voting(6, [](std::vector<Vote>&) {})});
  add({"vote for another block", err(Kind::VoteForWrongBlock),
       voting(3, [](std::vector<Vote>& v) { v[1].block_id[0] ^= 1; })});
  add({"vote from an undrawn stake", err(Kind::VoteNotAdmissible),
       voting(3, [](std::vector<Vote>& v) { v[2].voter.index = 9; })});
  add({"votes swapped", err(Kind::VotesOutOfOrder),
       voting(3, [](std::vector<Vote>& v) { std::swap(v[0], v[1]); })});
  add({"vote signature", err(Kind::BadVoteSignature),
       voting(3, [](std::vector<Vote>& v) { v[0].signature[40] ^= 1; })});
  add({"cancelling block with payments", err(Kind::CancellingBlockHasTransactions),
       [](ChainFixture& f, Block& b) {
         Voting v(3);
         f.start_voting(v.set);
         b.votes = v.votes(f, 3, 0);
         f.repay(b);
       }});
  // The chain store's own check (the stake root is the store's alone).
  add({"supply cap", err(Kind::SupplyCapExceeded),
       [](ChainFixture& f, Block&) { f.created_before = kMaxSupply; }});
  return cases;
}

// The txid of a Tx variant depends on the broken block.
BlockRuleError with_txid(BlockRuleError e, const Block& b) {
  if (e.kind == Kind::Tx) e.txid = tx_id(b, e.index);
  return e;
}

TEST(BlockRules, ValidChildIsAccepted) {
  ChainFixture f;
  Block b = f.child();
  PowEngines engines = PowEngines::new_(1, 1);
  MemoryPowContext ctx(engines);
  auto work = testing::accept_block(f, b, ctx);
  ASSERT_TRUE(work) << work.error().text();
  EXPECT_EQ(*work, *merged::normalized_work(0, b.header.bits, f.history, f.params));
  // The proof step gives the hash that met the target.
  auto hash =
      validate::check_header(b.header, b.proof, f.parent_id, f.context(), f.local_time, ctx, f.params);
  ASSERT_TRUE(hash);
  EXPECT_EQ(*hash, std::optional<Hash32>(b.header.hash()));
}

TEST(BlockRules, EveryVariantFromOneBreak) {
  std::set<Kind> reached;
  for (const auto& c : break_cases()) {
    SCOPED_TRACE(c.name);
    ChainFixture f;
    Block b = f.child();
    c.before_seal(f, b);
    f.seal(b);
    if (c.after_seal) c.after_seal(f, b);
    PowEngines engines = PowEngines::new_(1, 1);
    MemoryPowContext ctx(engines);
    auto r = testing::accept_block(f, b, ctx);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), with_txid(c.expected, b)) << r.error().text();
    reached.insert(r.error().kind);
  }
  // BadMix has its own test below (it builds a KawPow epoch). The stake-change
  // cap stays out of reach: its lists cannot outgrow 27,000 entries within
  // the 1,000,000 bytes checked before it. The stake root is the chain
  // store's check, tested there.
  std::set<Kind> missing;
  for (int k = 0; k <= static_cast<int>(Kind::Tx); ++k)
    if (!reached.contains(Kind(k)) && Kind(k) != Kind::TooManyStakeChanges && Kind(k) != Kind::BadMix &&
        Kind(k) != Kind::BadStakeRoot)
      missing.insert(Kind(k));
  EXPECT_TRUE(missing.empty()) << "first unreached variant: " << int(*missing.begin());
}

// A KawPow block whose claimed mix meets the target but is not its header's.
TEST(BlockRules, KawpowMixMismatch) {
  ChainFixture f;
  Block b = f.child();
  b.header.algo = Algo::KawPow;
  b.header.extra = filled32(0x3c);
  const uint64_t h = f.height();
  for (;; ++b.header.nonce) {
    auto fin =
        pow_algos::kawpow::final_hash(h, pow::kawpow_header_hash(b.header), b.header.extra, b.header.nonce);
    ASSERT_TRUE(fin);
    if (pow::hash_meets_target(*fin, false, *pow::target_from_bits(b.header.bits))) break;
  }
  PowEngines engines = PowEngines::new_(1, 1);
  MemoryPowContext ctx(engines);
  auto r = testing::accept_block(f, b, ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), err(Kind::BadMix));
}

// With 27,001 unstaked inputs the block is already over the size limit,
// which is checked first.
TEST(BlockRules, StakeChangeCapSitsBehindTheSizeLimit) {
  ChainFixture f;
  Block b = f.child(0);
  Transaction unstake;
  unstake.outputs = {TxOutput{1, key_lock(alice()), OutputKind{OutputKind::Unbonding{}}}};
  for (uint32_t i = 0; i < 27'001; ++i)
    unstake.inputs.push_back(TxInput{OutPoint{filled32(9), i}, Witness{}});
  b.transactions.push_back(unstake);
  EXPECT_GT(StakeChanges::of_block(b).unstaked.size(), kMaxStakeChangeEntries);
  EXPECT_GT(b.size_without_proof(), kMaxBlockSize);
  EXPECT_EQ(validate::check_block_body(b, f.parent_filter_header).error(), err(Kind::TooLarge));
}

// ---------------------------------------------------------------------------
// Order: a block broken in two ways reports the check that comes first.

struct OrderCase {
  const char* name;
  Kind expected;
  std::function<void(ChainFixture&, Block&)> breaks;  // both breaks, after sealing
};

std::vector<OrderCase> order_cases() {
  return {
      {"parent before version", Kind::WrongParent,
       [](ChainFixture&, Block& b) {
         b.header.prev_id[0] ^= 1;
         b.header.version = 4;
       }},
      {"version before algorithm", Kind::BadVersion,
       [](ChainFixture&, Block& b) {
         b.header.version = 4;
         b.header.algo = Algo{9};
       }},
      {"extra field before bits", Kind::BadExtraField,
       [](ChainFixture&, Block& b) {
         b.header.extra[0] = 1;
         b.header.bits = 0x1d00ffff;
       }},
      {"bits before time", Kind::WrongBits,
       [](ChainFixture& f, Block& b) {
         b.header.bits = 0x1d00ffff;
         b.header.time = f.parent.header.time;
       }},
      {"old time before future time", Kind::TimeTooOld,
       [](ChainFixture& f, Block& b) {
         b.header.time = f.parent.header.time;
         f.local_time = 0;
       }},
      {"header before proof", Kind::TimeTooNew,
       [](ChainFixture& f, Block& b) {
         b.header.time = f.local_time + f.params.max_future_secs + 1;
         while (!misses_target(b.header, f.params)) ++b.header.nonce;
       }},
      {"proof before evidence", Kind::InsufficientWork,
       [](ChainFixture& f, Block& b) {
         b.attestations = {Attestation{}, Attestation{}};
         while (!misses_target(b.header, f.params)) ++b.header.nonce;
       }},
      {"evidence before body", Kind::BadFinalityData,
       [](ChainFixture& f, Block& b) {
         b.attestations = {Attestation{}, Attestation{}};  // the merkle root no longer covers them
         f.regrind(b);
       }},
      {"size before merkle root", Kind::TooLarge,
       [](ChainFixture& f, Block& b) {
         b.extensions = {{1, Bytes(kMaxBlockSize, 0)}};
         f.regrind(b);
       }},
      {"merkle root before extensions", Kind::BadMerkleRoot,
       [](ChainFixture& f, Block& b) {
         b.extensions = {{3, {1}}, {3, {2}}};
         f.regrind(b);
       }},
      {"extensions before filter root", Kind::BadExtensions,
       [](ChainFixture& f, Block& b) {
         b.extensions = {{3, {1}}, {3, {2}}};
         f.seal(b);
         b.header.filter_root[0] ^= 1;
         f.regrind(b);
       }},
      {"filter root before coinbase", Kind::BadFilterRoot,
       [](ChainFixture& f, Block& b) {
         std::swap(b.transactions[0], b.transactions[1]);
         f.seal(b);
         b.header.filter_root[0] ^= 1;
         f.regrind(b);
       }},
      {"first bad transaction of the body", Kind::Tx,
       [](ChainFixture& f, Block& b) {
         b.transactions[1].version = 9;
         b.transactions[2].version = 8;
         f.seal(b);
       }},
      {"transaction inputs before coinbase", Kind::Tx,
       [](ChainFixture& f, Block& b) {
         f.view.erase(b.transactions[1].inputs[0].prev);
         ++b.transactions[0].lock_time;
         f.seal(b);
       }},
      {"coinbase height before funds", Kind::BadCoinbaseHeight,
       [](ChainFixture& f, Block& b) {
         ++b.transactions[0].lock_time;
         b.transactions[0].outputs.resize(1);
         f.seal(b);
       }},
      {"coinbase amounts before kinds", Kind::BadDevFundOutput,
       [](ChainFixture& f, Block& b) {
         --b.transactions[0].outputs[0].amount;
         make_stake_output(b, 2);
         f.seal(b);
       }},
      {"coinbase before votes", Kind::BadLpOutput,
       [](ChainFixture& f, Block& b) {
         ++b.transactions[0].outputs[1].amount;
         b.votes = Voting(3).votes(f, 1);
         f.seal(b);
       }},
  };
}

TEST(BlockRules, EarlierCheckWins) {
  for (const auto& c : order_cases()) {
    SCOPED_TRACE(c.name);
    ChainFixture f;
    Block b = f.child();
    c.breaks(f, b);
    PowEngines engines = PowEngines::new_(1, 1);
    MemoryPowContext ctx(engines);
    auto r = testing::accept_block(f, b, ctx);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.expected) << r.error().text();
  }
}

// The checks spread over worker threads give what they give one after the
// other, for every variant and every pair of breaks above.
TEST(BlockRules, ThePoolGivesTheSerialResults) {
  CheckPool serial(1), pool(4);
  auto outcome = [](CheckPool& p, const std::function<void(ChainFixture&, Block&)>& breaks) {
    ChainFixture f;
    f.pool = &p;
    Block b = f.child(20);
    breaks(f, b);
    PowEngines engines = PowEngines::new_(1, 1);
    MemoryPowContext ctx(engines);
    return testing::accept_block(f, b, ctx);
  };
  auto same = [&](const std::function<void(ChainFixture&, Block&)>& breaks) {
    const auto one = outcome(serial, breaks);
    const auto many = outcome(pool, breaks);
    ASSERT_EQ(one.has_value(), many.has_value());
    if (one)
      EXPECT_EQ(*one, *many);
    else
      EXPECT_EQ(one.error(), many.error()) << one.error().text() << " / " << many.error().text();
  };
  same([](ChainFixture&, Block&) {});
  for (const auto& c : break_cases()) {
    SCOPED_TRACE(c.name);
    same([&](ChainFixture& f, Block& b) {
      c.before_seal(f, b);
      f.seal(b);
      if (c.after_seal) c.after_seal(f, b);
    });
  }
  for (const auto& c : order_cases()) {
    SCOPED_TRACE(c.name);
    same(c.breaks);
  }
}

// Flips a bit of the first signature of transaction `i`'s first input.
void forge(Block& b, std::size_t i) {
  std::get<Witness::Plain>(b.transactions[i].inputs[0].witness.form).signatures[0].signature[40] ^= 1;
}

// Signatures are checked beside the loop over transactions, yet a block
// names the failure the serial order meets first.
TEST(ConnectBlock, TheFirstFailureInBlockOrderIsReported) {
  using TK = TxRuleError::Kind;
  struct Case {
    const char* name;
    std::function<void(ChainFixture&, Block&)> breaks;  // before sealing
    BlockRuleError expected;                            // txid filled in from the block
  };
  const std::vector<Case> cases = {
      {"a bad signature early and one late",
       [](ChainFixture&, Block& b) {
         forge(b, 37);
         forge(b, 3);
       },
       BlockRuleError::tx(3, {}, TxRuleError::at(TK::BadSignature, 0))},
      {"a bad signature before a missing coin",
       [](ChainFixture& f, Block& b) {
         forge(b, 3);
         f.view.erase(b.transactions[30].inputs[0].prev);
       },
       BlockRuleError::tx(3, {}, TxRuleError::at(TK::BadSignature, 0))},
      {"a missing coin before a bad signature",
       [](ChainFixture& f, Block& b) {
         f.view.erase(b.transactions[3].inputs[0].prev);
         forge(b, 30);
       },
       BlockRuleError::tx(3, {}, TxRuleError::at(TK::MissingInput, 0))},
      {"a bad signature in the last transaction", [](ChainFixture&, Block& b) { forge(b, 40); },
       BlockRuleError::tx(40, {}, TxRuleError::at(TK::BadSignature, 0))},
      {"a bad signature before a wrong coinbase",
       [](ChainFixture&, Block& b) {
         forge(b, 17);
         ++b.transactions[0].lock_time;
       },
       BlockRuleError::tx(17, {}, TxRuleError::at(TK::BadSignature, 0))},
  };
  for (std::size_t threads : {1, 2, 8}) {
    CheckPool pool(threads);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " on " + std::to_string(threads) + " threads");
      ChainFixture f;
      f.pool = &pool;
      Block b = f.child(40);
      c.breaks(f, b);
      f.seal(b);
      PowEngines engines = PowEngines::new_(1, 1);
      MemoryPowContext ctx(engines);
      auto r = testing::accept_block(f, b, ctx);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), with_txid(c.expected, b)) << r.error().text();
    }
  }
}

// Digests of signatures taken as verified, as the mempool keeps them.
class TakenAsChecked final : public CheckedSignatures {
 public:
  bool contains(const Hash32& digest) const override { return digests.contains(digest); }
  std::set<Hash32> digests;
};

// A signature verified when its transaction entered the mempool is not
// verified again: a forged one that the set holds is let through, one it
// does not hold still fails.
TEST(ConnectBlock, SignaturesCheckedBeforeAreNotVerifiedAgain) {
  for (std::size_t threads : {1, 4}) {
    SCOPED_TRACE(threads);
    CheckPool pool(threads);
    ChainFixture f;
    f.pool = &pool;
    Block b = f.child(3);
    forge(b, 2);
    f.seal(b);
    TakenAsChecked set;
    f.checked = &set;
    PowEngines engines = PowEngines::new_(1, 1);
    MemoryPowContext ctx(engines);
    ASSERT_FALSE(testing::accept_block(f, b, ctx));
    const Transaction& t = b.transactions[2];
    const auto& w = std::get<Witness::Plain>(t.inputs[0].witness.form);
    const Hash32 h =
        tx::sighash_v1(tx::magic_u32(f.params.magic), tx::txid(t), 0, f.view.at(t.inputs[0].prev).output);
    set.digests.insert(signature_digest(h, w.keys[0], w.signatures[0].signature));
    EXPECT_TRUE(testing::accept_block(f, b, ctx));
  }
}

// A transaction admitted before is known by its wtxid: the same bytes skip
// the signature work, one changed signature byte is checked in full, and
// the coins it spends are looked up either way.
TEST(ConnectBlock, TransactionsCheckedBeforeAreKnownByEveryByte) {
  using TK = TxRuleError::Kind;
  const Params p = Params::for_network(Network::Regtest);
  const Hash32 context = validate::spends_context(p);
  struct Case {
    const char* name;
    std::function<void(ChainFixture&, Block&, TakenAsChecked&)> sets_up;  // before sealing
    std::optional<BlockRuleError> expected;
  };
  const std::vector<Case> cases = {
      {"a forged signature the memo holds by its wtxid passes",
       [&](ChainFixture&, Block& b, TakenAsChecked& txs) {
         forge(b, 2);
         txs.digests.insert(validate::spends_key(context, tx::wtxid(b.transactions[2])));
       },
       std::nullopt},
      {"one signature byte changed after admission is verified",
       [&](ChainFixture&, Block& b, TakenAsChecked& txs) {
         txs.digests.insert(validate::spends_key(context, tx::wtxid(b.transactions[2])));
         forge(b, 2);
       },
       BlockRuleError::tx(2, {}, TxRuleError::at(TK::BadSignature, 0))},
      {"a memo entry under another network's context is not used",
       [&](ChainFixture&, Block& b, TakenAsChecked& txs) {
         forge(b, 2);
         Params other = p;
         other.magic[0] ^= 1;
         txs.digests.insert(
             validate::spends_key(validate::spends_context(other), tx::wtxid(b.transactions[2])));
       },
       BlockRuleError::tx(2, {}, TxRuleError::at(TK::BadSignature, 0))},
      {"a known transaction still needs its coin",
       [&](ChainFixture& f, Block& b, TakenAsChecked& txs) {
         txs.digests.insert(validate::spends_key(context, tx::wtxid(b.transactions[2])));
         f.view.erase(b.transactions[2].inputs[0].prev);
       },
       BlockRuleError::tx(2, {}, TxRuleError::at(TK::MissingInput, 0))},
  };
  for (std::size_t threads : {1, 4}) {
    CheckPool pool(threads);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " on " + std::to_string(threads) + " threads");
      ChainFixture f;
      f.pool = &pool;
      TakenAsChecked none, txs;
      f.checked = &none;
      f.checked_txs = &txs;
      Block b = f.child(3);
      c.sets_up(f, b, txs);
      f.seal(b);
      PowEngines engines = PowEngines::new_(1, 1);
      MemoryPowContext ctx(engines);
      auto r = testing::accept_block(f, b, ctx);
      if (!c.expected) {
        EXPECT_TRUE(r) << r.error().text();
        continue;
      }
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), with_txid(*c.expected, b)) << r.error().text();
    }
  }
}

TEST(BlockRules, FirstFailingTransactionIsReportedWithItsPositionAndId) {
  ChainFixture f;
  Block b = f.child(3);
  b.transactions[2].version = 9;
  b.transactions[3].version = 8;
  f.seal(b);
  const auto e = validate::check_block_body(b, f.parent_filter_header).error();
  EXPECT_EQ(e, BlockRuleError::tx(2, tx::txid(b.transactions[2]), TxRuleError::bad_version(9)));
  EXPECT_EQ(e.text(), "transaction 2 (" + hex::encode(tx::txid(b.transactions[2])) +
                          ") is invalid: " + TxRuleError::bad_version(9).text());
}

TEST(BlockRules, ConnectionWrapsTheContextualRuleError) {
  ChainFixture f;
  Block b = f.child(1);
  CoinView view = f.view;
  // Spending more than the coin holds.
  Transaction t = b.transactions[1];
  t.outputs[0].amount = 2 * kCoin;
  testing::sign_input(t, 0, view.begin()->second.output, f.params);
  const auto e = validate::check_tx_in_block(t, 1, view, f.height(), f.params).error();
  const TxRuleError inner = validate::check_tx_inputs(t, view, f.height(), f.params).error();
  EXPECT_EQ(inner.kind, TxRuleError::Kind::Overspend);
  EXPECT_EQ(e, BlockRuleError::tx(1, tx::txid(t), inner));
  EXPECT_EQ(e.text(), "transaction 1 (" + hex::encode(tx::txid(t)) + ") is invalid: " + inner.text());
  EXPECT_EQ(*validate::check_tx_in_block(b.transactions[1], 1, view, f.height(), f.params), kCoin / 1000);
}

// ---------------------------------------------------------------------------
// What connecting a block gives back.

// Spends output `index` of `prev` (bob's) to alice, signed by bob.
Transaction bob_spends(const Transaction& prev, uint32_t index, uint64_t amount, const Params& params) {
  Transaction t;
  t.inputs.push_back(TxInput{OutPoint{tx::txid(prev), index}, Witness{}});
  t.outputs.push_back(pay_output(amount, key_lock(alice())));
  const Hash32 h = tx::sighash_v1(tx::magic_u32(params.magic), tx::txid(t), 0, prev.outputs[index]);
  t.inputs[0].witness = Witness(Witness::Plain{1, {bob().pub}, {{0, testing::sign(bob(), h)}}});
  return t;
}

TEST(ConnectBlock, EffectsKeepOnlyWhatOutlivesTheBlock) {
  ChainFixture f;
  Block b = f.child(2);
  // The third transaction spends an output the first one made.
  b.transactions.push_back(bob_spends(b.transactions[1], 0, kCoin / 2 - kCoin / 1000, f.params));
  f.repay(b);
  f.seal(b);
  PowEngines engines = PowEngines::new_(1, 1);
  MemoryPowContext ctx(engines);
  const auto fx = f.connect(b, &ctx);
  ASSERT_TRUE(fx) << fx.error().text();

  const std::vector<std::pair<OutPoint, Coin>> spent = {
      {b.transactions[1].inputs[0].prev, f.view.at(b.transactions[1].inputs[0].prev)},
      {b.transactions[2].inputs[0].prev, f.view.at(b.transactions[2].inputs[0].prev)}};
  EXPECT_EQ(fx->spent, spent);
  std::vector<OutPoint> created;
  const std::vector<NewCoin> coins = fx->new_coins(b);
  for (const NewCoin& c : coins) created.push_back(c.outpoint);
  std::vector<OutPoint> expected;
  for (std::size_t t = 0; t < b.transactions.size(); ++t)
    for (uint32_t i = 0; i < b.transactions[t].outputs.size(); ++i)
      if (t != 1 || i != 0) expected.push_back({tx::txid(b.transactions[t]), i});
  EXPECT_EQ(created, expected);
  EXPECT_EQ(fx->spent_within, std::vector<OutPoint>{b.transactions[3].inputs[0].prev});
  EXPECT_EQ(coins.front().coin(b, f.height()), (Coin{b.transactions[0].outputs[0], f.height(), true}));
  EXPECT_EQ(coins.back().coin(b, f.height()), (Coin{b.transactions[3].outputs[0], f.height(), false}));
  EXPECT_EQ(fx->fees, 3 * (kCoin / 1000));
  EXPECT_EQ(fx->reward.total, fx->fees + fx->reward.finder);
  EXPECT_EQ(fx->created_total, fx->reward.creates);
  EXPECT_EQ(fx->seed, merged::block_seed(b.header, b.header.hash()));
}

// An output of nothing (a data output, or a fund output of 0 in the
// coinbase) is no coin: the block's effects leave it out, and a later
// transaction of the same block cannot spend it.
TEST(ConnectBlock, OutputsOfNothingNeverBecomeCoins) {
  ChainFixture f;
  PowEngines engines = PowEngines::new_(1, 1);
  MemoryPowContext ctx(engines);
  auto [op, out] = f.fund(0x41, kCoin);
  Block b = f.child(0);
  Transaction t = testing::payment(op, out, {kCoin - kCoin / 1000}, f.params);
  t.outputs.insert(t.outputs.begin(), TxOutput{0, Hash32{}, *OutputKind::data(Bytes(80, 0xAA))});
  testing::sign_input(t, 0, out, f.params);
  b.transactions.push_back(t);
  f.repay(b);
  f.seal(b);
  const auto fx = f.connect(b, &ctx);
  ASSERT_TRUE(fx) << fx.error().text();
  const Txid id = tx::txid(b.transactions[1]);
  std::vector<OutPoint> created;
  for (const NewCoin& c : fx->new_coins(b)) created.push_back(c.outpoint);
  EXPECT_TRUE(std::find(created.begin(), created.end(), OutPoint{id, 0}) == created.end());
  EXPECT_TRUE(std::find(created.begin(), created.end(), OutPoint{id, 1}) != created.end());
  for (uint32_t k = 0; k < b.transactions[0].outputs.size(); ++k) {
    const bool made =
        std::find(created.begin(), created.end(), OutPoint{tx::txid(b.transactions[0]), k}) != created.end();
    EXPECT_EQ(made, b.transactions[0].outputs[k].amount != 0) << "coinbase output " << k;
  }

  b.transactions.push_back(bob_spends(b.transactions[1], 0, 1, f.params));
  f.repay(b);
  f.seal(b);
  const auto spent = f.connect(b, &ctx);
  ASSERT_FALSE(spent);
  EXPECT_EQ(spent.error().kind, Kind::Tx);
  EXPECT_EQ(spent.error().index, 2u);
  EXPECT_EQ(spent.error().source.kind, TxRuleError::Kind::MissingInput) << spent.error().text();
}

// A stake whose finality key is banned votes no more; with no key banned
// the same votes pass.
TEST(ConnectBlock, AVoteByABurnedStakeFailsTheBlock) {
  for (const bool banned : {false, true}) {
    ChainFixture f;
    Voting v(3);
    for (std::size_t i = 0; i < v.set.entries.size(); ++i) v.set.entries[i].finality_key[0] = uint8_t(i + 1);
    f.start_voting(v.set);
    Block b = f.child();
    b.votes = v.votes(f, 3);
    if (banned) f.ffg.banned.insert(v.set.entries[1].finality_key);
    f.repay(b);
    f.seal(b);
    PowEngines engines = PowEngines::new_(1, 1);
    MemoryPowContext ctx(engines);
    const auto r = f.connect(b, &ctx);
    if (!banned) {
      EXPECT_TRUE(r) << r.error().text();
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), BlockRuleError::with_reason(Kind::BadFinalityData, "a vote by a burned stake"));
    EXPECT_EQ(r.error().text(), "invalid finality data: a vote by a burned stake");
  }
}

TEST(ConnectBlock, ACoinSpendsOncePerBlock) {
  struct Case {
    const char* name;
    std::function<void(const ChainFixture&, Block&)> change;
    std::size_t refused_at;
  };
  const std::vector<Case> cases = {
      {"a coin of the parent's twice",
       [](const ChainFixture& f, Block& b) {
         const OutPoint op = b.transactions[1].inputs[0].prev;
         b.transactions[2] = testing::payment(op, f.view.at(op).output, {kCoin / 4}, f.params);
       },
       2},
      {"a coin of the block twice",
       [](const ChainFixture& f, Block& b) {
         b.transactions.push_back(bob_spends(b.transactions[1], 0, kCoin / 4, f.params));
         b.transactions.push_back(bob_spends(b.transactions[1], 0, kCoin / 8, f.params));
       },
       4},
      {"a coin of a later transaction",
       [](const ChainFixture& f, Block& b) {
         b.transactions.insert(b.transactions.begin() + 1,
                               bob_spends(b.transactions[1], 0, kCoin / 4, f.params));
       },
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChainFixture f;
    Block b = f.child(2);
    c.change(f, b);
    f.repay(b);
    f.seal(b);
    PowEngines engines = PowEngines::new_(1, 1);
    MemoryPowContext ctx(engines);
    const auto fx = f.connect(b, &ctx);
    ASSERT_FALSE(fx);
    EXPECT_EQ(fx.error(), BlockRuleError::tx(c.refused_at, tx::txid(b.transactions[c.refused_at]),
                                             TxRuleError::at(TxRuleError::Kind::MissingInput, 0)))
        << fx.error().text();
  }
}

// ---------------------------------------------------------------------------
// The header in context, at the edges of each step.

struct HeaderCase {
  const char* name;
  std::function<void(ChainFixture&, BlockHeader&)> change;
  std::optional<BlockRuleError> expected;  // nothing: passes
};

TEST(HeaderContext, Edges) {
  auto cap_history = [](ChainFixture& f) {
    f.history.recent_algos.assign(20, 1);
    f.history.recent_algos.insert(f.history.recent_algos.end(), 20, 2);
    f.history.recent_algos.insert(f.history.recent_algos.end(), 40, 0);
  };
  auto eleven_times = [](ChainFixture& f) {
    // Oldest first, unsorted: the median of these is 1,000.
    f.times = {1500, 900, 1000, 400, 2000, 100, 1200, 700, 1100, 300, 1900};
  };
  const std::vector<HeaderCase> cases = {
      {"format 4 below the format 5 height",
       [](ChainFixture& f, BlockHeader& h) {
         f.params.format5_height = 10;
         h.version = 0x104;
       },
       std::nullopt},
      {"format 4 at the format 5 height",
       [](ChainFixture& f, BlockHeader& h) {
         f.params.format5_height = 1;
         h.version = 0x104;
       },
       BlockRuleError::bad_version(260)},
      {"format 5 below the format 5 height",
       [](ChainFixture& f, BlockHeader&) { f.params.format5_height = 2; }, BlockRuleError::bad_version(5)},
      {"signal bits are not looked at", [](ChainFixture&, BlockHeader& h) { h.version = 0x1fffff05; },
       std::nullopt},
      {"algorithm 3 with a mix",
       [](ChainFixture&, BlockHeader& h) {
         h.algo = Algo::KawPow;
         h.extra = filled32(7);
       },
       std::nullopt},
      {"algorithm 4", [](ChainFixture&, BlockHeader& h) { h.algo = Algo{4}; }, BlockRuleError::bad_algo(4)},
      {"scrypt with an extra field",
       [](ChainFixture&, BlockHeader& h) {
         h.algo = Algo::Scrypt;
         h.extra[5] = 1;
       },
       BlockRuleError::of(Kind::BadExtraField)},
      {"easier bits than required", [](ChainFixture&, BlockHeader& h) { h.bits = 0x1d00ffff; },
       BlockRuleError::wrong_bits(0x1d00ffff, 0x207fffff)},
      {"time equal to the median",
       [=](ChainFixture& f, BlockHeader& h) {
         eleven_times(f);
         h.time = 1000;
       },
       BlockRuleError::of(Kind::TimeTooOld)},
      {"time one past the median",
       [=](ChainFixture& f, BlockHeader& h) {
         eleven_times(f);
         h.time = 1001;
       },
       std::nullopt},
      {"only the last eleven times count",
       [=](ChainFixture& f, BlockHeader& h) {
         eleven_times(f);
         f.times.insert(f.times.begin(), 5, 5000);
         h.time = 1001;
       },
       std::nullopt},
      {"no history: the median is 0",
       [](ChainFixture& f, BlockHeader& h) {
         f.times.clear();
         h.time = 1;
         f.local_time = 0;
       },
       std::nullopt},
      {"exactly the future limit",
       [](ChainFixture& f, BlockHeader& h) { h.time = f.local_time + f.params.max_future_secs; },
       std::nullopt},
      {"one second past the future limit",
       [](ChainFixture& f, BlockHeader& h) { h.time = f.local_time + f.params.max_future_secs + 1; },
       BlockRuleError::of(Kind::TimeTooNew)},
      {"future limit saturates",
       [](ChainFixture& f, BlockHeader& h) {
         f.local_time = kU64Max - 5;
         h.time = kU64Max;
       },
       std::nullopt},
      {"capped algorithm 599 s after the parent",
       [=](ChainFixture& f, BlockHeader& h) {
         cap_history(f);
         h.time = f.times.back() + 599;
       },
       BlockRuleError::with_algo(Kind::CapExceeded, 0)},
      {"capped algorithm 600 s after the parent",
       [=](ChainFixture& f, BlockHeader& h) {
         cap_history(f);
         h.time = f.times.back() + 600;
         f.local_time = h.time;
       },
       std::nullopt},
      {"another algorithm under the cap",
       [=](ChainFixture& f, BlockHeader& h) {
         cap_history(f);
         h.algo = Algo::Scrypt;
       },
       std::nullopt},
      {"RandomX under the chain's seed",
       [](ChainFixture& f, BlockHeader& h) {
         f.history.merged_seeds.history.push_back({f.height() - 1, filled32(0x71)});
         h.algo = Algo::RandomX;
         h.extra = f.chain_seed;
       },
       std::nullopt},
      {"RandomX under a second new seed too soon",
       [](ChainFixture& f, BlockHeader& h) {
         f.history.merged_seeds.history.push_back({f.height() - 1, filled32(0x71)});
         h.algo = Algo::RandomX;
         h.extra = filled32(0x72);
       },
       BlockRuleError::of(Kind::SeedNotAllowed)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChainFixture f;
    BlockHeader h = f.child_header();
    c.change(f, h);
    auto r = validate::check_header_context(h, f.parent_id, f.context(), f.local_time, f.params);
    if (!c.expected) {
      EXPECT_TRUE(r) << r.error().text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.expected) << r.error().text();
    }
  }
}

TEST(HeaderContext, WrongBitsText) {
  EXPECT_EQ(BlockRuleError::wrong_bits(0x1d00ffff, 0x207fffff).text(),
            "difficulty bits 0x1d00ffff do not match the required 0x207fffff");
  EXPECT_EQ(BlockRuleError::bad_version(260).text(), "unsupported block version 260");
}

TEST(HeaderContext, RetargetsOffRegtest) {
  // Mainnet retargets from the algorithm's own history; with fewer than two
  // entries the requirement is the limit.
  ChainFixture f;
  f.params = Params::for_network(Network::Mainnet);
  f.params.format5_height = 0;
  BlockHeader h = f.child_header();
  h.bits = 0x1d00ffff;
  EXPECT_TRUE(validate::check_header_context(h, f.parent_id, f.context(), f.local_time, f.params));
  f.history.algos[0].entries = {{1000, 0x1c00ffff, 0}, {1240, 0x1c00ffff, 0}, {1480, 0x1c00ffff, 0}};
  const uint32_t required = *pow::required_bits(0, f.history, f.params);
  EXPECT_NE(required, 0x1d00ffffu);
  EXPECT_EQ(validate::check_header_context(h, f.parent_id, f.context(), f.local_time, f.params).error(),
            BlockRuleError::wrong_bits(0x1d00ffff, required));
}

// ---------------------------------------------------------------------------
// The body at its limits.

TEST(BlockBody, SizeLimitIsInclusive) {
  ChainFixture f;
  Block b = f.child(0);
  // Large payments: one input, 2,000 outputs each.
  for (uint8_t i = 0; i < 12; ++i) {
    auto [op, out] = f.fund(static_cast<uint8_t>(0x40 + i), 10 * kCoin);
    b.transactions.push_back(testing::payment(op, out, std::vector<uint64_t>(2000, 1000), f.params));
  }
  b.extensions = {{1, {}}};
  const uint64_t base = b.size_without_proof();
  ASSERT_LT(base, kMaxBlockSize);
  ASSERT_GE(base + kMaxBlockExtensionData, kMaxBlockSize);
  b.extensions[0].data.resize(kMaxBlockSize - base);
  f.seal(b);
  ASSERT_EQ(b.size_without_proof(), kMaxBlockSize);
  EXPECT_TRUE(validate::check_block_body(b, f.parent_filter_header));
  b.extensions[0].data.push_back(0);
  f.seal(b);
  EXPECT_EQ(validate::check_block_body(b, f.parent_filter_header).error(), err(Kind::TooLarge));
}

TEST(BlockBody, ExtensionArea) {
  struct Case {
    const char* name;
    std::vector<BlockExtension> extensions;
    bool ok;
  };
  auto n_items = [](std::size_t n) {
    std::vector<BlockExtension> v;
    for (uint32_t i = 0; i < n; ++i) v.push_back({i, {1}});
    return v;
  };
  const std::vector<Case> cases = {
      {"none", {}, true},
      {"kinds 2 and 5", {{2, {1}}, {5, {}}}, true},
      {"kinds 3 and 3", {{3, {1}}, {3, {1}}}, false},
      {"kinds 5 and 2", {{5, {1}}, {2, {1}}}, false},
      {"8 items", n_items(8), true},
      {"9 items", n_items(9), false},
      {"65,536 bytes in two", {{1, Bytes(32'768, 1)}, {2, Bytes(32'768, 2)}}, true},
      {"65,537 bytes in two", {{1, Bytes(32'768, 1)}, {2, Bytes(32'769, 2)}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChainFixture f;
    Block b = f.child(1);
    b.extensions = c.extensions;
    f.seal(b);
    auto r = validate::check_block_body(b, f.parent_filter_header);
    if (c.ok)
      EXPECT_TRUE(r) << r.error().text();
    else
      EXPECT_EQ(r.error(), err(Kind::BadExtensions));
  }
}

TEST(BlockBody, FilterRootChainsToTheGivenParentHeader) {
  ChainFixture f;
  Block b = f.child();
  EXPECT_TRUE(validate::check_block_body(b, f.parent_filter_header));
  Hash32 other = f.parent_filter_header;
  other[0] ^= 1;
  EXPECT_EQ(validate::check_block_body(b, other).error(), err(Kind::BadFilterRoot));
}

// ---------------------------------------------------------------------------
// The coinbase amounts, exactly at and one unit off.

struct CoinbaseSetup {
  const Params& params = Params::for_network(Network::Regtest);
  uint64_t height = 42;
  uint64_t reward = 1'000'000'000;  // d = 5,000,000, rest 990,000,000
  VoterRewards voters;
  Hash32 finder = filled32(0xf1);

  CoinbaseSetup() {
    // Two rewarded voters, one through a service node at the commission cap.
    voters = VoterRewards{
        true,
        5,
        5,
        {RewardedVoter{filled32(0xa1), filled32(0xb1), 1'000}, RewardedVoter{filled32(0xa2), {}, 0}},
        13'318'112,
        66'590,
        13'184'932};
  }
  Transaction build() const {
    Transaction t;
    t.lock_time = static_cast<uint32_t>(height);
    t.outputs = testing::coinbase_outputs(reward, voters, params, finder);
    return t;
  }
};

TEST(Coinbase, ReferenceAmounts) {
  const CoinbaseSetup s;
  const Transaction t = s.build();
  ASSERT_EQ(t.outputs.size(), 6u);
  const uint64_t fund = 5'000'000 + 2 * 66'590;
  EXPECT_EQ(t.outputs[0], pay_output(fund, s.params.dev_fund_lock_id));
  EXPECT_EQ(t.outputs[1], pay_output(fund, s.params.lp_fund_lock_id));
  EXPECT_EQ(t.outputs[2], pay_output(11'866'439, filled32(0xa1)));
  EXPECT_EQ(t.outputs[3], pay_output(1'318'493, filled32(0xb1)));
  EXPECT_EQ(t.outputs[4], pay_output(13'184'932, filled32(0xa2)));
  EXPECT_EQ(t.outputs[5], pay_output(990'000'000, s.finder));
  EXPECT_TRUE(validate::check_coinbase(t, s.height, s.reward, s.params, s.voters));
}

struct CoinbaseCase {
  const char* name;
  std::function<void(CoinbaseSetup&, Transaction&)> change;
  std::optional<Kind> expected;
};

TEST(Coinbase, Table) {
  auto stake_kind = [](TxOutput& o) { o.kind = OutputKind{OutputKind::Stake{}}; };
  const std::vector<CoinbaseCase> cases = {
      {"exact", [](CoinbaseSetup&, Transaction&) {}, std::nullopt},
      {"height one below", [](CoinbaseSetup&, Transaction& t) { --t.lock_time; }, Kind::BadCoinbaseHeight},
      {"height one above", [](CoinbaseSetup&, Transaction& t) { ++t.lock_time; }, Kind::BadCoinbaseHeight},
      {"height beyond a u32", [](CoinbaseSetup& s, Transaction&) { s.height += uint64_t{1} << 32; },
       Kind::BadCoinbaseHeight},
      {"no outputs", [](CoinbaseSetup&, Transaction& t) { t.outputs.clear(); }, Kind::MissingFundOutputs},
      {"one output", [](CoinbaseSetup&, Transaction& t) { t.outputs.resize(1); }, Kind::MissingFundOutputs},
      {"dev fund one short", [](CoinbaseSetup&, Transaction& t) { --t.outputs[0].amount; },
       Kind::BadDevFundOutput},
      {"dev fund one over", [](CoinbaseSetup&, Transaction& t) { ++t.outputs[0].amount; },
       Kind::BadDevFundOutput},
      {"dev fund to the pool",
       [](CoinbaseSetup& s, Transaction& t) { t.outputs[0].lock = s.params.lp_fund_lock_id; },
       Kind::BadDevFundOutput},
      {"funds swapped", [](CoinbaseSetup&, Transaction& t) { std::swap(t.outputs[0], t.outputs[1]); },
       Kind::BadDevFundOutput},
      {"pool one short", [](CoinbaseSetup&, Transaction& t) { --t.outputs[1].amount; }, Kind::BadLpOutput},
      {"pool one over", [](CoinbaseSetup&, Transaction& t) { ++t.outputs[1].amount; }, Kind::BadLpOutput},
      {"funds without the voters' cut",
       [](CoinbaseSetup&, Transaction& t) {
         t.outputs[0].amount -= 2 * 66'590;
         t.outputs[1].amount -= 2 * 66'590;
       },
       Kind::BadDevFundOutput},
      {"staker one short", [](CoinbaseSetup&, Transaction& t) { --t.outputs[2].amount; },
       Kind::BadStakingOutputs},
      {"commission one over", [](CoinbaseSetup&, Transaction& t) { ++t.outputs[3].amount; },
       Kind::BadStakingOutputs},
      {"payout to another lock", [](CoinbaseSetup&, Transaction& t) { t.outputs[4].lock[0] ^= 1; },
       Kind::BadStakingOutputs},
      {"payouts out of order", [](CoinbaseSetup&, Transaction& t) { std::swap(t.outputs[2], t.outputs[3]); },
       Kind::BadStakingOutputs},
      {"a payout missing", [](CoinbaseSetup&, Transaction& t) { t.outputs.resize(4); },
       Kind::BadStakingOutputs},
      {"finder one short", [](CoinbaseSetup&, Transaction& t) { --t.outputs[5].amount; },
       Kind::BadFinderOutputs},
      {"finder one over", [](CoinbaseSetup&, Transaction& t) { ++t.outputs[5].amount; },
       Kind::BadFinderOutputs},
      {"finder missing", [](CoinbaseSetup&, Transaction& t) { t.outputs.resize(5); }, Kind::BadFinderOutputs},
      {"finder split in two",
       [](CoinbaseSetup& s, Transaction& t) {
         t.outputs[5].amount -= 1;
         t.outputs.push_back(pay_output(1, s.finder));
       },
       std::nullopt},
      {"a zero finder output beside the right sum",
       [](CoinbaseSetup& s, Transaction& t) { t.outputs.push_back(pay_output(0, s.finder)); },
       Kind::BadFinderOutputs},
      {"finder as a stake output", [=](CoinbaseSetup&, Transaction& t) { stake_kind(t.outputs[5]); },
       Kind::BadCoinbaseOutputKind},
      {"dev fund as an unbonding output",
       [](CoinbaseSetup&, Transaction& t) { t.outputs[0].kind = OutputKind{OutputKind::Unbonding{}}; },
       Kind::BadCoinbaseOutputKind},
      {"kinds not looked at before the amounts",
       [=](CoinbaseSetup&, Transaction& t) {
         stake_kind(t.outputs[5]);
         --t.outputs[4].amount;
       },
       Kind::BadStakingOutputs},
      {"kinds before the finder's sum",
       [=](CoinbaseSetup&, Transaction& t) {
         stake_kind(t.outputs[2]);
         --t.outputs[5].amount;
       },
       Kind::BadCoinbaseOutputKind},
      {"fund cut times voters overflows",
       [](CoinbaseSetup& s, Transaction&) { s.voters.slot_fund_cut = kU64Max / 2 + 1; },
       Kind::RewardOverflow},
      {"fund plus cut overflows",
       [](CoinbaseSetup& s, Transaction&) { s.voters.slot_fund_cut = kU64Max / 2; }, Kind::RewardOverflow},
      {"finder sum overflows",
       [](CoinbaseSetup& s, Transaction& t) {
         t.outputs[5].amount = kU64Max;
         t.outputs.push_back(pay_output(kU64Max, s.finder));
       },
       Kind::RewardOverflow},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CoinbaseSetup s;
    Transaction t = s.build();
    c.change(s, t);
    auto r = validate::check_coinbase(t, s.height, s.reward, s.params, s.voters);
    if (!c.expected)
      EXPECT_TRUE(r) << r.error().text();
    else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, *c.expected) << r.error().text();
    }
  }
}

TEST(Coinbase, SmallRewardsAndNoVoting) {
  struct Case {
    uint64_t reward;
    uint64_t fund;
    uint64_t rest;
  };
  // d = floor(T x 5 / 1000); the finder keeps T - 2d.
  const std::vector<Case> cases = {{0, 0, 0},
                                   {199, 0, 199},
                                   {200, 1, 198},
                                   {1'000'000'000, 5'000'000, 990'000'000},
                                   {kU64Max, 92'233'720'368'547'758, kU64Max - 2 * 92'233'720'368'547'758}};
  const Params& p = Params::for_network(Network::Regtest);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reward);
    Transaction t;
    t.lock_time = 7;
    t.outputs = {pay_output(c.fund, p.dev_fund_lock_id), pay_output(c.fund, p.lp_fund_lock_id)};
    if (c.rest) t.outputs.push_back(pay_output(c.rest, filled32(3)));
    EXPECT_TRUE(validate::check_coinbase(t, 7, c.reward, p, VoterRewards{}));
    t.outputs[0].amount = c.fund + 1;
    EXPECT_EQ(validate::check_coinbase(t, 7, c.reward, p, VoterRewards{}).error(),
              err(Kind::BadDevFundOutput));
  }
}

// ---------------------------------------------------------------------------
// Fixed numbers and debug forms of the rule error.

TEST(BlockRuleErrorForms, NumbersTextsAndDebug) {
  struct Case {
    BlockRuleError error;
    int number;
    const char* text;
    std::string debug;
  };
  const Hash32 txid = filled32(0xab);
  const std::vector<Case> cases = {
      {BlockRuleError::bad_version(260), 0, "unsupported block version 260", "BadVersion(260)"},
      {BlockRuleError::wrong_bits(0x1d00ffff, 0x207fffff), 3,
       "difficulty bits 0x1d00ffff do not match the required 0x207fffff",
       "WrongBits { got: 486604799, expected: 545259519 }"},
      {BlockRuleError::bad_algo(7), 11, "unsupported proof-of-work algorithm 7", "BadAlgo(7)"},
      {BlockRuleError::with_algo(Kind::CapExceeded, 2), 15,
       "algorithm 2 would pass 40 of the last 100 blocks while the cap is in force", "CapExceeded(2)"},
      {BlockRuleError::pow_engine("boom"), 16, "the proof-of-work engine failed: boom",
       "PowEngine(\"boom\")"},
      {BlockRuleError::with_algo(Kind::ProofNotAllowed, 3), 20,
       "algorithm 3 can't be proven by this kind of proof", "ProofNotAllowed(3)"},
      {err(Kind::MergedNonce), 21, "a merged-mined block's header nonce must be zero", "MergedNonce"},
      {BlockRuleError::with_reason(Kind::BadFinalityData, "too many"), 25, "invalid finality data: too many",
       "BadFinalityData(\"too many\")"},
      {err(Kind::MissingCoinbase), 26, "first transaction is not a coinbase", "MissingCoinbase"},
      {err(Kind::BadStakingOutputs), 33,
       "coinbase does not pay the block's voters exactly their staking rewards", "BadStakingOutputs"},
      {err(Kind::CancellingBlockHasTransactions), 41,
       "a block that cancels its parent may contain only its coinbase", "CancellingBlockHasTransactions"},
      {err(Kind::SupplyCapExceeded), 43, "block would push total supply past the hard cap",
       "SupplyCapExceeded"},
      {BlockRuleError::tx(1, txid, TxRuleError::at(TxRuleError::Kind::MissingInput, 0)), 44, nullptr,
       "Tx { index: 1, txid: " + hex::encode(txid) + ", source: MissingInput(0) }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(static_cast<int>(c.error.kind), c.number);
    if (c.text) {
      EXPECT_EQ(c.error.text(), c.text);
    }
    EXPECT_EQ(c.error.debug(), c.debug);
  }
  // Every variant has its own name.
  std::set<std::string> names;
  for (int k = 0; k <= static_cast<int>(Kind::Tx); ++k) names.insert(BlockRuleError::of(Kind(k)).debug());
  EXPECT_EQ(names.size(), static_cast<std::size_t>(Kind::Tx) + 1);
}

// ---------------------------------------------------------------------------
// The stored coin entry.

TEST(CoinEntry, ByteForm) {
  CoinEntry e{pay_output(1000, filled32(0x11)), 0x0102, true};
  const std::string expected = "e803000000000000" + std::string(64, '1') + "00" + "0201000000000000" + "01";
  EXPECT_EQ(hex::encode(e.encoded()), expected);
  EXPECT_EQ(*common::codec::decode_all(e.encoded(), CoinEntry::decode), e);
  EXPECT_EQ(CoinEntry::of(e.coin()), e);

  CoinEntry staked{
      TxOutput{5, filled32(2), OutputKind{OutputKind::Stake{test_key(3).pub, filled32(4), {}, {}}}}, 9,
      false};
  EXPECT_EQ(*common::codec::decode_all(staked.encoded(), CoinEntry::decode), staked);
}

TEST(CoinEntry, DecodeRefusals) {
  const Bytes good = CoinEntry{pay_output(1, filled32(1)), 2, false}.encoded();
  struct Case {
    const char* name;
    Bytes input;
    common::codec::CodecError expected;
  };
  Bytes flag2 = good;
  flag2.back() = 2;
  Bytes flag_ff = good;
  flag_ff.back() = 0xff;
  Bytes bad_kind = good;
  bad_kind[40] = 0x03;  // a data output without its payload
  const std::vector<Case> cases = {
      {"flag 2", flag2, common::codec::CodecError::invalid("coinbase flag must be 0 or 1")},
      {"flag 255", flag_ff, common::codec::CodecError::invalid("coinbase flag must be 0 or 1")},
      {"no flag", Bytes(good.begin(), good.end() - 1), common::codec::CodecError::unexpected_end()},
      {"short height", Bytes(good.begin(), good.end() - 3), common::codec::CodecError::unexpected_end()},
      {"empty", {}, common::codec::CodecError::unexpected_end()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    common::codec::Reader r(c.input);
    auto d = CoinEntry::decode(r);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error(), c.expected) << d.error().text();
  }
  common::codec::Reader r(flag2);
  EXPECT_EQ(CoinEntry::decode(r).error().text(), "invalid value: coinbase flag must be 0 or 1");
  common::codec::Reader k(bad_kind);
  EXPECT_FALSE(CoinEntry::decode(k));
}

TEST(MedianTimePast, LastElevenUpperMiddle) {
  struct Case {
    std::vector<uint64_t> times;
    std::optional<uint64_t> want;
  };
  const Case cases[] = {
      {{}, std::nullopt},
      {{42}, 42},
      {{5, 1, 4, 2}, 4},
      {{3, 1, 2}, 2},
      {{100, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, 6},         // the oldest (100) is ignored
      {{50, 100, 100, 100, 100, 100, 0, 0, 0, 0, 0, 0}, 0},  // with the oldest it would be 50
  };
  for (const auto& c : cases) EXPECT_EQ(validate::median_time_past(c.times), c.want) << c.times.size();
}

}  // namespace
}  // namespace tallwick::consensus
