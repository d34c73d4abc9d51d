// The node's side of mining: templates for a payout and an algorithm, solved
// blocks handed to acceptance with the outcome as a text, and the merged-
// mining work items that SHA-256d and Scrypt parent chains commit to.
//
// Thread contract. Any thread may call. Each call takes the vote pool, then
// the chain lock with the pools under it, then the mempool and, for merged
// work, the work store inside the mempool lock. No lock is held while a block
// is accepted: acceptance takes the node's locks itself.
#pragma once

#include <cstdint>
#include <string>

#include "base/bytes.h"
#include "base/result.h"
#include "components/consensus/model/auxpow.h"
#include "components/consensus/model/block_body.h"
#include "components/node/store/chain.h"
#include "components/node/templates/template.h"

namespace tallwick::node {

class Node;

// What the in-process miner is told when no template comes: a capped
// algorithm, so that it can switch or wait, or any other refusal's text.
struct WorkError {
  enum class Kind : uint8_t { AlgorithmCapped, Text };
  Kind kind = Kind::Text;
  uint8_t algo = 0;  // AlgorithmCapped
  std::string text;  // Text

  static WorkError from_template(const chain::TemplateError& e);
  bool operator==(const WorkError&) const = default;
};

// A merged-mining template and the height its block takes.
struct ServedWork {
  consensus::Block block;
  uint64_t height = 0;
};

namespace work {

inline constexpr const char* kAlreadySubmitted = "block was already submitted";
inline constexpr const char* kSideBranch = "another block got there first; this one is not on the main chain";
inline constexpr const char* kMergedOnly = "merged mining is for SHA-256d and Scrypt blocks only";
inline constexpr const char* kUnknownWork = "unknown or expired merged-mining block";

// The current tip's block id, read under the chain lock.
chain::BlockId tip_id(Node& node);

// The next block on the tip for `algo`, paying the miner's part to `payout`;
// RandomX templates carry the chain's seed in the header's extra field.
Result<consensus::Block, chain::TemplateError> build_template(Node& node, const Hash32& payout, uint8_t algo);
// The same for the in-process miner, the capped algorithm told apart.
Result<consensus::Block, WorkError> block_template(Node& node, const Hash32& payout, uint8_t algo);

// Hands the block to acceptance, to be relayed to every peer. Succeeds only
// when the block became the tip; else the outcome's or the error's text.
Result<void, std::string> submit_block(Node& node, const consensus::Block& block);

// A merged-mining template for `payout`, remembered under its header hash
// until the tip moves past its parent or it is evicted.
Result<ServedWork, std::string> serve_work(Node& node, const Hash32& payout, uint8_t algo);

// The stored item with the parent chain's proof put in, through acceptance;
// the item is dropped only when that succeeds.
Result<void, std::string> submit_aux(Node& node, const Hash32& work_id, const consensus::AuxPowProof& proof);

}  // namespace work
}  // namespace tallwick::node
