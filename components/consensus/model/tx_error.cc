/*
 * Describes a transaction rule error in two ways: a readable sentence, and a compact debug form
 * made of the variant's name and the value it carries. The kind decides which of the error's other
 * fields means anything, and both forms read only that field. Record errors pass the work on, to
 * the inner error's own text for the sentence and to a local name table for the debug form. A new
 * kind needs an entry in the name and text switches, and one in has_input if it concerns a single
 * input.
 */
#include "components/consensus/model/tx_error.h"

#include <fmt/format.h>

namespace tallwick::consensus {

namespace {

using K = TxRuleError::Kind;

// Returns string literals, so the pointer stays valid for the life of the program. The switch has
// no default, which lets a compiler with switch warnings on point out a kind that was added to the
// enum but not here.
const char* name_of(K k) {
  switch (k) {
    case K::BadVersion:
      return "BadVersion";
    case K::TooLarge:
      return "TooLarge";
    case K::TooManyItems:
      return "TooManyItems";
    case K::NoOutputs:
      return "NoOutputs";
    case K::ZeroOutput:
      return "ZeroOutput";
    case K::OutputOverflow:
      return "OutputOverflow";
    case K::DuplicateInput:
      return "DuplicateInput";
    case K::BadCondition:
      return "BadCondition";
    case K::BadSignatureList:
      return "BadSignatureList";
    case K::MissingInput:
      return "MissingInput";
    case K::ImmatureCoinbase:
      return "ImmatureCoinbase";
    case K::WrongCondition:
      return "WrongCondition";
    case K::BadPubkey:
      return "BadPubkey";
    case K::BadSignature:
      return "BadSignature";
    case K::InputOverflow:
      return "InputOverflow";
    case K::Overspend:
      return "Overspend";
    case K::NotFinal:
      return "NotFinal";
    case K::UnexpectedCoinbase:
      return "UnexpectedCoinbase";
    case K::StakeTooSmall:
      return "StakeTooSmall";
    case K::BadVoteKey:
      return "BadVoteKey";
    case K::BadFfgKey:
      return "BadFfgKey";
    case K::BadDepositSignature:
      return "BadDepositSignature";
    case K::StakesOfSeveralKeys:
      return "StakesOfSeveralKeys";
    case K::StillUnbonding:
      return "StillUnbonding";
    case K::BadUnstake:
      return "BadUnstake";
    case K::UnexpectedUnbonding:
      return "UnexpectedUnbonding";
    case K::UnstakeFeeTooHigh:
      return "UnstakeFeeTooHigh";
    case K::BadExtensions:
      return "BadExtensions";
    case K::Record:
      return "Record";
    case K::BadDataOutput:
      return "BadDataOutput";
    case K::SpendsData:
      return "SpendsData";
    case K::BadWitness:
      return "BadWitness";
    case K::TooSoon:
      return "TooSoon";
    case K::UnstakeLeavesPolicy:
      return "UnstakeLeavesPolicy";
    case K::BadHashLock:
      return "BadHashLock";
    case K::WrongSecret:
      return "WrongSecret";
  }
  // Reached only when the value matches no enumerator, for instance after a cast from a raw
  // number.
  return "BadVersion";
}

// The registry error's variant name, for the debug form of Record.
const char* record_name(RecordError::Kind k) {
  using R = RecordError::Kind;
  // Again without a default, so that a new registry kind can be noticed at compile time.
  // BadSignature and Overflow here belong to the registry's enum; the first shares its spelling
  // with a transaction kind, and only the Record(...) wrapper in debug() tells them apart.
  switch (k) {
    case R::Malformed:
      return "Malformed";
    case R::InCoinbase:
      return "InCoinbase";
    case R::NotYetActive:
      return "NotYetActive";
    case R::Expired:
      return "Expired";
    case R::BadSequence:
      return "BadSequence";
    case R::BadSignature:
      return "BadSignature";
    case R::AlreadyRegistered:
      return "AlreadyRegistered";
    case R::UnknownNode:
      return "UnknownNode";
    case R::BelowMinimum:
      return "BelowMinimum";
    case R::NotAStake:
      return "NotAStake";
    case R::SelfDelegation:
      return "SelfDelegation";
    case R::OverCap:
      return "OverCap";
    case R::Overflow:
      return "Overflow";
  }
  // As in name_of, this serves only values outside the enum.
  return "Overflow";
}

}  // namespace

// The index can't answer this by itself: it defaults to 0, which is also a real position. The list
// has to match the kinds whose sentence in text() prints `input`, and errors of these kinds should
// be built with at() so that the index is set.
bool TxRuleError::has_input() const {
  switch (kind) {
    case K::MissingInput:
    case K::ImmatureCoinbase:
    case K::WrongCondition:
    case K::BadPubkey:
    case K::BadSignature:
    case K::StillUnbonding:
    case K::SpendsData:
    case K::TooSoon:
    case K::UnstakeLeavesPolicy:
    case K::WrongSecret:
      return true;
    // This default hides an omission from the compiler. A new per-input kind left out above would
    // still build, but debug() would print its name without the index.
    default:
      return false;
  }
}

// Indices are printed as stored, without adding one, so the first input appears as "input 0". The
// exact wording is compared in the unit test, so a changed sentence needs a changed test.
std::string TxRuleError::text() const {
  switch (kind) {
    case K::BadVersion:
      // `version` is set by bad_version(); an error made with of() would report version 0.
      return fmt::format("unsupported transaction version {}", version);
    case K::TooLarge:
      return "transaction is larger than the size limit";
    case K::TooManyItems:
      return "too many inputs or outputs";
    case K::NoOutputs:
      return "transaction has no outputs";
    case K::ZeroOutput:
      return "output amount is zero";
    case K::OutputOverflow:
      return "output total overflows or exceeds the supply cap";
    case K::DuplicateInput:
      return "the same coin is spent twice in one transaction";
    case K::BadCondition:
      return "spend condition is malformed";
    case K::BadSignatureList:
      return "signature list is malformed";
    case K::MissingInput:
      return fmt::format("input {} spends a coin that does not exist or is already spent", input);
    case K::ImmatureCoinbase:
      return fmt::format("input {} spends a mining reward that is not yet mature", input);
    case K::WrongCondition:
      return fmt::format("input {} reveals a spend condition that does not match the coin", input);
    case K::BadPubkey:
      return fmt::format("input {} has an invalid public key", input);
    case K::BadSignature:
      return fmt::format("input {} has an invalid signature", input);
    case K::InputOverflow:
      return "input total overflows";
    case K::Overspend:
      return "outputs are worth more than inputs";
    case K::NotFinal:
      return "transaction is locked until a later block";
    case K::UnexpectedCoinbase:
      return "coinbase transaction outside the first position of a block";
    case K::StakeTooSmall:
      return "a stake must be at least the minimum stake amount";
    case K::BadVoteKey:
      return "a stake's voting key is not a valid public key";
    case K::BadFfgKey:
      return "a stake's finality key is not a valid BLS public key";
    case K::BadDepositSignature:
      return "a stake's deposit signature doesn't verify under its finality key";
    case K::StakesOfSeveralKeys:
      return "an unstaking transaction spends stakes of more than one finality key";
    case K::StillUnbonding:
      return fmt::format("input {} spends coins that are still unlocking from staking", input);
    case K::BadUnstake:
      return "staked coins can only be moved into unlocking outputs, and not mixed with other coins";
    case K::UnexpectedUnbonding:
      return "only a transaction that unstakes coins may create unlocking outputs";
    case K::UnstakeFeeTooHigh:
      return "an unstaking transaction's fee is above the allowed maximum";
    case K::BadExtensions:
      return "extensions are malformed: too many or too large, out of order, or on a version 2 transaction";
    case K::Record:
      // The inner sentence is returned without a prefix, so this text alone doesn't show that the
      // error came wrapped in a transaction error.
      return record.text();
    case K::BadDataOutput:
      return "a data output must have amount zero and no lock, and a transaction may have at most one";
    case K::SpendsData:
      return fmt::format("input {} spends a data output, which is never spendable", input);
    case K::BadWitness:
      // One kind stands for several separate failures, so the sentence lists them all and the
      // error doesn't say which one occurred. BadExtensions and BadDataOutput work the same way.
      return "a witness is malformed: a policy branch out of place, a reserved version carrying more than "
             "its body, or anything but a plain witness on a version 2 transaction";
    case K::TooSoon:
      return fmt::format("input {} spends through a policy branch whose waiting period isn't over", input);
    case K::UnstakeLeavesPolicy:
      return fmt::format("input {} unstakes through a branch with a wait, so every output must keep its lock",
                         input);
    case K::BadHashLock:
      return "a hash-locked spend is malformed: its program or its data isn't in the one valid form";
    case K::WrongSecret:
      return fmt::format("input {} claims a hash-locked coin with the wrong secret", input);
  }
  // Only a value outside the enum gets here, and it yields an empty sentence instead of undefined
  // behaviour from running off the end.
  return "";
}

// The two kinds that carry something other than an index are handled first. Neither is in
// has_input(), so without these lines they would print as a bare name. For example, MissingInput
// at index 3 passes both and becomes "MissingInput(3)", while Overspend falls through to
// "Overspend".
std::string TxRuleError::debug() const {
  if (kind == K::BadVersion) return fmt::format("BadVersion({})", version);
  // Only the inner variant's name is shown; any other detail of the record error is left out.
  if (kind == K::Record) return fmt::format("Record({})", record_name(record.kind));
  if (has_input()) return fmt::format("{}({})", name_of(kind), input);
  return name_of(kind);
}

}  // namespace tallwick::consensus
