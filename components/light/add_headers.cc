// Adding runs of headers (checked and stored in one transaction, or weighed
// in memory as a side branch) and the proof-of-work context they need.
#include <algorithm>

#include "components/consensus/pow/merged.h"
#include "components/consensus/pow/pow.h"
#include "components/consensus/rules/validate_block.h"
#include "components/light/headers.h"

namespace tallwick::light {

namespace codec = common::codec;
using consensus::AlgoEntry;
using consensus::BlockRuleError;

namespace {

AlgoEntry recent_of(const BlockHeader& h) { return {h.time, h.bits, static_cast<uint8_t>(h.algo)}; }

// The header rules' failures as the light client reports them.
LightError rule_error(const BlockRuleError& e) {
  // The kind is network rather than invalid because the header itself may be in order and only the
  // local clock behind.
  if (e.kind == BlockRuleError::Kind::TimeTooNew)
    return LightError::network("a new block is ahead of this computer's clock; check the time");
  if (e.kind == BlockRuleError::Kind::PowEngine) return LightError::resource(e.engine);
  return LightError::invalid(e.text());
}

LightError missing_ancestor() { return LightError::corrupt("an ancestor header is missing"); }

// Keeps v as a window of its newest items, oldest first: with a cap of 3, pushing 4 onto {1, 2, 3}
// leaves {2, 3, 4}. One call drops at most one item, so v must not be over the cap when it comes
// in.
template <class T>
void push_capped(std::vector<T>& v, T item, std::size_t cap) {
  v.push_back(std::move(item));
  if (v.size() > cap) v.erase(v.begin());
}

}  // namespace

// Takes the parent's height, not that of the header being checked: header 2113 passes 2112 and
// gets 2048.
uint64_t randomx_seed_height(uint64_t parent_height) { return consensus::branch::seed_height(parent_height); }

Result<pow_algos::RandomxLightVm*, BlockRuleError> LightPowContext::randomx_vm(const Hash32& seed) {
  return engines_.randomx_machine(seed);
}

Result<std::shared_ptr<const pow_algos::KawpowEpoch>, BlockRuleError> LightPowContext::kawpow_epoch(
    uint64_t epoch) {
  return engines_.kawpow_context(epoch);
}

// Hashes nothing. The blob, seed and target are recorded with the header and id last given to
// set_current, and the empty optional tells insert_run that the work output is still to come.
// check_deferred_randomx does the hashing once the run's rows are written.
Result<std::optional<Hash32>, BlockRuleError> LightPowContext::check_randomx(const Hash32& seed,
                                                                             ByteView blob,
                                                                             const uint256_t& target) {
  records.push_back({Bytes(blob.begin(), blob.end()), seed, target, header_, id_});
  return std::optional<Hash32>();
}

// Walks back through prev_id for up to kRecentWindow headers, then reverses them into the
// oldest-first order that push_capped keeps up. Genesis counts, so a walk from height 5 gives six
// entries. An id with no row ends the walk without an error, and the list is then short or empty.
LightResult<std::vector<AlgoEntry>> HeaderStore::recent_headers(const BlockId& id) {
  std::vector<AlgoEntry> out;
  BlockId cur = id;
  while (out.size() < kRecentWindow) {
    std::optional<StoredHeader> row = TW_TRY(header_row(cur));
    if (!row) break;
    out.push_back(recent_of(row->header));
    if (row->height == 0) break;
    cur = row->header.prev_id;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

// A state is stored only under the header that changed it, and later headers point to that one
// through last_merged. No pointer means no change so far and gives the default state; a pointer
// without a row is corruption.
LightResult<consensus::MergedSeedState> HeaderStore::merged_seed_state(const StoredHeader& h) {
  if (!h.last_merged) return consensus::MergedSeedState{};
  sql::Stmt st = TW_TRY(db_.prepare("SELECT state FROM seed_states WHERE hash = ?1", {*h.last_merged}));
  if (!TW_TRY(st.step())) return fail(LightError::corrupt("a merged-seed state is missing"));
  auto s = codec::decode_all(st.blob(0), consensus::MergedSeedState::decode);
  if (!s) return fail(LightError::corrupt(s.error().text()));
  return std::move(*s);
}

// Rebuilds from stored rows the same history that insert_run carries forward header by header. The
// two must agree exactly, since a run may start from either.
LightResult<PowWindows> HeaderStore::pow_windows(const BlockId& id) {
  std::optional<StoredHeader> top = TW_TRY(header_row(id));
  if (!top) return fail(missing_ancestor());
  PowWindows w;
  consensus::PowHistory& hist = w.history;
  {
    StoredHeader cur = *top;
    // The height is tested before the push, so genesis never enters recent_algos: a walk from
    // height 5 collects the algorithms of heights 5 down to 1.
    while (hist.recent_algos.size() < consensus::PowHistory::kMaxRecentAlgos && cur.height != 0) {
      hist.recent_algos.push_back(static_cast<uint8_t>(cur.header.algo));
      std::optional<StoredHeader> parent = TW_TRY(header_row(cur.header.prev_id));
      if (!parent) return fail(missing_ancestor());
      cur = std::move(*parent);
    }
    std::reverse(hist.recent_algos.begin(), hist.recent_algos.end());
  }
  for (std::size_t a = 0; a < consensus::kAlgoCount; ++a) {
    consensus::AlgoRecord& rec = hist.algos[a];
    std::optional<BlockId> at = top->last_of_algo[a];
    while (at && rec.entries.size() < consensus::PowHistory::kMaxEntries) {
      std::optional<StoredHeader> row = TW_TRY(header_row(*at));
      if (!row) return fail(missing_ancestor());
      // The walk goes from newest to oldest, so the first row met holds this algorithm's last
      // height.
      if (rec.entries.empty()) {
        rec.seen = true;
        rec.last_height = row->height;
      }
      rec.entries.push_back(recent_of(row->header));
      if (row->height == 0) break;
      // A row's own pointer for its algorithm names the row itself, so the step back has to read
      // the parent's pointer. Using the row's would return to the same header until the window was
      // full.
      std::optional<StoredHeader> parent = TW_TRY(header_row(row->header.prev_id));
      if (!parent) return fail(missing_ancestor());
      at = parent->last_of_algo[a];
    }
    std::reverse(rec.entries.begin(), rec.entries.end());
  }
  hist.merged_seeds = TW_TRY(merged_seed_state(*top));
  hist.next_height = top->height + 1;
  return w;
}

// Hashes the recorded proofs and returns each header's id with its block seed. The pairs come out
// in seed order, not chain order, so the caller has to match them by id. The first failure refuses
// the whole list.
LightResult<std::vector<std::pair<BlockId, Hash32>>> HeaderStore::check_deferred_randomx(
    std::vector<DeferredRandomxCheck> records) {
  // One machine per seed, while the engines keep only one.
  std::stable_sort(
      records.begin(), records.end(),
      [](const DeferredRandomxCheck& a, const DeferredRandomxCheck& b) { return a.seed < b.seed; });
  std::vector<std::pair<BlockId, Hash32>> out;
  out.reserve(records.size());
  for (const DeferredRandomxCheck& r : records) {
    const std::string short_of_target =
        "header " + hex::encode(r.id) + ": its proof of work doesn't meet its target";
    // Once sorted, seeds A, B, A need two machines; in chain order the second A would have to be
    // built again.
    auto vm = engines_.randomx_machine(r.seed);
    if (!vm) {
      if (vm.error().kind == BlockRuleError::Kind::PowEngine)
        return fail(LightError::resource(vm.error().engine));
      if (vm.error().kind == BlockRuleError::Kind::InsufficientWork)
        return fail(LightError::invalid(short_of_target));
      return fail(LightError::invalid(vm.error().text()));
    }
    const Hash32 hash = (*vm)->hash(r.input);
    if (!consensus::pow::hash_meets_target(hash, true, r.target))
      return fail(LightError::invalid(short_of_target));
    out.emplace_back(r.id, consensus::merged::block_seed(r.header, hash));
  }
  return out;
}

// Steps back whichever side is higher, and a when the heights are equal, until both sides are the
// same header. From 8 and 10 with a fork at 3, b drops to 8 first and then the two take turns down
// to 3. If one header is an ancestor of the other, the answer is that ancestor's height.
LightResult<uint64_t> HeaderStore::fork_height(const BlockId& a, const BlockId& b) {
  auto read = [&](const BlockId& id) -> LightResult<StoredHeader> {
    std::optional<StoredHeader> r = TW_TRY(header_row(id));
    if (!r) return fail(LightError::corrupt("a header's parent is missing"));
    return std::move(*r);
  };
  StoredHeader x = TW_TRY(read(a));
  StoredHeader y = TW_TRY(read(b));
  while (x.id != y.id) {
    if (x.height < y.height)
      y = TW_TRY(read(y.header.prev_id));
    else
      x = TW_TRY(read(x.header.prev_id));
  }
  return x.height;
}

// Chooses between storing a run and only weighing it, by where its first header attaches. One side
// branch is held at a time, and a non-empty run that does not continue it drops it.
LightResult<HeaderAddOutcome> HeaderStore::add_headers(std::span<const HeaderWithProof> run, uint64_t now) {
  if (run.empty()) return HeaderAddOutcome{};
  const BlockId& first_parent = run.front().header.prev_id;
  // This comes before any lookup in the store, because the tip of a pending branch may have no row
  // and would otherwise look like an unknown parent.
  if (pending_ && pending_->tip() == first_parent) return weigh_branch(run, now);
  const BlockId best_id = TW_TRY(best());
  if (first_parent == best_id) {
    pending_.reset();
    return insert_headers(run, now);
  }
  std::optional<StoredHeader> parent = TW_TRY(header_row(first_parent));
  // insert_headers finds no parent either and reports the orphan, so that error is made in one
  // place.
  if (!parent) {
    pending_.reset();
    return insert_headers(run, now);
  }
  // The parent is stored but is not the best header. The run may be a real fork or a repeat of
  // part of the best chain; both are weighed in memory and write nothing unless they win.
  pending_.reset();
  std::vector<AlgoEntry> recent = TW_TRY(recent_headers(parent->id));
  PowWindows windows = TW_TRY(pow_windows(parent->id));
  PendingBranch b;
  b.state = consensus::branch::new_branch_state(parent->header, parent->id, parent->height,
                                                std::move(windows.history), recent);
  b.base_work = parent->work;
  pending_ = std::move(b);
  return weigh_branch(run, now);
}

// Extends the pending branch in memory and hands it to insert_headers once it beats the best
// header. The branch is taken out of pending_ first, so every error return discards it; only the
// path where it is still too light puts it back.
LightResult<HeaderAddOutcome> HeaderStore::weigh_branch(std::span<const HeaderWithProof> run, uint64_t now) {
  if (!pending_) return fail(LightError::corrupt("a header went missing"));
  PendingBranch b = std::move(*pending_);
  pending_.reset();
  // Heights at or below the branch's base come from the stored chain it left.
  const BlockId base_id = b.pairs.empty() ? b.state.tip_id : b.pairs.front().header.prev_id;
  // A failed read also becomes nullopt here, so the rules see an absent ancestor rather than a
  // database error.
  const consensus::ChainLookup lookup = [this, base_id](uint64_t h) -> std::optional<BlockId> {
    auto r = ancestor_at(base_id, h);
    if (!r) return std::nullopt;
    return *r;
  };
  for (const HeaderWithProof& p : run) {
    // Advances b.state, whose work and tip height are compared after the loop; the returned value
    // is used only to detect failure.
    auto counted = consensus::branch::extend_branch(b.state, p.header, p.proof.hash(), now, *params_, lookup);
    if (!counted) return fail(rule_error(counted.error()));
    Bytes enc;
    consensus::block::encode_header_and_proof(enc, p.header, p.proof);
    b.bytes += enc.size();
    b.pairs.push_back(p);
    // Both limits cover the whole branch over all its calls, not just this run. Testing inside the
    // loop stops an endless run at the first header past a limit.
    if (b.pairs.size() > kMaxPendingHeaders || b.bytes > kMaxPendingBytes)
      return fail(LightError::network("a fork too long to weigh; trying other nodes"));
  }
  const BlockId best_id = TW_TRY(best());
  std::optional<StoredHeader> best_row = TW_TRY(header_row(best_id));
  if (!best_row) return fail(LightError::corrupt("the best header went missing"));
  // The branch state counts work from the fork on, so the stored parent's total is added to
  // compare it with a whole chain.
  const uint512_t work = b.base_work + b.state.work;
  // This must stay the same rule as the one at the end of insert_run, or a branch could be written
  // without becoming the best. A tie on both work and height keeps the present best.
  const bool heavier =
      work > best_row->work || (work == best_row->work && b.state.tip_height > best_row->height);
  if (!heavier) {
    HeaderAddOutcome out;
    out.pending = b.pairs.size();
    pending_ = std::move(b);
    return out;
  }
  // The whole branch is inserted, not just the newest run: five headers weighed earlier and seven
  // now give twelve stored. insert_run checks them again as it writes them.
  std::vector<HeaderWithProof> pairs = std::move(b.pairs);
  return insert_headers(pairs, now);
}

// Runs insert_run in one transaction. The kept context is moved out beforehand and a new one is
// put back only on success, so a rolled-back run cannot leave a context naming headers that have
// no rows.
LightResult<HeaderAddOutcome> HeaderStore::insert_headers(std::span<const HeaderWithProof> run,
                                                          uint64_t now) {
  if (run.empty()) return HeaderAddOutcome{};
  std::optional<RunEnd> start = std::move(run_end_);
  run_end_.reset();
  std::optional<RunEnd> end;
  auto out = sql::in_transaction(db_, [&] { return insert_run(run, now, std::move(start), end); });
  if (out) run_end_ = std::move(end);
  return out;
}

// Takes each header in turn: check it against the context, write its row, then move the context on
// to it. Deferred proofs and the choice of best header follow the loop. It relies on the caller's
// transaction, since an error at any point leaves earlier writes to be rolled back.
LightResult<HeaderAddOutcome> HeaderStore::insert_run(std::span<const HeaderWithProof> run, uint64_t now,
                                                      std::optional<RunEnd> start,
                                                      std::optional<RunEnd>& end) {
  StoredHeader parent;
  std::vector<AlgoEntry> recent;
  consensus::PowHistory history;
  // The kept context serves only a run that follows its tip, and the probe confirms that the tip
  // still has a row. In other cases the context is rebuilt from the stored chain.
  if (start && start->tip.id == run.front().header.prev_id) {
    sql::Stmt probe = TW_TRY(db_.prepare("SELECT 1 FROM headers WHERE hash = ?1", {start->tip.id}));
    if (!TW_TRY(probe.step())) return fail(LightError::orphan());
    parent = std::move(start->tip);
    recent = std::move(start->recent);
    history = std::move(start->history);
  } else {
    std::optional<StoredHeader> first = TW_TRY(header_row(run.front().header.prev_id));
    if (!first) return fail(LightError::orphan());
    parent = std::move(*first);
    recent = TW_TRY(recent_headers(parent.id));
    history = TW_TRY(pow_windows(parent.id)).history;
  }
  LightPowContext ctx(engines_);
  std::map<uint64_t, BlockId> seed_cache;
  // Cached ids belong to one branch, as a height may name another block elsewhere, so they are
  // reused only when the run starts at the tip they were gathered for.
  if (parent.id == seed_tip_) seed_cache = seed_ids_;
  seed_cache[parent.height] = parent.id;
  const BlockId first_parent = parent.id;
  // The tip this run stored last and has not yet written to `tips`: the next
  // header usually takes its place at once.
  std::optional<BlockId> unwritten_tip;
  bool parent_is_new = false;
  HeaderAddOutcome out;
  std::vector<uint64_t> times;

  for (const HeaderWithProof& pair : run) {
    const BlockHeader& hd = pair.header;
    const Hash32 proof_hash = pair.proof.hash();
    const BlockId id = consensus::block::block_id_with_proof_hash(hd, proof_hash);
    if (hd.prev_id != parent.id) return fail(LightError::invalid("headers do not follow one another"));
    const uint64_t h = parent.height + 1;
    // A cheap existence probe first: most headers of a run are new. A child
    // of a header this run stored cannot be stored yet (a header is only
    // stored after its parent), so then the probe is skipped.
    bool stored_already = false;
    if (!parent_is_new) {
      sql::Stmt probe = TW_TRY(db_.prepare("SELECT 1 FROM headers WHERE hash = ?1", {id}));
      stored_already = TW_TRY(probe.step());
    }
    std::optional<StoredHeader> known;
    if (stored_already) known = TW_TRY(header_row(id));
    // The merged-seed state this header just made, so it is not read back.
    std::optional<consensus::MergedSeedState> merged_state;
    parent_is_new = !known;
    if (known) {
      // A stored header was checked when it was written, so it only becomes the parent and moves
      // the context on.
      parent = std::move(*known);
    } else {
      const uint64_t sh = randomx_seed_height(parent.height);
      BlockId seed_id;
      if (auto it = seed_cache.find(sh); it != seed_cache.end()) {
        seed_id = it->second;
      } else {
        seed_id = TW_TRY(ancestor_at(parent.id, sh));
        seed_cache[sh] = seed_id;
      }
      // Has to precede check_header, because a RandomX check copies this header and id into its
      // record.
      ctx.set_current(hd, id);
      times.clear();
      for (const AlgoEntry& e : recent) times.push_back(e.time);
      const consensus::HeaderContext context{times, history, seed_id};
      auto checked =
          consensus::validate::check_header(hd, pair.proof, parent.id, context, now, ctx, *params_);
      if (!checked) return fail(rule_error(checked.error()));
      std::optional<Hash32> seed;
      // An empty success is accepted only if the newest deferred record is for this very header.
      // Without that test a header could be stored with its proof neither checked nor queued.
      if (*checked) {
        seed = consensus::merged::block_seed(hd, **checked);
      } else if (ctx.records.empty() || ctx.records.back().id != id) {
        return fail(LightError::resource("a proof check gave no work output"));
      }
      // The root may change only at a height divisible by the period: with a period of 10, header
      // 10 may bring a new root and header 11 must repeat it.
      if (h % params_->stake_period != 0 && hd.stake_root != parent.header.stake_root)
        return fail(LightError::invalid("a header's stake root differs from its period's"));
      auto counted =
          consensus::validate::check_header_timing(hd, parent.header, parent.height, history, *params_);
      if (!counted) return fail(LightError::invalid(counted.error().text()));
      const uint512_t work = parent.work + uint512_t(*counted);
      // Unsigned addition wraps on overflow, and a wrapped sum is smaller than what it started
      // from: in eight bits, 250 + 10 gives 4.
      if (work < parent.work) return fail(LightError::invalid("chain work overflows"));

      StoredHeader row;
      row.id = id;
      row.header = hd;
      row.height = h;
      row.work = work;
      row.last_of_algo = parent.last_of_algo;
      // The header's own slot points to itself and the others are inherited, which is the form
      // pow_windows follows back.
      row.last_of_algo[static_cast<std::size_t>(hd.algo)] = id;
      row.last_merged = parent.last_merged;
      row.proof_hash = proof_hash;
      row.seed = seed;
      // The update is checked against the state left by the parent, so it has to come before the
      // history is moved on below. Storing it under this id lets later rows share it by pointer.
      if (hd.algo == consensus::Algo::RandomX && hd.extra != seed_id) {
        auto update = consensus::merged::check_merged_seed_update(history.merged_seeds, hd.extra, h);
        if (!update) return fail(LightError::invalid(update.error().text()));
        TW_TRY(db_.run("INSERT OR REPLACE INTO seed_states (hash, state) VALUES (?1, ?2)",
                       {id, update->state.encode()}));
        row.last_merged = id;
        merged_state = std::move(update->state);
      }
      Bytes enc;
      hd.encode(enc);
      const std::optional<Bytes> merged =
          row.last_merged ? std::optional<Bytes>(Bytes(row.last_merged->begin(), row.last_merged->end()))
                          : std::nullopt;
      // A deferred RandomX header has no seed yet, so its column stays null until the update after
      // the loop.
      const std::optional<Bytes> seed_bytes =
          seed ? std::optional<Bytes>(Bytes(seed->begin(), seed->end())) : std::nullopt;
      TW_TRY(db_.run(
          "INSERT INTO headers (hash, height, header, work, last_of_algo, proof_hash, last_merged, seed)"
          " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
          {id, h, enc, work_to_bytes(work), encode_back_pointers(row.last_of_algo), proof_hash,
           merged ? sql::Value(*merged) : sql::Value(std::nullopt),
           seed_bytes ? sql::Value(*seed_bytes) : sql::Value(std::nullopt)}));
      // For thirty new headers in a row this makes one delete, for the first one's parent, and one
      // insert after the loop, instead of thirty of each.
      if (unwritten_tip != hd.prev_id) {
        if (unwritten_tip) TW_TRY(db_.run("INSERT OR IGNORE INTO tips (hash) VALUES (?1)", {*unwritten_tip}));
        TW_TRY(db_.run("DELETE FROM tips WHERE hash = ?1", {hd.prev_id}));
      }
      unwritten_tip = id;
      out.stored += 1;
      parent = std::move(row);
    }
    // Stored and skipped headers alike keep the context current.
    seed_cache[parent.height] = parent.id;
    push_capped(recent, recent_of(parent.header), kRecentWindow);
    const auto algo = static_cast<uint8_t>(parent.header.algo);
    push_capped(history.recent_algos, algo, consensus::PowHistory::kMaxRecentAlgos);
    consensus::AlgoRecord& rec = history.algos[algo];
    push_capped(rec.entries, recent_of(parent.header), consensus::PowHistory::kMaxEntries);
    rec.seen = true;
    rec.last_height = parent.height;
    history.next_height = parent.height + 1;
    // With no state in hand, a row whose last_merged is its own id changed the state when it was
    // stored, so it is read back. Otherwise the parent's state carries on.
    if (merged_state)
      history.merged_seeds = std::move(*merged_state);
    else if (parent.last_merged == parent.id)
      history.merged_seeds = TW_TRY(merged_seed_state(parent));
  }
  if (unwritten_tip) TW_TRY(db_.run("INSERT OR IGNORE INTO tips (hash) VALUES (?1)", {*unwritten_tip}));

  for (const auto& [id, seed] : TW_TRY(check_deferred_randomx(std::move(ctx.records)))) {
    TW_TRY(db_.run("UPDATE headers SET seed = ?1 WHERE hash = ?2", {seed, id}));
    // The kept context holds this copy of the tip, so it needs the seed as well as the row.
    if (id == parent.id) parent.seed = seed;
  }

  const BlockId old_best = TW_TRY(best());
  std::optional<StoredHeader> best_row = TW_TRY(header_row(old_best));
  if (!best_row) return fail(LightError::corrupt("the best header is missing"));
  if (parent.work > best_row->work || (parent.work == best_row->work && parent.height > best_row->height)) {
    out.best_changed = true;
    // A run on top of the best header forks at it: no walk back needed.
    out.fork_height = old_best == first_parent ? best_row->height : TW_TRY(fork_height(old_best, parent.id));
    // An extension forks at the old best height itself and is no reorganisation. A branch leaving
    // at 10 while the best is at 20 is one.
    out.reorganised = out.fork_height < best_row->height;
    TW_TRY(db_.run("INSERT OR REPLACE INTO meta (key, value) VALUES ('best', ?1)", {parent.id}));
  }
  end = RunEnd{parent, std::move(recent), std::move(history)};
  seed_tip_ = parent.id;
  seed_ids_.clear();
  // The cache gained an entry for each header of the run. Only multiples of the seed interval are
  // carried over, so it does not grow with the chain's full length.
  for (const auto& [height, seed_id] : seed_cache)
    if (height % consensus::branch::kSeedInterval == 0) seed_ids_.emplace(height, seed_id);
  return out;
}

}  // namespace tallwick::light
