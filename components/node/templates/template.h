// The next block on the tip, for whoever mines: header fields, the coinbase
// with its fund and voter outputs, transactions from the mempool, votes,
// attestations and evidence. The caller grinds the nonce.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "components/consensus/model/attestation.h"
#include "components/consensus/model/block_body.h"
#include "components/consensus/stake/vote.h"
#include "components/node/pools/mempool.h"
#include "components/node/store/chain.h"

namespace tallwick::node::chain {

struct TemplateError {
  enum class Kind : uint8_t {
    HeightTooLarge,
    RewardOverflow,
    WaitingForVotes,
    ChainFailure,
    AlgorithmCapped,
    UnsupportedAlgorithm,
  };
  Kind kind = Kind::HeightTooLarge;
  uint64_t found = 0, needed = 0;  // WaitingForVotes
  std::string chain_text;          // ChainFailure
  uint8_t algo = 0;                // AlgorithmCapped, UnsupportedAlgorithm

  static TemplateError of(Kind k) { return TemplateError{k, 0, 0, {}, 0}; }
  static TemplateError chain(const BlockError& e) {
    return TemplateError{Kind::ChainFailure, 0, 0, e.text(), 0};
  }
  static TemplateError with_algo(Kind k, uint8_t algo) { return TemplateError{k, 0, 0, {}, algo}; }
  static TemplateError waiting(uint64_t found, uint64_t needed) {
    return TemplateError{Kind::WaitingForVotes, found, needed, {}, 0};
  }

  std::string text() const;
  bool operator==(const TemplateError&) const = default;
};

// What the node's pools give a template besides the mempool.
struct TemplateBundle {
  std::vector<consensus::Attestation> attestations;
  std::vector<consensus::Evidence> evidence;
};

// Votes a block must carry before a template is offered, unless the tip is
// older than the vote wait.
inline constexpr uint64_t kTemplateVotesNeeded = 3;
// The mempool's share of a block, before the bundle's bytes come off it.
inline constexpr uint64_t kTemplateTxBytes = 996'000;

// Builds the block of height (active chain length) on the tip. Changes
// nothing: the pools keep what the template takes.
Result<consensus::Block, TemplateError> build_block_template(Chain& chain, const Mempool& mempool,
                                                             const Hash32& payout_lock, uint64_t now,
                                                             std::span<const consensus::Vote> votes,
                                                             uint8_t algo, const TemplateBundle& bundle);

// The filter-root field of the tip's header.
Hash32 tip_filter_header(const Chain& chain);

}  // namespace tallwick::node::chain
