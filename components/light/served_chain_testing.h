// A test node that serves whole blocks of a regtest chain harness: blocks,
// filters, tails, finality data, its pending list and the transactions in it, as a
// node answers the light client's requests. Faults are switched on per node.
#pragma once

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "components/consensus/model/filter.h"
#include "components/consensus/rules/chain_testing.h"
#include "components/light/fake_node_testing.h"
#include "components/light/stake_pages_testing.h"

namespace tallwick::light::testing {

// The flags are read while a request is being answered, so set_faults acts from the next request
// on; several may be on at once.
struct ServedFaults {
  bool block_off_header = false;                     // a transaction's amount changed
  bool filter_off_root = false;                      // the first filter's bytes changed
  // Counts items within one reply, from 0, not chain heights.
  std::optional<std::size_t> filter_of_other_chain;  // this item names another block
  bool finality_off_block = false;                   // an attestation list that isn't committed to
  bool no_finality = false;
  bool tail_off_block = false;       // every tail claims one more leaf
  bool diff_extra_tx = false;        // a stake diff carries a plain payment too
  bool diff_missing_tx = false;      // a stake diff leaves out its last transaction
  bool diff_roots_disagree = false;  // the second page names another finality root
  bool diff_out_of_window = false;   // an entry at the period's own first height
  bool stake_page_off_root = false;  // the first voter's amount changed
  bool no_stake_state = false;       // keeps no chain state for any root
};

// The transactions a node serves for a period: those that change stakes or
// the registry.
inline bool served_in_diff(const consensus::Transaction& t) {
  // A transaction without inputs is out whatever it creates. Otherwise a stake shows by its Stake
  // output, an unstake by its Unbonding output, and a registry change by its extension.
  if (t.inputs.empty()) return false;
  for (const auto& o : t.outputs)
    if (o.kind.is<consensus::OutputKind::Stake>() || o.kind.is<consensus::OutputKind::Unbonding>())
      return true;
  for (const auto& e : t.extensions)
    if (e.kind == 2 || e.kind == 3) return true;
  return false;
}

// Wraps a FakeNode: serve() is its message callback and answers from the members below, while
// tests change or read them through the setters and getters. Both sides take mu_ around those
// members.
class ServedChain {
 public:
  ServedChain(const consensus::Params& p, const std::vector<consensus::Block>& blocks,
              ServedFaults faults = {})
      : faults_(faults) {
    // node_ is still null here, so set_blocks fills the lookup tables and leaves the headers to
    // the FakeNode constructor.
    set_blocks(blocks);
    FakeScript sc;
    // The callback keeps `this`, so the object must stay at its address while the node runs.
    sc.on_message = [this](FakeConn& c, const wire::Message& m) { return serve(c, m); };
    std::vector<consensus::HeaderWithProof> headers;
    for (const auto& b : blocks) headers.push_back({b.header, b.proof});
    node_ = std::make_unique<FakeNode>(p, std::move(headers), std::move(sc));
  }

  FakeNode& node() { return *node_; }
  void set_faults(ServedFaults f) {
    std::lock_guard lk(mu_);
    faults_ = f;
  }
  wire::SocketAddr addr() const { return node_->addr(); }
  // The index in `blocks` serves as the height, so the list must start at genesis and have no
  // gaps.
  void set_blocks(const std::vector<consensus::Block>& blocks) {
    std::lock_guard lk(mu_);
    blocks_ = blocks;
    by_id_.clear();
    for (std::size_t i = 0; i < blocks_.size(); ++i) by_id_[blocks_[i].id()] = i;
    if (node_) {
      std::vector<consensus::HeaderWithProof> headers;
      for (const auto& b : blocks) headers.push_back({b.header, b.proof});
      node_->set_chain(std::move(headers));
    }
  }
  // An id may be listed without its transaction; an IdQuery for it then gets no Tx back.
  void set_pending_ids(std::vector<Hash32> ids, std::vector<consensus::Transaction> txs = {}) {
    std::lock_guard lk(mu_);
    pending_ids_ = std::move(ids);
    pool_.clear();
    for (auto& t : txs) pool_[consensus::tx::txid(t)] = std::move(t);
  }
  // An entry set here wins over the answer built from the block.
  void set_finality(const consensus::BlockId& id, wire::msg::Finality f) {
    std::lock_guard lk(mu_);
    finality_[id] = std::move(f);
  }
  // Finality data answered from the blocks themselves; stake diffs of each
  // period with the finality root its first block's summary names.
  void serve_periods(uint64_t period, std::map<consensus::BlockId, Hash32> roots) {
    // A period of 0 turns off both the diff pages and the finality answers built from blocks.
    std::lock_guard lk(mu_);
    period_ = period;
    roots_ = std::move(roots);
  }
  // Stake states by the root their summary hashes to.
  void serve_stake_sets(std::map<Hash32, ServedStakeSet> sets) {
    std::lock_guard lk(mu_);
    stake_sets_ = std::move(sets);
  }
  std::vector<consensus::Transaction> received() {
    std::lock_guard lk(mu_);
    return received_;
  }
  int requests(uint8_t kind) {
    std::lock_guard lk(mu_);
    return asked_[kind];
  }
  std::vector<std::size_t> tx_query_sizes() {
    std::lock_guard lk(mu_);
    return tx_queries_;
  }

 private:
  // Branches that reply prepare the message under mu_ and unlock before sending, so a slow send
  // doesn't hold up the tests' calls. True means the message was dealt with, even when nothing is
  // sent back.
  bool serve(FakeConn& c, const wire::Message& m) {
    namespace msg = wire::msg;
    std::unique_lock lk(mu_);
    ++asked_[m.kind()];
    if (const auto* g = m.get<msg::GetData>()) {
      if (g->ids.empty()) return true;
      // A request for several blocks is answered with the first one alone.
      auto it = by_id_.find(g->ids.front());
      if (it == by_id_.end()) return true;
      // A copy, so the fault changes the reply and not the stored block. The header is left as it
      // is and no longer fits the transactions.
      consensus::Block b = blocks_[it->second];
      if (faults_.block_off_header && !b.transactions.empty() && !b.transactions[0].outputs.empty())
        b.transactions[0].outputs[0].amount += 1;
      lk.unlock();
      c.send(msg::Block{std::move(b)});
      return true;
    }
    if (const auto* g = m.get<msg::GetExtensions>()) {
      msg::Extensions out{g->start_height, {}};
      // Ends at the tip or at `count`: with 100 blocks, a start of 98 and a count of 5 give
      // heights 98 and 99.
      for (uint64_t h = g->start_height; h < blocks_.size() && out.items.size() < g->count; ++h) {
        const consensus::BlockFilter f = consensus::filter::block_filter(blocks_[h]);
        wire::KeyedBlob item{blocks_[h].id(), f.n, f.data};
        if (faults_.filter_off_root && out.items.empty()) item.data.push_back(0x5a);
        if (faults_.filter_of_other_chain && *faults_.filter_of_other_chain == out.items.size())
          item.id[0] ^= 1;
        out.items.push_back(std::move(item));
      }
      lk.unlock();
      c.send(out);
      return true;
    }
    if (m.get<msg::GetIdList>()) {
      msg::IdList out{pending_ids_};
      lk.unlock();
      c.send(out);
      return true;
    }
    if (const auto* q = m.get<msg::IdQuery>()) {
      tx_queries_.push_back(q->ids.size());
      std::vector<wire::Message> out;
      for (const Hash32& id : q->ids)
        if (auto it = pool_.find(id); it != pool_.end()) out.push_back(msg::Tx{it->second});
      lk.unlock();
      for (const auto& x : out) c.send(x);
      return true;
    }
    if (const auto* t = m.get<msg::Tx>()) {
      received_.push_back(t->tx);
      return true;
    }
    if (const auto* g = m.get<msg::GetTail>()) {
      auto it = by_id_.find(g->block_id);
      if (it == by_id_.end()) return true;
      const consensus::Block& b = blocks_[it->second];
      // The node's word: the votes this block carries cancel its parent.
      const bool cancels = std::count_if(b.votes.begin(), b.votes.end(),
                                         [](const consensus::Vote& v) { return v.vote == 0; }) >= 3;
      // Three or more votes of 0 in the block make the last field true; two leave it false.
      msg::Tail t{g->block_id, b.votes, b.tail(), cancels};
      if (faults_.tail_off_block) t.tail.leaf_count += 1;
      lk.unlock();
      c.send(t);
      return true;
    }
    if (const auto* g = m.get<msg::GetTxPage>()) {
      auto it = by_id_.find(g->block_id);
      // Answers for a period's first block: with a period of 50, block 100 gets the pages for
      // heights 50 to 99, while 0 and 120 get nothing.
      if (period_ == 0 || it == by_id_.end() || it->second % period_ != 0 || it->second == 0) return true;
      const uint64_t h = it->second;
      std::vector<wire::TxEntry> entries;
      // This `m` is a height and hides the message of the same name.
      for (uint64_t m = h - period_; m < h; ++m) {
        const consensus::Block& b = blocks_[m];
        // The first transaction is skipped, yet indices stay those in the block, as the branch
        // belongs to that position.
        for (std::size_t i = 1; i < b.transactions.size(); ++i) {
          if (!served_in_diff(b.transactions[i])) continue;
          entries.push_back({m, b.transactions[i], static_cast<uint32_t>(i), b.tx_branch(i)->branch});
        }
        if (faults_.diff_extra_tx && m == h - period_)
          entries.push_back({m, b.transactions[0], 0, b.tx_branch(0)->branch});
      }
      if (faults_.diff_missing_tx && !entries.empty()) entries.pop_back();
      // The last height in the window is h - 1, so h lies just outside it.
      if (faults_.diff_out_of_window && !entries.empty()) entries.back().height = h;
      std::sort(entries.begin(), entries.end(), [](const wire::TxEntry& a, const wire::TxEntry& b) {
        return std::make_pair(a.height, a.index) < std::make_pair(b.height, b.index);
      });
      const std::size_t per_page = 2;
      // Rounded up: 5 entries make 3 pages. A period without entries still gets one empty page
      // marked as the last.
      const std::size_t pages = std::max<std::size_t>(1, (entries.size() + per_page - 1) / per_page);
      if (g->page >= pages) return true;
      msg::TxPage out{g->block_id, g->page, g->page + 1 == pages, roots_[g->block_id], {}};
      // Needs at least 3 entries, or there is no second page.
      if (faults_.diff_roots_disagree && g->page == 1) out.reference[0] ^= 1;
      for (std::size_t k = g->page * per_page; k < entries.size() && k < (g->page + 1) * per_page; ++k)
        out.entries.push_back(entries[k]);
      lk.unlock();
      c.send(out);
      return true;
    }
    if (const auto* g = m.get<msg::GetChainState>()) {
      auto it = stake_sets_.find(g->stake_root);
      // With no_stake_state on, any root is answered, with an empty state; otherwise an unknown
      // root gets no reply.
      if (it == stake_sets_.end() && !faults_.no_stake_state) return true;
      msg::ChainState out{g->stake_root, std::nullopt};
      if (!faults_.no_stake_state) out.state = it->second.state;
      lk.unlock();
      c.send(out);
      return true;
    }
    if (const auto* g = m.get<msg::GetStakePage>()) {
      auto it = stake_sets_.find(g->stake_root);
      // Unlike the state request, this one stays unanswered under no_stake_state, as it does for a
      // page past the end.
      if (faults_.no_stake_state || it == stake_sets_.end() || g->page >= it->second.pages.size())
        return true;
      msg::StakePage out = it->second.pages[g->page];
      if (faults_.stake_page_off_root && g->page == 0 && !out.first.empty()) out.first[0].amount += 1;
      lk.unlock();
      c.send(out);
      return true;
    }
    if (const auto* g = m.get<msg::GetFinality>()) {
      auto it = finality_.find(g->block_id);
      // Without a set entry, the block's own attestations and evidence are used once serve_periods
      // has given a period, and the result is kept for later requests.
      if (!faults_.no_finality && it == finality_.end() && period_ != 0)
        if (auto b = by_id_.find(g->block_id); b != by_id_.end())
          it = finality_
                   .emplace(g->block_id, msg::Finality{g->block_id, blocks_[b->second].attestations,
                                                       blocks_[b->second].evidence})
                   .first;
      if (faults_.no_finality || it == finality_.end()) return true;
      msg::Finality f = it->second;
      // Evidence is left in; a block with no attestations gives the same reply as without the
      // fault.
      if (faults_.finality_off_block) f.attestations.clear();
      lk.unlock();
      c.send(f);
      return true;
    }
    return false;
  }

  ServedFaults faults_;
  std::mutex mu_;
  std::vector<consensus::Block> blocks_;
  std::map<consensus::BlockId, std::size_t> by_id_;
  std::vector<Hash32> pending_ids_;
  std::map<Hash32, consensus::Transaction> pool_;
  std::map<consensus::BlockId, wire::msg::Finality> finality_;
  std::vector<consensus::Transaction> received_;
  std::map<uint8_t, int> asked_;
  std::vector<std::size_t> tx_queries_;
  uint64_t period_ = 0;
  std::map<consensus::BlockId, Hash32> roots_;
  std::map<Hash32, ServedStakeSet> stake_sets_;
  // Declared last so that it is destroyed first, before the mutex and the data its callback uses.
  std::unique_ptr<FakeNode> node_;
};

}  // namespace tallwick::light::testing
