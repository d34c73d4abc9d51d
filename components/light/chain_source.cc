// The light client as the wallet's chain source: every answer comes from the
// header store or from a download checked against it.
#include <algorithm>

#include "components/light/source.h"

namespace tallwick::light {

namespace cs = chain_source;

namespace {

// Every light client error reaches the wallet as the one kind Failed; the details survive only in
// the converted chain error.
cs::SourceError as_source(const LightError& e) {
  return cs::SourceError{cs::SourceError::Kind::Failed, chain_error(e)};
}

}  // namespace

// Brings the store up to date when that is due, then answers from it. A sync is due when a node
// has announced something, when none has been recorded yet, or when the last is at least three
// seconds old. Otherwise the stored tip is returned as it stands.
cs::SourceResult<cs::Tip> LightSource::tip() {
  bool announced = false;
  for (const auto& p : nodes())
    if (p->take_announced()) {
      announced = true;
      break;
    }
  bool due = true;
  if (!announced)
    if (auto last = last_sync()) due = now_() - *last >= std::chrono::seconds(3);
  if (due) {
    // The order matters: headers come in first, the follow step then works on them, and own
    // payments are kept last. The first failure ends the call, so an old tip is not passed off as
    // a fresh one.
    if (auto r = sync_headers(); !r) return fail(as_source(r.error()));
    if (auto r = follow_step(); !r) return fail(as_source(r.error()));
    if (auto r = keep_own_payments(); !r) return fail(as_source(r.error()));
  }
  auto t = store_.with_lock([](HeaderStore& s) { return s.active_tip(); });
  if (!t) return fail(as_source(t.error()));
  return cs::Tip{t->first, t->second};
}

cs::SourceResult<std::optional<BlockId>> LightSource::id_at(uint64_t height) {
  auto r = store_.with_lock([&](HeaderStore& s) { return s.active_hash_at(height); });
  if (!r) return fail(as_source(r.error()));
  return *r;
}

cs::SourceResult<std::optional<cs::HeaderInfo>> LightSource::header_info(const BlockId& id) {
  auto r = store_.with_lock([&](HeaderStore& s) { return s.header_row(id); });
  if (!r) return fail(as_source(r.error()));
  // The outer result tells whether the read worked, the inner optional whether the header is
  // stored. An unknown id is an empty answer, not an error.
  if (!*r) return std::optional<cs::HeaderInfo>();
  const StoredHeader& h = **r;
  // Work beyond 256 bits cannot occur below the proof-of-work limits; saturate rather than wrap.
  const uint256_t work = narrow_to_uint256(h.work).value_or(std::numeric_limits<uint256_t>::max());
  return std::optional<cs::HeaderInfo>(cs::HeaderInfo{h.header, h.height, work, h.proof_hash});
}

uint64_t count_against_votes(std::span<const consensus::Vote> votes) {
  return static_cast<uint64_t>(
      std::count_if(votes.begin(), votes.end(), [](const consensus::Vote& v) { return v.vote == 0; }));
}

LightResult<bool> cancellation_verdict(uint64_t answers, uint64_t claims) {
  // Without this test zero answers would pass the comparison below, 0 >= 0, and read as a
  // cancellation.
  if (answers == 0)
    return fail(LightError::network("no node could say whether a block was cancelled; trying again"));
  // A tie counts as cancelled: one claim in two answers gives 2 >= 2, while one in three gives 2
  // >= 3 and is refused.
  return 2 * claims >= answers;
}

LightResult<ChildVotes> LightSource::request_child_votes(const std::shared_ptr<LightPeer>& peer,
                                                         const BlockId& child, const BlockHeader& header) {
  auto t = TW_TRY(peer->request_tail(wire::msg::GetTail{child}));
  // The votes must match what the child's header commits to before anything is counted from them.
  if (!t.tail.check(header, t.votes))
    return fail(LightError::invalid(peer->name() + " sent votes that are not in the block"));
  // Only a claim is tested against the votes. An answer without the flag passes even with enough
  // votes against, which is why block_votes_checked polls several nodes.
  if (t.flag && count_against_votes(t.votes) < kCancellingVotes)
    return fail(LightError::invalid(peer->name() + " claims a cancellation the votes cannot make"));
  return ChildVotes{std::move(t.votes), t.flag};
}

// Tries the nodes in turn from a rotating start and returns the first answer that checks out. When
// blame returns false the error ends the search at once; otherwise the next node is asked.
LightResult<ChildVotes> LightSource::ask_child_votes(const BlockId& child, const BlockHeader& header) {
  connections();
  const auto list = nodes();
  if (list.empty()) return fail(no_node_error());
  const std::size_t start = download_start(list.size());
  std::optional<LightError> last;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto& peer = list[(start + i) % list.size()];
    auto r = request_child_votes(peer, child, header);
    if (r) return r;
    if (!blame(peer, r.error())) return fail(r.error());
    last = r.error();
  }
  // The list is not empty and each failed round sets last, so it holds a value here.
  return fail(*last);
}

cs::SourceResult<bool> LightSource::block_votes(const BlockId& id) {
  auto r = block_votes_checked(id);
  if (!r) return fail(as_source(r.error()));
  return *r;
}

LightResult<bool> LightSource::block_votes_checked(const BlockId& id) {
  // The client's own vote check of the child decides; below a checkpoint,
  // where it holds no stakes, the nodes' word is taken and recorded.
  struct Known {
    uint64_t height = 0;
    BlockId child{};
    BlockHeader header;
    std::optional<uint8_t> outcome;
  };
  // All store reads are gathered under one lock, which is released before any node is asked. A
  // block that is not downloaded, or has no active block above it, yields nothing and the answer
  // is false.
  const auto known = TW_TRY(store_.with_lock([&](HeaderStore& s) -> LightResult<std::optional<Known>> {
    if (!TW_TRY(s.is_downloaded(id))) return std::optional<Known>();
    const auto row = TW_TRY(s.header_row(id));
    if (!row) return std::optional<Known>();
    const auto child = TW_TRY(s.active_hash_at(row->height + 1));
    if (!child) return std::optional<Known>();
    const auto header = TW_TRY(s.header(*child));
    if (!header) return std::optional<Known>();
    return std::optional<Known>(Known{row->height, *child, *header, TW_TRY(s.vote_check(*child))});
  }));
  if (!known) return false;
  if (known->outcome) return *known->outcome == 2;
  const auto& cp = params_->assumed_checkpoint;
  // The active block one height up need not be this block's child: if id is off the active chain,
  // the parent link differs.
  if (!cp || known->header.prev_id != id) return false;
  const auto again = store_.with_lock([&](HeaderStore& s) { return s.header_row(id); });
  if (!again || !*again || (*again)->height >= cp->height) return false;
  const ChildVotes first = TW_TRY(ask_child_votes(known->child, known->header));
  // The votes are proven against the header, so a single answer with too few against settles the
  // question without a poll.
  if (count_against_votes(first.votes) < kCancellingVotes) return false;
  uint64_t answers = 0, claims = 0;
  for (const auto& peer : nodes()) {
    auto a = request_child_votes(peer, known->child, known->header);
    // A node that fails is left out of both counts, so it weighs neither for nor against.
    if (!a) {
      if (!blame(peer, a.error())) return fail(a.error());
      continue;
    }
    ++answers;
    claims += a->claim ? 1 : 0;
  }
  const bool cancelled = TW_TRY(cancellation_verdict(answers, claims));
  TW_TRY(store_.with_lock([&](HeaderStore& s) { return s.put_uncertain(id, known->child, cancelled); }));
  return cancelled;
}

cs::SourceResult<cs::CoinState> LightSource::coin(const consensus::OutPoint&) {
  return cs::CoinState::cannot_tell();
}

cs::SourceResult<std::vector<consensus::Evidence>> LightSource::block_part(const BlockId&) {
  return std::vector<consensus::Evidence>{};
}

// Finds the newest stored period at or before the block and returns its banned keys. A block off
// the active chain gives nothing.
cs::SourceResult<std::optional<std::vector<BlsKey48>>> LightSource::period_state(const BlockId& id) {
  using Out = std::optional<std::vector<BlsKey48>>;
  auto r = store_.with_lock([&](HeaderStore& s) -> LightResult<Out> {
    const auto row = TW_TRY(s.header_row(id));
    if (!row) return Out();
    const auto at = TW_TRY(s.active_hash_at(row->height));
    if (!at || *at != id) return Out();
    const uint64_t P = params_->stake_period;
    const uint64_t W = params_->unlock_delay_blocks;
    // Bounds the walk back. With P = 10 and W = 45 it is (45 - 21) / 10 + 3 = 5 tries; a short
    // window still gets 3.
    const uint64_t tries = (W > 2 * P + 1 ? (W - 2 * P - 1) / P : 0) + 3;
    uint64_t start = row->height / P * P;
    for (uint64_t i = 0; i < tries; ++i) {
      if (const auto first = TW_TRY(s.active_hash_at(start)))
        if (const auto state = TW_TRY(s.period(*first))) {
          // A period stored without finality state ends the search; an older period's list is not
          // used in its place.
          if (!state->ffg) return Out();
          return Out(std::vector<BlsKey48>(state->ffg->banned.begin(), state->ffg->banned.end()));
        }
      // Stops at the first period, since subtracting P from a smaller unsigned start would wrap.
      if (start < P) break;
      start -= P;
    }
    return Out();
  });
  if (!r) return fail(as_source(r.error()));
  return *r;
}

}  // namespace tallwick::light
