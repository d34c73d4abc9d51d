/*
 * Pins the number, sentence and debug form of the transaction rule errors, so that an accidental
 * reordering or rewording fails a test. One table covers the kinds that can be built directly, and
 * a separate test covers the kind that wraps a registry error. Both compare against literals
 * instead of values derived from the enum, since a derived value would move along with the
 * mistake.
 */
#include "components/consensus/model/tx_error.h"

#include <gtest/gtest.h>

#include "base/result.h"

namespace tallwick::consensus {
namespace {

using K = TxRuleError::Kind;

// Inserting a kind in the middle of the enum shifts every later number and fails the rows after
// it, while appending one at the end leaves them valid.
TEST(TxRuleErrorText, NumbersTextsAndDebugForms) {
  struct Case {
    // The expected position in the declaration order, written out by hand.
    uint32_t number;
    TxRuleError e;
    const char* text;
    const char* debug;
  };
  // Number 28 is skipped because Record needs an inner error and has its own test below. The 35
  // rows and that test cover 0 to 35. Indices vary from row to row so that a fixed or dropped
  // index would show; 0 checks that the first input is printed as such, and 1999 is the last
  // position under the decoder's cap of 2000 inputs.
  const Case cases[] = {
      {0, TxRuleError::bad_version(7), "unsupported transaction version 7", "BadVersion(7)"},
      {1, TxRuleError::of(K::TooLarge), "transaction is larger than the size limit", "TooLarge"},
      {2, TxRuleError::of(K::TooManyItems), "too many inputs or outputs", "TooManyItems"},
      {3, TxRuleError::of(K::NoOutputs), "transaction has no outputs", "NoOutputs"},
      {4, TxRuleError::of(K::ZeroOutput), "output amount is zero", "ZeroOutput"},
      {5, TxRuleError::of(K::OutputOverflow), "output total overflows or exceeds the supply cap",
       "OutputOverflow"},
      {6, TxRuleError::of(K::DuplicateInput), "the same coin is spent twice in one transaction",
       "DuplicateInput"},
      {7, TxRuleError::of(K::BadCondition), "spend condition is malformed", "BadCondition"},
      {8, TxRuleError::of(K::BadSignatureList), "signature list is malformed", "BadSignatureList"},
      {9, TxRuleError::at(K::MissingInput, 2),
       "input 2 spends a coin that does not exist or is already spent", "MissingInput(2)"},
      {10, TxRuleError::at(K::ImmatureCoinbase, 0), "input 0 spends a mining reward that is not yet mature",
       "ImmatureCoinbase(0)"},
      {11, TxRuleError::at(K::WrongCondition, 4),
       "input 4 reveals a spend condition that does not match the coin", "WrongCondition(4)"},
      {12, TxRuleError::at(K::BadPubkey, 1), "input 1 has an invalid public key", "BadPubkey(1)"},
      {13, TxRuleError::at(K::BadSignature, 1999), "input 1999 has an invalid signature",
       "BadSignature(1999)"},
      {14, TxRuleError::of(K::InputOverflow), "input total overflows", "InputOverflow"},
      {15, TxRuleError::of(K::Overspend), "outputs are worth more than inputs", "Overspend"},
      {16, TxRuleError::of(K::NotFinal), "transaction is locked until a later block", "NotFinal"},
      {17, TxRuleError::of(K::UnexpectedCoinbase),
       "coinbase transaction outside the first position of a block", "UnexpectedCoinbase"},
      {18, TxRuleError::of(K::StakeTooSmall), "a stake must be at least the minimum stake amount",
       "StakeTooSmall"},
      {19, TxRuleError::of(K::BadVoteKey), "a stake's voting key is not a valid public key", "BadVoteKey"},
      {20, TxRuleError::of(K::BadFfgKey), "a stake's finality key is not a valid BLS public key",
       "BadFfgKey"},
      {21, TxRuleError::of(K::BadDepositSignature),
       "a stake's deposit signature doesn't verify under its finality key", "BadDepositSignature"},
      {22, TxRuleError::of(K::StakesOfSeveralKeys),
       "an unstaking transaction spends stakes of more than one finality key", "StakesOfSeveralKeys"},
      {23, TxRuleError::at(K::StillUnbonding, 3),
       "input 3 spends coins that are still unlocking from staking", "StillUnbonding(3)"},
      {24, TxRuleError::of(K::BadUnstake),
       "staked coins can only be moved into unlocking outputs, and not mixed with other coins", "BadUnstake"},
      {25, TxRuleError::of(K::UnexpectedUnbonding),
       "only a transaction that unstakes coins may create unlocking outputs", "UnexpectedUnbonding"},
      {26, TxRuleError::of(K::UnstakeFeeTooHigh),
       "an unstaking transaction's fee is above the allowed maximum", "UnstakeFeeTooHigh"},
      {27, TxRuleError::of(K::BadExtensions),
       "extensions are malformed: too many or too large, out of order, or on a version 2 transaction",
       "BadExtensions"},
      {29, TxRuleError::of(K::BadDataOutput),
       "a data output must have amount zero and no lock, and a transaction may have at most one",
       "BadDataOutput"},
      {30, TxRuleError::at(K::SpendsData, 0), "input 0 spends a data output, which is never spendable",
       "SpendsData(0)"},
      {31, TxRuleError::of(K::BadWitness),
       "a witness is malformed: a policy branch out of place, a reserved version carrying more than its "
       "body, "
       "or anything but a plain witness on a version 2 transaction",
       "BadWitness"},
      {32, TxRuleError::at(K::TooSoon, 5),
       "input 5 spends through a policy branch whose waiting period isn't over", "TooSoon(5)"},
      {33, TxRuleError::at(K::UnstakeLeavesPolicy, 6),
       "input 6 unstakes through a branch with a wait, so every output must keep its lock",
       "UnstakeLeavesPolicy(6)"},
      {34, TxRuleError::of(K::BadHashLock),
       "a hash-locked spend is malformed: its program or its data isn't in the one valid form",
       "BadHashLock"},
      {35, TxRuleError::at(K::WrongSecret, 8), "input 8 claims a hash-locked coin with the wrong secret",
       "WrongSecret(8)"},
  };
  for (const auto& c : cases) {
    // EXPECT_EQ lets the loop go on after a mismatch, so one run reports all the wrong rows. The
    // streamed debug string says which row failed.
    EXPECT_EQ(error_number(c.e), c.number) << c.debug;
    EXPECT_EQ(c.e.text(), c.text) << c.debug;
    // No extra message is needed, since a failure already prints the expected debug form.
    EXPECT_EQ(c.e.debug(), c.debug);
  }
}

// Checks that the outer error keeps its own number while its sentence comes unchanged from the
// inner one.
TEST(TxRuleErrorText, RecordShowsTheInnerText) {
  const TxRuleError e = TxRuleError::record_error(RecordError{RecordError::Kind::Expired});
  // The number is that of Record and doesn't depend on which registry error is inside.
  EXPECT_EQ(error_number(e), 28u);
  // This wording belongs to RecordError, so editing it there breaks this test too.
  EXPECT_EQ(e.text(), "a record's expiry is past, or more than an epoch ahead");
  // The debug form, unlike the sentence, names both layers.
  EXPECT_EQ(e.debug(), "Record(Expired)");
}

}  // namespace
}  // namespace tallwick::consensus
