// A regtest node for the tests of the node's services: the blocks of the
// chain store's test branches (payments, stakes, votes, a cancelling block)
// stored into a node whose chain lives in memory.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "components/node/services/node.h"
#include "components/node/store/chain_testing.h"
#include "components/node/switch/chain_switch_testing.h"

namespace tallwick::node::testing {

namespace ct = consensus::chain_testing;
using chain::testing::BranchMaker;

inline constexpr uint64_t kMadeHeight = 160;

// The consensus rules' chain grown to kMadeHeight once; every state it passed through stays readable.
inline BranchMaker& made() {
  static BranchMaker* m = [] {
    auto* b = new BranchMaker;
    b->grow_to(kMadeHeight);
    return b;
  }();
  return *m;
}

inline std::shared_ptr<Node> empty_node() {
  return std::make_shared<Node>(chain::testing::memory_chain(chain::testing::regtest_params()));
}

// Stores the made blocks from height `from` to `to` into the node.
inline void feed(Node& node, uint64_t from, uint64_t to) {
  const ct::Chain& c = made().chain();
  for (uint64_t h = from; h <= to; ++h) {
    const consensus::Block& b = c.at(h).block;
    auto r = node.chain.with_lock([&](chain::Chain& c) { return chain::store_block(c, b, b.header.time); });
    ASSERT_TRUE(r) << "height " << h << ": " << r.error().text();
  }
}

inline const ct::Chain& made_chain() { return made().chain(); }

}  // namespace tallwick::node::testing
