// The transaction rule error: variant numbers are fixed by declaration order.
#pragma once

#include <cstdint>
#include <string>

#include "components/consensus/model/record_error.h"

namespace tallwick::consensus {

struct TxRuleError {
  enum class Kind : uint8_t {
    BadVersion,
    TooLarge,
    TooManyItems,
    NoOutputs,
    ZeroOutput,
    OutputOverflow,
    DuplicateInput,
    BadCondition,
    BadSignatureList,
    MissingInput,
    ImmatureCoinbase,
    WrongCondition,
    BadPubkey,
    BadSignature,
    InputOverflow,
    Overspend,
    NotFinal,
    UnexpectedCoinbase,
    StakeTooSmall,
    BadVoteKey,
    BadFfgKey,
    BadDepositSignature,
    StakesOfSeveralKeys,
    StillUnbonding,
    BadUnstake,
    UnexpectedUnbonding,
    UnstakeFeeTooHigh,
    BadExtensions,
    Record,
    BadDataOutput,
    SpendsData,
    BadWitness,
    TooSoon,
    UnstakeLeavesPolicy,
    BadHashLock,
    WrongSecret,
  };
  Kind kind = Kind::BadVersion;
  uint32_t version = 0;  // BadVersion
  uint64_t input = 0;    // the variants that concern one input
  RecordError record;    // Record

  static TxRuleError of(Kind k) {
    TxRuleError e;
    e.kind = k;
    return e;
  }
  static TxRuleError at(Kind k, uint64_t input) {
    TxRuleError e = of(k);
    e.input = input;
    return e;
  }
  static TxRuleError record_error(const RecordError& r) {
    TxRuleError e = of(Kind::Record);
    e.record = r;
    return e;
  }
  static TxRuleError bad_version(uint32_t v) {
    TxRuleError e = of(Kind::BadVersion);
    e.version = v;
    return e;
  }

  // Whether this variant carries an input index.
  bool has_input() const;
  std::string text() const;
  // The variant's name, with its carried value in parentheses: "MissingInput(3)", "Record(Malformed)".
  std::string debug() const;
  bool operator==(const TxRuleError&) const = default;
};

}  // namespace tallwick::consensus
