// One regtest main branch for the tests of a process (stakes from 103, a
// service node registered at 251 and a delegation at 252), and chains that
// stored and connected it up to a height.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "components/node/store/chain_testing.h"
#include "components/node/switch/chain_switch.h"
#include "components/node/switch/chain_switch_testing.h"

namespace tallwick::node::chain::testing {

inline constexpr uint64_t kMainTip = 262;

inline const std::vector<consensus::Block>& main_blocks() {
  static const std::vector<consensus::Block>* blocks = [] {
    BranchMaker m;
    m.grow_to(kMainTip);
    if (!m.failures().empty()) ADD_FAILURE() << m.failures()[0];
    return new std::vector<consensus::Block>(m.active_blocks());
  }();
  return *blocks;
}

inline Chain chain_through(uint64_t height) {
  Chain c = memory_chain(regtest_params());
  for (uint64_t h = 1; h <= height && h <= main_blocks().size(); ++h) {
    const consensus::Block& b = main_blocks()[h - 1];
    auto r = store_block(c, b, b.header.time);
    if (!r) ADD_FAILURE() << "height " << h << ": " << r.error().text();
  }
  return c;
}

}  // namespace tallwick::node::chain::testing
