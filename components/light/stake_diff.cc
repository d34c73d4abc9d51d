// A period's stake transactions from the nodes, each proven to be in its
// block and named by the block's proven stake changes; the whole must cover
// every stake change the blocks make.
#include <algorithm>

#include "components/consensus/model/block_body.h"
#include "components/consensus/stake/delegation_rules.h"
#include "components/light/derive.h"
#include "components/light/source.h"

namespace tallwick::light {

namespace msg = wire::msg;

namespace {

using consensus::OutPoint;
using consensus::OutputKind;
using consensus::Transaction;

// The list must be in ascending order for the binary search to find its items.
bool in_sorted(std::span<const OutPoint> list, const OutPoint& o) {
  return std::binary_search(list.begin(), list.end(), o);
}

// A transaction without inputs doesn't count, whatever extensions it has.
bool record_carrying(const Transaction& t) {
  return !t.inputs.empty() &&
         std::any_of(t.extensions.begin(), t.extensions.end(), [](const consensus::TxExtension& e) {
           return e.kind == consensus::delegation::kNodeRecordExtension ||
                  e.kind == consensus::delegation::kDelegationExtension;
         });
}

// Whether the block's stake changes name the transaction.
bool named_by(const Transaction& t, const consensus::Txid& id, const consensus::StakeChanges& c) {
  const bool unbonds = std::any_of(t.outputs.begin(), t.outputs.end(), [](const consensus::TxOutput& o) {
    return o.kind.is<OutputKind::Unbonding>();
  });
  const bool stakes = std::any_of(t.outputs.begin(), t.outputs.end(), [](const consensus::TxOutput& o) {
    return o.kind.is<OutputKind::Stake>();
  });
  const bool records = record_carrying(t);
  // The checks below each apply to one kind of change, so a transaction with none of them would
  // pass them all; it is refused here.
  if (!unbonds && !stakes && !records) return false;
  if (records && std::find(c.registry_txids.begin(), c.registry_txids.end(), id) == c.registry_txids.end())
    return false;
  // One unbonding output makes every input count as a spent stake, so each input must be listed in
  // `unstaked`.
  if (unbonds)
    for (const auto& in : t.inputs)
      if (!in_sorted(c.unstaked, in.prev)) return false;
  // A new stake is known by its transaction id and output index: a stake at output 2 must be
  // listed as {id, 2}.
  for (uint32_t k = 0; k < t.outputs.size(); ++k)
    if (t.outputs[k].kind.is<OutputKind::Stake>() && !in_sorted(c.staked, OutPoint{id, k})) return false;
  return true;
}

// Every spent and new stake of every block appears in the diff.
bool complete(std::span<const PeriodTail> tails, const StakeTxs& txs) {
  // Stands in for a block without transactions in the diff; such a block passes only if its tail
  // lists no spent or new stakes.
  static const std::vector<Transaction> kNone;
  for (const PeriodTail& t : tails) {
    const auto it = txs.find(t.height);
    const auto& list = it == txs.end() ? kNone : it->second;
    // This is the reverse of named_by: that one checks that the transactions are named by the
    // block, this one that the outpoints named by the block have a transaction. Spent stakes are
    // gathered only from transactions with an unbonding output.
    std::set<OutPoint> spent, made;
    for (const Transaction& x : list) {
      const consensus::Txid id = consensus::tx::txid(x);
      if (std::any_of(x.outputs.begin(), x.outputs.end(),
                      [](const consensus::TxOutput& o) { return o.kind.is<OutputKind::Unbonding>(); }))
        for (const auto& in : x.inputs) spent.insert(in.prev);
      for (uint32_t k = 0; k < x.outputs.size(); ++k)
        if (x.outputs[k].kind.is<OutputKind::Stake>()) made.insert(OutPoint{id, k});
    }
    for (const OutPoint& o : t.stake_changes.unstaked)
      if (!spent.contains(o)) return false;
    for (const OutPoint& o : t.stake_changes.staked)
      if (!made.contains(o)) return false;
  }
  return true;
}

// The highest page number a node may be asked for, growing with the window: 10 blocks give 6 * 10
// + 1 = 61. The early return keeps the product within 64 bits, and a result too large for 32 bits
// is capped.
uint32_t page_limit(std::size_t blocks) {
  if (blocks > UINT32_MAX) return UINT32_MAX;
  uint64_t n = 6 * static_cast<uint64_t>(blocks) + 1;
  return n > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(n);
}

}  // namespace

// Tries the nodes one after another until one serves a full diff, and starts afresh with each. A
// node whose answer contradicts itself or the proven blocks sets `bad` and is dropped; one that
// merely can't help sets `passed_over` and is kept. An empty optional means that no node could
// serve the diff, while an error means that the store failed or that blame didn't put the failure
// on the node.
LightResult<std::optional<StakeDiff>> LightSource::fetch_stake_diff(
    const BlockId& first, std::span<const PeriodTail> tails,
    const std::map<uint64_t, std::pair<Hash32, uint32_t>>& roots) {
  using Out = std::optional<StakeDiff>;
  const uint32_t limit = page_limit(tails.size());
  std::map<uint64_t, const PeriodTail*> by_height;
  for (const PeriodTail& t : tails) by_height.emplace(t.height, &t);
  connections();
  const auto list = nodes();
  if (list.empty()) return Out();
  const std::size_t start = download_start(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    // Goes round the list from `start`: with 3 nodes and start 2 the order is 2, 0, 1.
    const auto& peer = list[(start + i) % list.size()];
    const std::string who = peer->name();
    StakeDiff diff;
    std::optional<Hash32> root;
    std::optional<std::pair<uint64_t, uint32_t>> last_key;
    std::set<std::pair<uint64_t, consensus::Txid>> seen;
    std::optional<std::string> bad;
    bool passed_over = false;
    for (uint32_t page = 0;; ++page) {
      auto ans = peer->request_keyed_pages(msg::GetTxPage{first, page}, next_request_id());
      if (!ans) {
        if (!blame(peer, ans.error())) return fail(ans.error());
        passed_over = true;
        break;
      }
      if (ans->empty()) {
        passed_over = true;
        break;
      }
      const msg::TxPage& pg = ans->front();
      // The first page fixes the reference, and later pages must repeat it, so that pages of
      // different diffs can't be mixed.
      if (!root) root = pg.reference;
      if (pg.reference != *root) {
        bad = who + " sent stake diff pages that disagree";
        break;
      }
      for (const wire::TxEntry& e : pg.entries) {
        const std::pair<uint64_t, uint32_t> key{e.height, e.index};
        // Keys must rise strictly across page borders too: after (7, 3), another (7, 3) is refused
        // while (8, 0) is fine.
        if (last_key && key <= *last_key) {
          bad = who + " sent a stake diff out of order";
          break;
        }
        last_key = key;
        const consensus::Txid id = consensus::tx::txid(e.tx);
        // The order check lets the same transaction through at two indexes of one block; this one
        // catches it.
        if (!seen.insert({e.height, id}).second) {
          bad = who + " sent a stake diff with a transaction twice in a block";
          break;
        }
        const auto t = by_height.find(e.height);
        const auto r = roots.find(e.height);
        // Needs both the tail, for the stake changes, and the root with its leaf count, for the
        // proof; t and r are dereferenced below.
        if (t == by_height.end() || r == roots.end()) {
          bad = who + " sent a stake diff outside the window";
          break;
        }
        if (!named_by(e.tx, id, t->second->stake_changes)) {
          bad = who + " sent a stake diff with a transaction its block's stake changes don't name";
          break;
        }
        const Hash32 leaf = consensus::tx::wtxid(e.tx);
        // The branch is folded up from the leaf by its index and the block's leaf count, so a
        // wrong count gives a wrong root even for an honest branch.
        if (consensus::block::root_from_branch(leaf, e.index, r->second.second, e.branch) !=
            r->second.first) {
          // The stored tail may count the leaves wrongly: ask this node again.
          auto row = TW_TRY(store_.with_lock([&](HeaderStore& s) { return s.header_row(t->second->id); }));
          if (!row) {
            passed_over = true;
            break;
          }
          auto tails_ans = peer->request_tails(msg::GetTail{t->second->id}, next_request_id());
          if (!tails_ans) {
            if (!blame(peer, tails_ans.error())) return fail(tails_ans.error());
            passed_over = true;
            break;
          }
          if (tails_ans->empty()) {
            passed_over = true;
            break;
          }
          const msg::Tail& fresh = tails_ans->front();
          // The fresh tail has to hold against the stored header before its leaf count is used.
          if (!fresh.tail.check(row->header, fresh.votes)) {
            bad = who + " sent votes or stake changes that are not in the block";
            break;
          }
          // If the branch fails with the proven count as well, the node is passed over, not
          // dropped.
          if (consensus::block::root_from_branch(leaf, e.index, fresh.tail.leaf_count, e.branch) !=
              r->second.first) {
            passed_over = true;
            break;
          }
          // Saved only now that the fresh count has rebuilt the root, so the store's tail is
          // replaced by one that works.
          TW_TRY(store_.with_lock(
              [&](HeaderStore& s) { return s.put_tail(t->second->id, e.height, fresh.votes, fresh.tail); }));
        }
        // Entries arrive in rising (height, index) order, so each block's list keeps the order of
        // the block.
        diff.txs[e.height].push_back(e.tx);
      }
      if (bad || passed_over) break;
      if (pg.last) {
        // Entries proven one by one don't show that none was left out, so the whole is compared
        // with the tails. A node that falls short is passed over.
        if (!complete(tails, diff.txs)) {
          passed_over = true;
          break;
        }
        diff.finality_root = *root;
        return Out(std::move(diff));
      }
      // Ends the loop for a node that never marks a page as last. Page `limit` itself may still be
      // the last one, as this is reached only after the check of pg.last.
      if (page == limit) {
        bad = who + " sent more stake diff pages than the window could hold";
        break;
      }
    }
    if (bad) {
      drop_node(peer, true);
      continue;
    }
    (void)passed_over;
  }
  return Out();
}

}  // namespace tallwick::light
