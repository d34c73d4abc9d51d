// The stake state of a period start as a node serves it: its chain state and
// its lists in pages of a few items, made with the chain's own list steps.
#pragma once

#include <set>
#include <vector>

#include "components/consensus/stake/delegation_rules.h"
#include "components/consensus/stake/registry_steps.h"
#include "components/consensus/stake/stake_root.h"
#include "components/light/headers.h"
#include "components/wire/chain_state.h"
#include "components/wire/message.h"

namespace tallwick::light::testing {

// What a node would answer for one period: the state that StakeSetBuilder::start checks, and the
// pages to feed to add_page in order.
struct ServedStakeSet {
  wire::ChainState state;
  std::vector<wire::msg::StakePage> pages;
};

// Splits the stakes into voters and the rest, sums both up in the chain state, then deals all
// lists out into pages. With the default of 3 items per page, 7 items make pages of 3, 3 and 1.
inline ServedStakeSet served_stake_set(const PeriodState& s, std::size_t per_page = 3) {
  namespace sr = consensus::stake_root;
  consensus::DelegationState registry = s.delegation;
  // Built on a copy, as the period state passed in is const.
  consensus::StateRegistry reg(registry);
  std::set<consensus::OutPoint> top;
  for (const auto& e : s.voters) top.insert(e.outpoint);
  std::vector<consensus::StakeEntry> rest;
  // Stakes outside the voter set get their delegation worked out again, because derive_from_pages
  // strips it from the stakes it keeps. The voters are kept as they were served and need no such
  // step.
  for (const auto& e : s.stakes)
    if (!top.contains(e.outpoint)) rest.push_back(consensus::deleg::annotate_stake(reg, e));
  const consensus::FfgState ffg = s.ffg.value_or(consensus::FfgState::new_());

  ServedStakeSet out;
  wire::ChainState& c = out.state;
  c.stake_root = s.summary;
  std::vector<sr::SumItem> items;
  for (const auto& e : s.voters) items.push_back({sr::stake_leaf(e), e.amount});
  c.stake_chunks = sr::stake_chunks(items).value_or(std::vector<sr::SumItem>{});
  c.rest = sr::rest_list(rest);
  c.registry = consensus::delegation::registry_summary(s.delegation);
  c.ffg_checkpoint = ffg.checkpoint_state();
  c.ffg_lists = ffg.component_roots();

  std::size_t in_page = 0;
  // Gives the page for the next item, opening a new one when the last is full. The count runs
  // across lists, so one page can hold the last voters and the first of the rest. The reference is
  // good only until the next call, which may grow the vector.
  auto page = [&]() -> wire::msg::StakePage& {
    if (out.pages.empty() || in_page == per_page) {
      out.pages.emplace_back();
      out.pages.back().stake_root = sr::stake_root(s.summary);
      out.pages.back().page = static_cast<uint32_t>(out.pages.size() - 1);
      in_page = 0;
    }
    ++in_page;
    return out.pages.back();
  };
  // The lists must go out in this order, as add_page refuses items of a list while an earlier one
  // is unfinished.
  for (const auto& e : s.voters) page().first.push_back(e);
  for (const auto& e : rest) page().second.push_back(e);
  for (const auto& [k, v] : s.delegation.nodes) page().delegation.nodes.push_back({k, v});
  for (const auto& [k, v] : s.delegation.pending) page().delegation.pending.push_back({k, v});
  for (const auto& [k, v] : s.delegation.tombstones) page().delegation.tombstones.push_back({k, v});
  for (const auto& v : ffg.validators) page().ffg.validators.push_back(v);
  for (const auto& [o, v] : ffg.stakes) page().ffg.stakes.push_back(v);
  for (const auto& [o, v] : ffg.unbonding) page().ffg.unbonding.push_back(v);
  for (const auto& [k, n] : ffg.proven) page().ffg.proven.push_back({k, n});
  for (const auto& k : ffg.banned) page().ffg.banned.push_back(k);
  // An empty state still gets one page, so that there is one to carry the closing flag.
  if (out.pages.empty()) page();
  out.pages.back().flag = true;
  return out;
}

}  // namespace tallwick::light::testing
