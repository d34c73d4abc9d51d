// The ChainSource of a full node: each answer takes the lock it needs, asks
// the chain (or the mempool), lets go and hands back an owned copy. Chain
// errors cross as their text, so the wallet gets a sentence it can show.
#pragma once

#include "components/chain-source/chain_source.h"
#include "components/node/store/chain.h"

namespace tallwick::node {

using consensus::BlockId;
class Node;

class NodeChainSource final : public chain_source::ChainSource {
 public:
  explicit NodeChainSource(Node& node) : node_(node) {}

  chain_source::SourceResult<chain_source::Tip> tip() override;
  chain_source::SourceResult<std::optional<BlockId>> id_at(uint64_t height) override;
  chain_source::SourceResult<std::optional<chain_source::HeaderInfo>> header_info(const BlockId& id) override;
  chain_source::SourceResult<std::optional<consensus::BlockFilter>> block_filter(const BlockId& id) override;
  chain_source::SourceResult<std::optional<consensus::Block>> block(const BlockId& id) override;
  chain_source::SourceResult<bool> block_votes(const BlockId& id) override;
  chain_source::SourceResult<std::vector<consensus::Transaction>> pending() override;
  chain_source::SourceResult<consensus::Txid> submit_tx(const consensus::Transaction& tx) override;
  chain_source::SourceResult<chain_source::CoinState> coin(const consensus::OutPoint& outpoint) override;
  chain_source::SourceResult<std::vector<consensus::Evidence>> block_part(const BlockId& id) override;
  chain_source::SourceResult<std::optional<std::vector<BlsKey48>>> period_state(const BlockId& id) override;

 private:
  Node& node_;
};

namespace chain {
// Whether the votes that the active child of block `id` carries cancel it;
// false for a block off the active chain or without a stored child.
ChainResult<bool> block_votes_report(Chain& chain, const BlockId& id);
}  // namespace chain

}  // namespace tallwick::node
