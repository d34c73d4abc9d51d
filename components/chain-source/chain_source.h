// How the wallet reads the TLWK chain without knowing whether a full node or
// the light client answers. Every answer is an owned copy; a failure is the
// source's own text, which the wallet shows as "could not reach the network: {}".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "components/common/uint256.h"
#include "components/consensus/model/attestation.h"
#include "components/consensus/model/block.h"
#include "components/consensus/model/block_body.h"
#include "components/consensus/model/filter.h"
#include "components/consensus/model/tx.h"

namespace tallwick::chain_source {

using consensus::Block;
using consensus::BlockFilter;
using consensus::BlockHeader;
using consensus::BlockId;
using consensus::Evidence;
using consensus::OutPoint;
using consensus::Transaction;
using consensus::Txid;

// A failure of the source, as its text.
struct SourceError {
  enum class Kind : uint8_t { Failed };
  Kind kind = Kind::Failed;
  std::string message;
  std::string text() const { return message; }
};

template <class T>
using SourceResult = Result<T, SourceError>;

struct Tip {
  uint64_t height = 0;
  BlockId id{};
  bool operator==(const Tip&) const = default;
};

// What the source knows of a header: the header, where it sits, the work of
// the chain up to it and its proof's hash.
struct HeaderInfo {
  BlockHeader header;
  uint64_t height = 0;
  uint256_t chain_work = 0;
  // The hash of the block's proof, which the block id commits to from
  // header format 5 on.
  Hash32 proof_hash{};
};

// Whether an output is unspent at the tip and, for an unbonding output, from
// which finality epoch it may be withdrawn. The numbers are the wire codes.
struct CoinState {
  enum class Code : uint8_t { Free = 0, Epoch = 1, Pending = 2, CannotTell = 3, Gone = 4 };
  Code code = Code::CannotTell;
  uint64_t epoch = 0;  // for Epoch only

  static CoinState free() { return {Code::Free, 0}; }
  static CoinState at_epoch(uint64_t e) { return {Code::Epoch, e}; }
  static CoinState pending() { return {Code::Pending, 0}; }
  static CoinState cannot_tell() { return {Code::CannotTell, 0}; }
  static CoinState gone() { return {Code::Gone, 0}; }
  bool operator==(const CoinState&) const = default;
};

// Thread contract, for every implementation:
// - Any thread may call any method at any time, from several threads at once;
//   the source needs no lock of its caller and the caller holds none of the
//   source's. A caller must not hold a lock that the source's own threads
//   could need (for the full node: none of the node's locks).
// - Each answer reflects one state of the source's chain, taken during that
//   call. Two calls may see two states: tip() and then id_at(tip.height) can
//   answer for different tips, and id_at(h) may name a block that is off the
//   active chain by the next call. A caller that needs one view ties its
//   calls together by block id (header_info(id), block(id)) and starts again
//   when an id no longer fits.
// - Each call may block: on the full node for the chain lock (or the mempool
//   lock for pending) and the store's reads; on the light client for peer
//   round trips, within the client's own time bounds. No call waits for the
//   next block to arrive.
// - submit_tx returns once the source has accepted or refused the
//   transaction; relaying goes on after it returns.
class ChainSource {
 public:
  virtual ~ChainSource() = default;

  // Height and id of the active chain's last block.
  virtual SourceResult<Tip> tip() = 0;
  // The active chain's id at a height; none above the tip.
  virtual SourceResult<std::optional<BlockId>> id_at(uint64_t height) = 0;
  virtual SourceResult<std::optional<HeaderInfo>> header_info(const BlockId& id) = 0;
  // The block's compact filter (element count and coded bytes); none for an unknown block.
  virtual SourceResult<std::optional<BlockFilter>> block_filter(const BlockId& id) = 0;
  virtual SourceResult<std::optional<Block>> block(const BlockId& id) = 0;
  // True when the block's child on the active chain carries votes that cancel it.
  virtual SourceResult<bool> block_votes(const BlockId& id) = 0;
  virtual SourceResult<std::vector<Transaction>> pending() = 0;
  virtual SourceResult<Txid> submit_tx(const Transaction& tx) = 0;
  virtual SourceResult<CoinState> coin(const OutPoint& outpoint) = 0;
  // The block's evidence list; empty for an unknown block.
  virtual SourceResult<std::vector<Evidence>> block_part(const BlockId& id) = 0;
  // The banned finality keys at a block of the active chain; none off it.
  virtual SourceResult<std::optional<std::vector<BlsKey48>>> period_state(const BlockId& id) = 0;
};

}  // namespace tallwick::chain_source
