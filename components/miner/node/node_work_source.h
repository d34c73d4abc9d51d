// The node on this computer as a lane's work source, through the node's work
// server: its templates for the payout and algorithm, and its acceptance of
// blocks made here with the outcome's text.
#pragma once

#include <memory>

#include "components/miner/work_source.h"

namespace tallwick::node {
class Node;
}

namespace tallwick::miner {

// Calls take the node's locks as its own operations do; any thread may call.
class NodeWorkSource : public WorkSource {
 public:
  explicit NodeWorkSource(std::shared_ptr<node::Node> node) : node_(std::move(node)) {}

  Result<consensus::BlockId, std::string> tip_id() override;
  Result<std::optional<uint64_t>, WorkError> tip_height() override { return std::optional<uint64_t>(); }
  Result<consensus::Block, WorkError> block_template(const Hash32& payout, consensus::Algo algo) override;
  Result<void, WorkError> submit_block(const consensus::Block& block) override;
  std::optional<uint256_t> share_target(const consensus::Block&) override { return std::nullopt; }
  uint64_t nonce_base() override { return 0; }

 private:
  std::shared_ptr<node::Node> node_;
};

}  // namespace tallwick::miner
