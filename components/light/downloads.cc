// What the light client downloads beside headers: blocks, filters, finality
// data and pending transactions. Nothing a node sends is used before it is
// checked against what a stored header commits to.
#include <algorithm>

#include "components/consensus/model/attestation.h"
#include "components/consensus/model/block_body.h"
#include "components/consensus/model/filter.h"
#include "components/light/source.h"

namespace tallwick::light {

namespace msg = wire::msg;

// Maps a random nonce to an index below n: nonce 11 with n = 4 gives 3. An empty list is answered
// first, because a remainder by zero is undefined; 0 then still suits the rotation of an empty
// list.
std::size_t download_start(std::size_t n) {
  return n == 0 ? 0 : static_cast<std::size_t>(peer::random_nonce() % n);
}

// Returns true when the error was the node's own: the node is dropped and the caller may go on to
// the next one. False means another kind of error, for which no node is dropped; the download
// loops then return that error at once instead of trying further nodes.
bool LightSource::blame(const std::shared_ptr<LightPeer>& peer, const LightError& e) {
  if (e.kind == LightError::Kind::Invalid) {
    drop_node(peer, true);
    return true;
  }
  if (e.kind == LightError::Kind::Network) {
    drop_node(peer, false);
    return true;
  }
  return false;
}

namespace {

// The nodes in download order: from a random one, each once.
std::vector<std::shared_ptr<LightPeer>> in_download_order(std::vector<std::shared_ptr<LightPeer>> nodes) {
  // With nodes A, B, C and a start of 2 the order becomes C, A, B.
  std::rotate(nodes.begin(), nodes.begin() + static_cast<std::ptrdiff_t>(download_start(nodes.size())),
              nodes.end());
  return nodes;
}

bool same_header(const BlockHeader& a, const BlockHeader& b) { return a == b; }

}  // namespace

// An empty optional means that no header is stored for the id, and no node is asked then. An error
// means that the store failed or that no node delivered a matching block.
chain_source::SourceResult<std::optional<consensus::Block>> LightSource::block(const BlockId& id) {
  using Out = std::optional<consensus::Block>;
  auto row = store_.with_lock([&](HeaderStore& s) { return s.header_row(id); });
  if (!row) return fail(chain_source::SourceError{{}, chain_error(row.error())});
  if (!*row) return Out();
  connections();
  const auto list = nodes();
  if (list.empty()) return fail(chain_source::SourceError{{}, chain_error(no_node_error())});
  std::optional<LightError> last;
  std::optional<consensus::Block> good;
  for (const auto& p : in_download_order(list)) {
    auto b = p->request_block(id);
    // An equal header says nothing about the transactions sent with it, so the merkle root is also
    // recomputed from the body. A mismatch is turned into an Invalid error and so takes the same
    // path through blame() as a failed request.
    if (b && (!same_header(b->header, (*row)->header) ||
              consensus::block::merkle_root(*b) != (*row)->header.merkle_root))
      b = fail(LightError::invalid(p->name() + " sent a block that does not match its header"));
    if (b) {
      good = std::move(*b);
      break;
    }
    if (!blame(p, b.error())) return fail(chain_source::SourceError{{}, chain_error(b.error())});
    last = b.error();
  }
  // last holds a value here: the list was not empty, and each turn that neither broke off nor
  // returned has set it.
  if (!good) return fail(chain_source::SourceError{{}, chain_error(*last)});
  std::vector<Hash32> txids;
  txids.reserve(good->transactions.size());
  for (const auto& t : good->transactions) txids.push_back(consensus::tx::txid(t));
  // The store is written before the view is touched. If the write fails, the transactions stay
  // listed as pending.
  if (auto w = store_.with_lock([&](HeaderStore& s) { return s.put_downloaded(id, txids); }); !w)
    return fail(chain_source::SourceError{{}, chain_error(w.error())});
  // The client's own payments leave the pending list like the others but stay in own with the
  // block's id. keep_own_payments() needs that id to notice when the block leaves the active
  // chain.
  pending_view_.with_lock([&](PendingView& v) {
    for (const Hash32& t : txids) {
      v.pending.erase(t);
      v.submitted.erase(t);
      if (auto it = v.own.find(t); it != v.own.end()) it->second.block = id;
    }
  });
  return Out(std::move(*good));
}

// Looks in the cache, then for the block's height in the store, then lets fetch_filters() fill the
// cache. A cached filter is returned without asking whether its block is still active; an uncached
// one is fetched only for an active block.
chain_source::SourceResult<std::optional<consensus::BlockFilter>> LightSource::block_filter(
    const BlockId& id) {
  using Out = std::optional<consensus::BlockFilter>;
  auto cached = filter_cache_.with_lock([&](std::map<BlockId, consensus::BlockFilter>& c) -> Out {
    if (auto it = c.find(id); it != c.end()) return it->second;
    return std::nullopt;
  });
  if (cached) return cached;
  auto where = store_.with_lock([&](HeaderStore& s) -> LightResult<std::optional<uint64_t>> {
    auto row = TW_TRY(s.header_row(id));
    if (!row) return std::optional<uint64_t>();
    if (!TW_TRY(s.is_active(id))) return std::optional<uint64_t>();
    return std::optional<uint64_t>(row->height);
  });
  if (!where) return fail(chain_source::SourceError{{}, chain_error(where.error())});
  if (!*where) return Out();
  if (auto f = fetch_filters(**where); !f) return fail(chain_source::SourceError{{}, chain_error(f.error())});
  // Looked up by id again, because fetch_filters() works by height and reports success without
  // saying what it cached. If another block has become active at that height meanwhile, the answer
  // is empty, not the other block's filter.
  return filter_cache_.with_lock([&](std::map<BlockId, consensus::BlockFilter>& c) -> Out {
    if (auto it = c.find(id); it != c.end()) return it->second;
    return std::nullopt;
  });
}

// Caches a run of checked filters starting at height h, taken from the first node whose answer
// holds. Success can also mean that nothing was cached, when the active run doesn't reach h.
LightResult<void> LightSource::fetch_filters(uint64_t h) {
  connections();
  const auto list = nodes();
  if (list.empty()) return fail(no_node_error());
  std::optional<LightError> last;
  for (const auto& p : in_download_order(list)) {
    auto ans = p->request_filters(msg::GetExtensions{h, kFiltersPerRequest});
    // A node that lacks these filters has not sent false data, so this counts as a Network error
    // and not as Invalid.
    if (ans && (ans->start_height != h || ans->items.empty()))
      ans = fail(LightError::network(p->name() + " has no filters from block " + std::to_string(h)));
    if (!ans) {
      if (!blame(p, ans.error())) return fail(ans.error());
      last = ans.error();
      continue;
    }
    LightResult<std::vector<std::pair<BlockId, consensus::BlockFilter>>> taken = store_.with_lock(
        [&](HeaderStore& s) -> LightResult<std::vector<std::pair<BlockId, consensus::BlockFilter>>> {
          std::vector<std::pair<BlockId, consensus::BlockFilter>> out;
          // The active run from the parent of the first item, read at once.
          const uint64_t first = h > 0 ? h - 1 : 0;
          // For h = 5 and three items, first is 4 and four headers are read, 4 to 7, so item j
          // sits at index j + 1. For h = 0 there is no parent and item j sits at index j.
          const auto run = TW_TRY(s.active_headers(first, h - first + ans->items.size()));
          for (std::size_t j = 0; j < ans->items.size(); ++j) {
            const wire::KeyedBlob& item = ans->items[j];
            const uint64_t height = h + j;
            const std::size_t at = static_cast<std::size_t>(height - first);
            if (at >= run.size()) break;
            const auto& [active, header] = run[at];
            // A foreign first item leaves nothing to use, so the next node is tried. A later one
            // only ends the run: from height 3 with a foreign third item, the filters of 3 and 4
            // are kept.
            if (item.id != active) {
              if (j == 0) return fail(LightError::network(p->name() + " follows another chain"));
              break;
            }
            // Each filter root is built on the parent's root, so the check needs that one too. The
            // genesis block has no parent and keeps the zero hash.
            Hash32 prev{};
            if (at > 0 && run[at - 1].first == header.prev_id) {
              prev = run[at - 1].second.filter_root;
            } else if (height > 0) {
              const auto parent = TW_TRY(s.header_row(header.prev_id));
              if (!parent) return fail(LightError::corrupt("a parent header is missing"));
              prev = parent->header.filter_root;
            }
            consensus::BlockFilter f{item.data, item.kind};
            // One mismatch rejects the node's whole answer: the filters already in out are
            // discarded with it and none reaches the cache.
            if (consensus::filter::chain_filter_header(consensus::filter::filter_id(f), prev) !=
                header.filter_root)
              return fail(LightError::invalid(p->name() + " sent a filter that does not match its block"));
            out.emplace_back(item.id, std::move(f));
          }
          return out;
        });
    if (taken) {
      filter_cache_.with_lock([&](std::map<BlockId, consensus::BlockFilter>& c) {
        // The cache is emptied before the new run goes in, never after, so the filters just
        // fetched are there for the lookup that follows in block_filter().
        if (c.size() + taken->size() > kFilterCacheMax) c.clear();
        for (auto& [id, f] : *taken) c.insert_or_assign(id, std::move(f));
      });
      return {};
    }
    if (!blame(p, taken.error())) return fail(taken.error());
    last = taken.error();
  }
  return fail(*last);
}

std::size_t LightSource::filter_cache_size() {
  return filter_cache_.with_lock([](std::map<BlockId, consensus::BlockFilter>& c) { return c.size(); });
}

// Fills the tails in place and returns true only when each one is settled. False is no error: a
// height has no expected hashes, or no node delivered matching lists. Tails settled before that
// point keep their data. The expected pair holds the attestations hash first, then the evidence
// hash.
LightResult<bool> LightSource::fetch_finality(std::vector<PeriodTail>& tails,
                                              const std::map<uint64_t, std::pair<Hash32, Hash32>>& expected) {
  const Hash32 empty_att = consensus::ffg::attestations_hash({});
  const Hash32 empty_ev = consensus::ffg::evidence_hash({});
  for (PeriodTail& t : tails) {
    const auto want = expected.find(t.height);
    if (want == expected.end()) return false;
    // Both lists are committed as empty, so there is nothing to download and the tail is left as
    // it came.
    if (want->second.first == empty_att && want->second.second == empty_ev) continue;
    connections();
    const auto list = nodes();
    if (list.empty()) return false;
    bool settled = false;
    for (const auto& p : in_download_order(list)) {
      auto ans = p->request_finality(msg::GetFinality{t.id}, next_request_id());
      if (!ans) {
        if (!blame(p, ans.error())) return fail(ans.error());
        continue;
      }
      // Having no finality data is not held against a node: it stays connected and the next one is
      // asked.
      if (ans->empty()) continue;
      const msg::Finality& f = ans->front();
      if (consensus::ffg::attestations_hash(f.attestations) != want->second.first ||
          consensus::ffg::evidence_hash(f.evidence) != want->second.second) {
        // Dropped the way blame() drops a node for an Invalid error, since the lists contradict
        // the block's commitment.
        drop_node(p, true);
        continue;
      }
      t.attestations = f.attestations;
      t.evidence = f.evidence;
      settled = true;
      break;
    }
    if (!settled) return false;
  }
  return true;
}

// Success means that at least one send went through, not that a node accepted the transaction. If
// none did, the view stays unchanged.
chain_source::SourceResult<consensus::Txid> LightSource::submit_tx(const consensus::Transaction& tx) {
  connections();
  std::size_t sent = 0;
  for (const auto& p : nodes())
    if (p->send(msg::Tx{tx})) ++sent;
  if (sent == 0)
    return fail(chain_source::SourceError{{}, chain_error(no_node_error()) + ", so nothing was sent"});
  const consensus::Txid id = consensus::tx::txid(tx);
  const SteadyTime now = now_();
  pending_view_.with_lock([&](PendingView& v) {
    v.pending.insert_or_assign(id, tx);
    // This time shields the payment from refresh_pending(), which would otherwise remove it while
    // no node lists it yet.
    v.submitted.insert_or_assign(id, now);
    v.own.insert_or_assign(id, OwnPayment{tx, std::nullopt});
  });
  return id;
}

// Works on a copy of own: the store decides which payments are buried or taken back, then the view
// is updated, and only after both locks are released are the payments sent.
LightResult<void> LightSource::keep_own_payments() {
  const auto own = pending_view_.with_lock([](PendingView& v) { return v.own; });
  if (own.empty()) return {};
  const auto final = TW_TRY(final_height());
  // With a delay of 100 and the tip at 150, a block at height 50 counts as buried and one at 51
  // does not. The std::min below keeps the unsigned subtraction from wrapping when the block is
  // higher than the tip.
  const uint64_t W = params_->unlock_delay_blocks;
  std::set<consensus::Txid> buried, taken_back;
  TW_TRY(store_.with_lock([&](HeaderStore& s) -> LightResult<void> {
    const uint64_t tip = TW_TRY(s.active_tip()).first;
    for (const auto& [id, p] : own) {
      if (!p.block) continue;
      const auto row = TW_TRY(s.header_row(*p.block));
      if (!row || !TW_TRY(s.is_active(*p.block))) {
        taken_back.insert(id);
        continue;
      }
      // Past a final checkpoint, or deeper than any branch the client follows.
      if ((final && row->height <= *final) || tip - std::min(tip, row->height) >= W) buried.insert(id);
    }
    return {};
  }));
  const SteadyTime now = now_();
  std::vector<consensus::Transaction> again;
  pending_view_.with_lock([&](PendingView& v) {
    for (auto it = v.own.begin(); it != v.own.end();) {
      const consensus::Txid& id = it->first;
      // Never mined and no longer shown: the view has let it go.
      const bool forgotten = !it->second.block && !v.pending.contains(id) && !v.submitted.contains(id);
      if (buried.contains(id) || forgotten) {
        it = v.own.erase(it);
        continue;
      }
      // The view was unlocked since the copy was made, so the block is tested again: if another
      // call has already cleared it, the payment is not queued twice.
      if (taken_back.contains(id) && it->second.block) {
        it->second.block.reset();
        v.pending.insert_or_assign(id, it->second.tx);
        v.submitted.insert_or_assign(id, now);
        again.push_back(it->second.tx);
      }
      ++it;
    }
  });
  if (again.empty()) return {};
  connections();
  for (const auto& p : nodes())
    for (const auto& t : again) (void)p->send(msg::Tx{t});
  return {};
}

std::vector<consensus::Txid> LightSource::own_payments() {
  return pending_view_.with_lock([](PendingView& v) {
    std::vector<consensus::Txid> out;
    for (const auto& [id, p] : v.own) out.push_back(id);
    return out;
  });
}

// Takes the list and the new transactions from one node; if any request to it fails, its share is
// discarded and the next node starts afresh. The view changes only once a complete answer is
// there.
LightResult<void> LightSource::refresh_pending() {
  const std::set<Hash32> known = pending_view_.with_lock([](PendingView& v) {
    std::set<Hash32> out;
    for (const auto& [id, tx] : v.pending) out.insert(id);
    return out;
  });
  connections();
  const auto list = nodes();
  if (list.empty()) return fail(no_node_error());
  std::optional<LightError> last;
  std::optional<std::pair<std::vector<Hash32>, std::vector<consensus::Transaction>>> got;
  for (const auto& p : in_download_order(list)) {
    auto ids = p->request_pending_ids();
    if (!ids) {
      if (!blame(p, ids.error())) return fail(ids.error());
      last = ids.error();
      continue;
    }
    std::vector<Hash32> wanted;
    for (const Hash32& id : *ids) {
      if (known.contains(id)) continue;
      auto c = store_.with_lock([&](HeaderStore& s) { return s.tx_confirmed(id); });
      if (!c) return fail(c.error());
      if (!*c) wanted.push_back(id);
    }
    std::vector<consensus::Transaction> txs;
    std::optional<LightError> failed;
    // 1,200 wanted ids with 500 to a request are asked for as 500, 500 and 200.
    for (std::size_t i = 0; i < wanted.size() && !failed; i += kTxsPerRequest) {
      msg::IdQuery q;
      q.ids.assign(wanted.begin() + static_cast<std::ptrdiff_t>(i),
                   wanted.begin() + static_cast<std::ptrdiff_t>(std::min(wanted.size(), i + kTxsPerRequest)));
      auto t = p->request_transactions(q, next_request_id());
      if (!t) {
        failed = t.error();
        break;
      }
      for (auto& x : *t) txs.push_back(std::move(x));
    }
    if (failed) {
      if (!blame(p, *failed)) return fail(*failed);
      last = *failed;
      continue;
    }
    got.emplace(std::move(*ids), std::move(txs));
    break;
  }
  if (!got) return fail(*last);
  // A list this long may have been cut off, so a transaction missing from it is not removed for
  // that.
  const bool truncated = got->first.size() >= kPendingListFull;
  const std::set<Hash32> reported(got->first.begin(), got->first.end());
  const SteadyTime now = now_();
  return pending_view_.with_lock([&](PendingView& v) -> LightResult<void> {
    std::set<Hash32> confirmed;
    // Confirmed ids are collected before anything is erased, so a store error leaves the view as
    // it was. The store lock is taken here inside the view lock; code taking them in the opposite
    // nesting could deadlock with this.
    for (const auto& entry : v.pending) {
      const Hash32& id = entry.first;
      auto c = store_.with_lock([&](HeaderStore& s) { return s.tx_confirmed(id); });
      if (!c) return fail(c.error());
      if (*c) confirmed.insert(id);
    }
    // Must run before the pruning of pending: a submission that reaches the age limit loses its
    // shield and, if unlisted in a full list, leaves in this same refresh.
    std::erase_if(v.submitted, [&](const auto& e) { return now - e.second >= kSubmittedKept; });
    std::erase_if(v.pending, [&](const auto& e) {
      if (confirmed.contains(e.first)) return true;
      return !truncated && !reported.contains(e.first) && !v.submitted.contains(e.first);
    });
    for (auto& t : got->second) {
      // The key is computed from the transaction received, not taken from the id asked for, so key
      // and content agree whatever the node sent.
      const consensus::Txid id = consensus::tx::txid(t);
      v.pending.insert_or_assign(id, std::move(t));
    }
    v.truncated = truncated;
    // Set only on success, so after a failed refresh the next pending() call tries again.
    v.refreshed = now;
    return {};
  });
}

bool LightSource::pending_truncated() {
  return pending_view_.with_lock([](PendingView& v) { return v.truncated; });
}

// Own payments are handled first, so that one whose block was taken back is listed and shielded
// again before a refresh prunes the view. A failed first refresh is an error, as there is no
// earlier view to show.
chain_source::SourceResult<std::vector<consensus::Transaction>> LightSource::pending() {
  if (auto r = keep_own_payments(); !r) return fail(chain_source::SourceError{{}, chain_error(r.error())});
  const auto refreshed = pending_view_.with_lock([](PendingView& v) { return v.refreshed; });
  if (!refreshed) {
    if (auto r = refresh_pending(); !r) return fail(chain_source::SourceError{{}, chain_error(r.error())});
  } else if (now_() - *refreshed >= pending_refresh_) {
    (void)refresh_pending();  // the old view stands
  }
  return pending_view_.with_lock([](PendingView& v) {
    std::vector<consensus::Transaction> out;
    out.reserve(v.pending.size());
    for (const auto& [id, tx] : v.pending) out.push_back(tx);
    return out;
  });
}

}  // namespace tallwick::light
