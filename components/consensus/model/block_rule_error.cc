/*
 * Turns a block rule error into two kinds of string and compares two errors. The debug form starts
 * from a name table indexed by the kind, while the readable form is a full sentence picked by a
 * switch. Both then add the values the kind carries, and equality looks at those same values only.
 * A kind that carries a value therefore needs its own case in all three methods, and two of them
 * have a default branch that would quietly drop the value. A Tx error wraps a transaction error
 * and hands the work on to that error's own methods.
 */
#include "components/consensus/model/block_rule_error.h"

#include <cstdio>
#include <cstring>
#include <iterator>

namespace tallwick::consensus {

namespace {

// Prints lowercase hex without leading zeros, so 1 gives "0x1". The longest result is "0x", eight
// digits and the terminator, 11 bytes, which fits the buffer.
std::string hex_u32(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%x", v);
  return buf;
}

// The position in this table is the numeric value of the kind, so the entries must follow the
// enum's declaration order. Two swapped names would still compile and mislabel errors.
constexpr const char* kNames[] = {
    "BadVersion",
    "WrongParent",
    "BadBits",
    "WrongBits",
    "InsufficientWork",
    "TimeTooOld",
    "TimeTooNew",
    "Empty",
    "TooLarge",
    "BadMerkleRoot",
    "BadFilterRoot",
    "BadAlgo",
    "BadExtraField",
    "BadSeed",
    "BadMix",
    "CapExceeded",
    "PowEngine",
    "BadAuxPow",
    "BadMoneroProof",
    "SeedNotAllowed",
    "ProofNotAllowed",
    "MergedNonce",
    "BadStakeRoot",
    "TooManyStakeChanges",
    "BadExtensions",
    "BadFinalityData",
    "MissingCoinbase",
    "BadCoinbaseHeight",
    "MissingFundOutputs",
    "BadDevFundOutput",
    "BadLpOutput",
    "BadFinderOutputs",
    "BadCoinbaseOutputKind",
    "BadStakingOutputs",
    "VotesNotAllowed",
    "NotEnoughVotes",
    "TooManyVotes",
    "VoteForWrongBlock",
    "VoteNotAdmissible",
    "VotesOutOfOrder",
    "BadVoteSignature",
    "CancellingBlockHasTransactions",
    "RewardOverflow",
    "SupplyCapExceeded",
    "Tx",
};
// This checks the count but not the order. It relies on Tx being the last enumerator, with value
// 44, so 45 names are needed. A kind declared after Tx would have no name and would not trip the
// assertion, so new kinds go before it.
static_assert(std::size(kNames) == static_cast<std::size_t>(BlockRuleError::Kind::Tx) + 1);

// Inner quotes are not escaped, so the result is meant for reading and not for parsing back.
std::string quoted(const std::string& s) { return "\"" + s + "\""; }

}  // namespace

std::string BlockRuleError::debug() const {
  using K = Kind;
  // The kind must be a declared enumerator, because the index is not checked against the table.
  const std::string name = kNames[static_cast<std::size_t>(kind)];
  switch (kind) {
    case K::BadVersion:
      return name + "(" + std::to_string(version) + ")";
    case K::WrongBits:
      return name + " { got: " + std::to_string(got) + ", expected: " + std::to_string(expected) + " }";
    case K::BadAlgo:
    case K::CapExceeded:
    case K::ProofNotAllowed:
      // The one-byte algo is promoted to int by to_string, so 7 prints as "7" and not as a control
      // character.
      return name + "(" + std::to_string(algo) + ")";
    case K::PowEngine:
      return name + "(" + quoted(engine) + ")";
    case K::BadAuxPow:
    case K::BadMoneroProof:
    case K::BadFinalityData:
      return name + "(" + quoted(reason) + ")";
    case K::Tx:
      // The nested error adds its own debug form, which gives output such as "source:
      // MissingInput(0)".
      return name + " { index: " + std::to_string(index) + ", txid: " + hex::encode(txid) +
             ", source: " + source.debug() + " }";
    // Kinds that carry no value print as the bare name.
    default:
      return name;
  }
}

std::string BlockRuleError::text() const {
  using K = Kind;
  switch (kind) {
    case K::BadVersion:
      return "unsupported block version " + std::to_string(version);
    case K::WrongParent:
      return "block does not build on the expected parent";
    case K::BadBits:
      return "difficulty bits are malformed or easier than the network limit";
    case K::WrongBits:
      // Bits appear in hex here but in decimal in debug(): 0x1d00ffff reads "0x1d00ffff" in this
      // text and 486604799 there.
      return "difficulty bits " + hex_u32(got) + " do not match the required " + hex_u32(expected);
    case K::InsufficientWork:
      return "block hash does not meet its difficulty target";
    case K::TimeTooOld:
      return "timestamp is not later than the median of recent blocks";
    case K::TimeTooNew:
      return "timestamp is too far in the future";
    case K::Empty:
      return "block has no transactions";
    case K::TooLarge:
      return "block is larger than the size limit";
    case K::BadMerkleRoot:
      return "merkle root does not match the transactions";
    case K::BadFilterRoot:
      return "filter root does not match the block's contents and parent";
    case K::BadAlgo:
      return "unsupported proof-of-work algorithm " + std::to_string(algo);
    case K::BadExtraField:
      return "the header's extra field must be zero";
    case K::BadSeed:
      return "a RandomX block names a seed other than the chain's";
    case K::BadMix:
      return "a KawPow block's mix doesn't match its header";
    case K::CapExceeded:
      return "algorithm " + std::to_string(algo) +
             " would pass 40 of the last 100 blocks while the cap is in force";
    case K::PowEngine:
      return "the proof-of-work engine failed: " + engine;
    case K::BadAuxPow:
      return std::string("invalid merged-mining proof: ") + reason;
    case K::BadMoneroProof:
      return std::string("invalid Monero merge-mining proof: ") + reason;
    case K::SeedNotAllowed:
      return "a merged RandomX seed introduced too soon after another";
    case K::ProofNotAllowed:
      return "algorithm " + std::to_string(algo) + " can't be proven by this kind of proof";
    case K::MergedNonce:
      return "a merged-mined block's header nonce must be zero";
    case K::BadStakeRoot:
      return "the header's stake root does not match the chain's stake state";
    case K::TooManyStakeChanges:
      return "too many stake changes for one block";
    case K::BadExtensions:
      return "block extension area is over its limits or out of order";
    case K::BadFinalityData:
      return std::string("invalid finality data: ") + reason;
    case K::MissingCoinbase:
      return "first transaction is not a coinbase";
    case K::BadCoinbaseHeight:
      return "coinbase height tag does not match the block height";
    case K::MissingFundOutputs:
      return "coinbase is missing the dev-fund and liquidity-pool outputs";
    case K::BadDevFundOutput:
      return "coinbase does not pay the dev fund exactly";
    case K::BadLpOutput:
      return "coinbase does not pay the liquidity pool exactly";
    case K::BadFinderOutputs:
      return "coinbase does not pay the block finder exactly their share";
    case K::BadCoinbaseOutputKind:
      return "coinbase outputs must be ordinary payments";
    case K::BadStakingOutputs:
      return "coinbase does not pay the block's voters exactly their staking rewards";
    case K::VotesNotAllowed:
      return "block carries votes although voting is not active";
    case K::NotEnoughVotes:
      return "block does not carry enough votes for its parent";
    case K::TooManyVotes:
      return "block carries more votes than allowed";
    case K::VoteForWrongBlock:
      return "block carries a vote for a block other than its parent";
    case K::VoteNotAdmissible:
      return "block carries a vote from a stake that may not vote on its parent";
    case K::VotesOutOfOrder:
      return "votes are not in voting order, or a stake voted twice";
    case K::BadVoteSignature:
      return "block carries a vote with an invalid signature";
    case K::CancellingBlockHasTransactions:
      return "a block that cancels its parent may contain only its coinbase";
    case K::RewardOverflow:
      return "reward or fee total overflows";
    case K::SupplyCapExceeded:
      return "block would push total supply past the hard cap";
    case K::Tx:
      return "transaction " + std::to_string(index) + " (" + hex::encode(txid) +
             ") is invalid: " + source.text();
  }
  // Reached only when the kind holds a number outside the enum. The switch has no default, so a
  // compiler with switch warnings on can point out a kind that lacks a sentence.
  return "unknown block rule error";
}

// Only the fields that belong to the shared kind take part. Two WrongParent errors are equal even
// if their unused version fields differ.
bool BlockRuleError::operator==(const BlockRuleError& o) const {
  if (kind != o.kind) return false;
  using K = Kind;
  switch (kind) {
    case K::BadVersion:
      return version == o.version;
    case K::WrongBits:
      return got == o.got && expected == o.expected;
    case K::BadAlgo:
    case K::CapExceeded:
    case K::ProofNotAllowed:
      return algo == o.algo;
    case K::PowEngine:
      return engine == o.engine;
    case K::BadAuxPow:
    case K::BadMoneroProof:
    case K::BadFinalityData:
      // Compares the characters and not the pointers, so equal texts from different string
      // literals match. Neither pointer may be null, which the empty default and the fixed texts
      // provide for.
      return std::strcmp(reason, o.reason) == 0;
    case K::Tx:
      // The position, the transaction id and the wrapped error must all agree, so the same failure
      // at another index counts as different.
      return index == o.index && txid == o.txid && source == o.source;
    default:
      return true;
  }
}

}  // namespace tallwick::consensus
