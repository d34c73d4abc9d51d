// The light client as the wallet's chain source: every answer comes from the
// header store or from a download checked against it.
#include "components/light/source.h"

namespace tallwick::light {

namespace cs = chain_source;

namespace {

cs::SourceError as_source(const LightError& e) {
  return cs::SourceError{cs::SourceError::Kind::Failed, chain_error(e)};
}

}  // namespace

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
    if (auto r = sync_headers(); !r) return fail(as_source(r.error()));
    if (auto r = follow_step(); !r) return fail(as_source(r.error()));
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
  if (!*r) return std::optional<cs::HeaderInfo>();
  const StoredHeader& h = **r;
  // Work beyond 256 bits cannot occur below the proof-of-work limits; saturate rather than wrap.
  const uint256_t work = narrow_to_uint256(h.work).value_or(std::numeric_limits<uint256_t>::max());
  return std::optional<cs::HeaderInfo>(cs::HeaderInfo{h.header, h.height, work, h.proof_hash});
}

cs::SourceResult<bool> LightSource::block_votes(const BlockId& id) {
  // The client's own vote check of the child decides; no shipped network has
  // a checkpoint below which the nodes' word would be taken instead.
  auto r = store_.with_lock([&](HeaderStore& s) -> LightResult<bool> {
    if (!TW_TRY(s.is_downloaded(id))) return false;
    const auto row = TW_TRY(s.header_row(id));
    if (!row) return false;
    const auto child = TW_TRY(s.active_hash_at(row->height + 1));
    if (!child) return false;
    if (!TW_TRY(s.header(*child))) return false;
    const auto outcome = TW_TRY(s.vote_check(*child));
    return outcome && *outcome == 2;
  });
  if (!r) return fail(as_source(r.error()));
  return *r;
}

cs::SourceResult<cs::CoinState> LightSource::coin(const consensus::OutPoint&) {
  return cs::CoinState::cannot_tell();
}

cs::SourceResult<std::vector<consensus::Evidence>> LightSource::block_part(const BlockId&) {
  return std::vector<consensus::Evidence>{};
}

cs::SourceResult<std::optional<std::vector<BlsKey48>>> LightSource::period_state(const BlockId& id) {
  using Out = std::optional<std::vector<BlsKey48>>;
  auto r = store_.with_lock([&](HeaderStore& s) -> LightResult<Out> {
    const auto row = TW_TRY(s.header_row(id));
    if (!row) return Out();
    const auto at = TW_TRY(s.active_hash_at(row->height));
    if (!at || *at != id) return Out();
    const uint64_t P = params_->stake_period;
    const uint64_t W = params_->unlock_delay_blocks;
    const uint64_t tries = (W > 2 * P + 1 ? (W - 2 * P - 1) / P : 0) + 3;
    uint64_t start = row->height / P * P;
    for (uint64_t i = 0; i < tries; ++i) {
      if (const auto first = TW_TRY(s.active_hash_at(start)))
        if (const auto state = TW_TRY(s.period(*first))) {
          if (!state->ffg) return Out();
          return Out(std::vector<BlsKey48>(state->ffg->banned.begin(), state->ffg->banned.end()));
        }
      if (start < P) break;
      start -= P;
    }
    return Out();
  });
  if (!r) return fail(as_source(r.error()));
  return *r;
}

}  // namespace tallwick::light
