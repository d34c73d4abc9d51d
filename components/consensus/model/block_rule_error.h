// The block rule error: variant numbers are fixed by declaration order.
#pragma once

#include <cstdint>
#include <string>

#include "base/bytes.h"
#include "components/consensus/model/tx_error.h"

namespace tallwick::consensus {

struct BlockRuleError {
  enum class Kind : uint8_t {
    BadVersion,
    WrongParent,
    BadBits,
    WrongBits,
    InsufficientWork,
    TimeTooOld,
    TimeTooNew,
    Empty,
    TooLarge,
    BadMerkleRoot,
    BadFilterRoot,
    BadAlgo,
    BadExtraField,
    BadSeed,
    BadMix,
    CapExceeded,
    PowEngine,
    BadAuxPow,
    BadMoneroProof,
    SeedNotAllowed,
    ProofNotAllowed,
    MergedNonce,
    BadStakeRoot,
    TooManyStakeChanges,
    BadExtensions,
    BadFinalityData,
    MissingCoinbase,
    BadCoinbaseHeight,
    MissingFundOutputs,
    BadDevFundOutput,
    BadLpOutput,
    BadFinderOutputs,
    BadCoinbaseOutputKind,
    BadStakingOutputs,
    VotesNotAllowed,
    NotEnoughVotes,
    TooManyVotes,
    VoteForWrongBlock,
    VoteNotAdmissible,
    VotesOutOfOrder,
    BadVoteSignature,
    CancellingBlockHasTransactions,
    RewardOverflow,
    SupplyCapExceeded,
    Tx,
  };
  Kind kind = Kind::BadVersion;
  uint32_t version = 0;     // BadVersion
  uint32_t got = 0;         // WrongBits
  uint32_t expected = 0;    // WrongBits
  uint8_t algo = 0;         // BadAlgo, CapExceeded, ProofNotAllowed
  std::string engine;       // PowEngine: the engine's own text
  const char* reason = "";  // BadAuxPow, BadMoneroProof, BadFinalityData: a fixed text
  uint64_t index = 0;       // Tx: position in the block
  Hash32 txid{};            // Tx
  TxRuleError source;       // Tx

  static BlockRuleError of(Kind k) {
    BlockRuleError e;
    e.kind = k;
    return e;
  }
  static BlockRuleError bad_version(uint32_t v) {
    BlockRuleError e = of(Kind::BadVersion);
    e.version = v;
    return e;
  }
  static BlockRuleError wrong_bits(uint32_t got, uint32_t expected) {
    BlockRuleError e = of(Kind::WrongBits);
    e.got = got;
    e.expected = expected;
    return e;
  }
  static BlockRuleError with_algo(Kind k, uint8_t algo) {
    BlockRuleError e = of(k);
    e.algo = algo;
    return e;
  }
  static BlockRuleError bad_algo(uint8_t algo) { return with_algo(Kind::BadAlgo, algo); }
  static BlockRuleError pow_engine(std::string text) {
    BlockRuleError e = of(Kind::PowEngine);
    e.engine = std::move(text);
    return e;
  }
  static BlockRuleError with_reason(Kind k, const char* reason) {
    BlockRuleError e = of(k);
    e.reason = reason;
    return e;
  }
  static BlockRuleError bad_aux_pow(const char* reason) { return with_reason(Kind::BadAuxPow, reason); }
  static BlockRuleError bad_monero_proof(const char* reason) {
    return with_reason(Kind::BadMoneroProof, reason);
  }
  static BlockRuleError tx(uint64_t index, const Hash32& txid, TxRuleError source) {
    BlockRuleError e = of(Kind::Tx);
    e.index = index;
    e.txid = txid;
    e.source = std::move(source);
    return e;
  }

  std::string text() const;
  // The variant's name with its carried values: "BadAlgo(7)",
  // "WrongBits { got: 1, expected: 2 }", "Tx { index: 1, txid: .., source: MissingInput(0) }".
  std::string debug() const;
  // Same variant and same carried values.
  bool operator==(const BlockRuleError& o) const;
};

}  // namespace tallwick::consensus
