// A chain source over blocks made up on the spot, for sync tests and
// benchmarks: headers that hash to their ids and filters that chain, with
// whatever transactions the caller puts in; nothing else is checked, as the
// wallet checks nothing else itself.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "components/chain-source/chain_source_testing.h"
#include "components/consensus/model/block_body.h"
#include "components/consensus/model/filter.h"
#include "components/consensus/model/params.h"
#include "components/consensus/stake/genesis.h"

namespace tallwick::wallet_core::ledger::testing {

class MadeUpChain final : public chain_source::testing::StubSource {
 public:
  explicit MadeUpChain(common::Network net) {
    blocks.push_back(consensus::genesis::genesis_block(consensus::Params::for_network(net)));
    ids.push_back(blocks[0].id());
    filters.push_back(consensus::filter::block_filter(blocks[0]));
    index_[text(ids[0])] = 0;
  }

  // Adds a block holding `txs` (and the votes and evidence) on the tip, a minute after it.
  void add(std::vector<consensus::Transaction> txs, std::vector<consensus::Vote> votes = {},
           std::vector<consensus::Evidence> evidence = {}) {
    consensus::Block b;
    b.header.version = 4;
    b.header.prev_id = ids.back();
    b.header.time = blocks.back().header.time + 60;
    b.transactions = std::move(txs);
    b.votes = std::move(votes);
    b.evidence = std::move(evidence);
    b.header.merkle_root = consensus::block::merkle_root(b);
    const auto f = consensus::filter::block_filter(b);
    b.header.filter_root = consensus::filter::chain_filter_header(consensus::filter::filter_id(f),
                                                                  blocks.back().header.filter_root);
    ids.push_back(consensus::block::block_id(b.header, consensus::PowProof::native()));
    index_[text(ids.back())] = blocks.size();
    filters.push_back(f);
    blocks.push_back(std::move(b));
  }

  // How many blocks above genesis the source admits to; all when unset.
  std::optional<uint64_t> shown;

  std::vector<consensus::Block> blocks;
  std::vector<consensus::BlockId> ids;
  std::vector<consensus::BlockFilter> filters;

  uint64_t top() const { return shown ? std::min<uint64_t>(*shown, ids.size() - 1) : ids.size() - 1; }

  chain_source::SourceResult<chain_source::Tip> tip() override {
    return chain_source::Tip{top(), ids[top()]};
  }
  chain_source::SourceResult<std::optional<consensus::BlockId>> id_at(uint64_t h) override {
    if (h > top()) return std::optional<consensus::BlockId>();
    return std::optional<consensus::BlockId>(ids[h]);
  }
  chain_source::SourceResult<std::optional<chain_source::HeaderInfo>> header_info(
      const consensus::BlockId& id) override {
    const auto* i = find(id);
    if (!i) return std::optional<chain_source::HeaderInfo>();
    return std::optional<chain_source::HeaderInfo>(
        chain_source::HeaderInfo{blocks[*i].header, *i, 0, blocks[*i].proof.hash()});
  }
  chain_source::SourceResult<std::optional<consensus::BlockFilter>> block_filter(
      const consensus::BlockId& id) override {
    const auto* i = find(id);
    if (!i) return std::optional<consensus::BlockFilter>();
    return std::optional<consensus::BlockFilter>(filters[*i]);
  }
  chain_source::SourceResult<std::optional<consensus::Block>> block(const consensus::BlockId& id) override {
    const auto* i = find(id);
    if (!i) return std::optional<consensus::Block>();
    return std::optional<consensus::Block>(blocks[*i]);
  }

 private:
  static std::string text(const consensus::BlockId& id) { return std::string(id.begin(), id.end()); }
  const std::size_t* find(const consensus::BlockId& id) const {
    auto it = index_.find(text(id));
    return it == index_.end() ? nullptr : &it->second;
  }
  std::unordered_map<std::string, std::size_t> index_;
};

}  // namespace tallwick::wallet_core::ledger::testing
