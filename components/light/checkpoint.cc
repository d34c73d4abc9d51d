// Starting from a release's checkpoint: the stake state at the checkpoint
// taken from the nodes, page by page, and only when it rebuilds the stake
// roots the stored headers commit to. Periods after it are derived as ever.
#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <string>

#include "components/consensus/rules/connect_block.h"
#include "components/consensus/stake/vote.h"
#include "components/light/source.h"
#include "components/light/stakes.h"

namespace tallwick::light {

namespace msg = wire::msg;

namespace {

// The address without its port: two ports of one machine are one node.
std::pair<uint8_t, ByteArray<16>> ip_of(const wire::SocketAddr& a) {
  // The family is part of the key, so equal octets in IPv4 and IPv6 stay two different nodes.
  return {static_cast<uint8_t>(a.family), a.octets};
}

constexpr uint64_t kOutdatedAfter = 7'776'000;  // 90 days

}  // namespace

// Asks one node at a time for the state under root and then its pages from 0 upward, and returns
// the first set that the builder accepts in full. Pages from different nodes are never mixed: each
// node starts a new builder. An empty result means no node delivered; an error is returned only
// when blame returns false.
LightResult<std::optional<CheckedStakeSet>> LightSource::fetch_stake_pages(const Hash32& root) {
  using Out = std::optional<CheckedStakeSet>;
  connections();
  const auto list = nodes();
  if (list.empty()) return Out();
  const std::size_t start = download_start(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto& peer = list[(start + i) % list.size()];
    auto states = peer->request_chain_states({msg::GetChainState{root}}, root, next_request_id());
    if (!states) {
      if (!blame(peer, states.error())) return fail(states.error());
      continue;
    }
    if (states->empty()) continue;
    const msg::ChainState& answer = states->front();
    if (!answer.state) {
      // Addresses are gathered in a member, so they add up across calls and roots. Asking the same
      // address again does not raise the count; two different ones without the state switch to
      // work only.
      const std::size_t without =
          nodes_without_state_.with_lock([&](std::set<std::pair<uint8_t, ByteArray<16>>>& s) {
            s.insert(ip_of(peer->address()));
            return s.size();
          });
      if (without >= 2) work_only_.store(true);
      continue;
    }
    std::optional<std::string> bad;
    auto builder = StakeSetBuilder::start(*answer.state, root, kMaxStakes);
    if (!builder) {
      // A set over the limit is not held against the node: it is neither dropped nor named in the
      // refusal text.
      if (builder.error() == StakeSetError::TooBig) {
        work_only_.store(true);
        continue;
      }
      bad = std::string(stake_set_error_text(builder.error()));
    }
    // Two ways to give up on a node: passed_over just moves on to the next, while bad also records
    // the reason and drops the node.
    bool passed_over = false;
    for (uint32_t k = 0; !bad && !passed_over; ++k) {
      // Pages 0 to kStakePageLimit - 1 may be asked for. A node that has not flagged its last page
      // by then is refused, which keeps the loop finite.
      if (k == kStakePageLimit) {
        bad = "with too many pages";
        break;
      }
      auto pages = peer->request_stake_pages(msg::GetStakePage{root, k}, next_request_id());
      if (!pages) {
        if (!blame(peer, pages.error())) return fail(pages.error());
        passed_over = true;
        break;
      }
      if (pages->empty()) {
        passed_over = true;
        break;
      }
      const msg::StakePage& page = pages->front();
      if (auto r = builder->add_page(page); !r) {
        bad = std::string(stake_set_error_text(r.error()));
        break;
      }
      // The flag marks the last page. Only then is the builder finished, and a set that fails
      // there counts as bad even though each page was accepted.
      if (!page.flag) continue;
      auto done = std::move(*builder).finish();
      if (!done) {
        bad = std::string(stake_set_error_text(done.error()));
        break;
      }
      return Out(std::move(*done));
    }
    if (bad) {
      last_stake_refusal_.with_lock([&](std::string& t) { t = peer->name() + " sent a stake set " + *bad; });
      drop_node(peer, true);
    }
  }
  return Out();
}

// Fetches and stores the period states needed to go on from the checkpoint. It returns false, with
// nothing written, when the checkpoint does not apply, is already derived, or the nodes could not
// supply what is needed. Network requests run between the lock sections, not inside them.
LightResult<bool> LightSource::checkpoint_start(const CandidateBranch& branch) {
  const auto& cp = params_->assumed_checkpoint;
  const uint64_t P = params_->stake_period;
  // A checkpoint below one full period is refused, which also keeps C - P from wrapping.
  if (work_only_.load() || !cp || cp->height < P) return false;
  const uint64_t C = cp->height;
  struct Wanted {
    uint64_t height;
    BlockId id;
    Hash32 root;
  };
  std::vector<Wanted> wanted;
  std::optional<BlockId> parent_id;
  std::optional<BlockHeader> header_c;
  bool go = TW_TRY(store_.with_lock([&](HeaderStore& s) -> LightResult<bool> {
    const auto at = TW_TRY(branch.id_at(s, C));
    // The branch must pass through the checkpoint's own hash at that height; another block there
    // means this start does not apply.
    if (!at || *at != cp->hash) return false;
    if (TW_TRY(s.derivation(*at)) || TW_TRY(s.period(*at))) return false;
    // The period before the checkpoint holds the voters of the checkpoint's
    // period; the one before that the voters of the checkpoint block's votes.
    for (uint64_t h : {C - P, C}) {
      const auto id = TW_TRY(branch.id_at(s, h));
      const auto row = id ? TW_TRY(s.header_row(*id)) : std::optional<StoredHeader>();
      if (!row) return false;
      wanted.push_back({h, *id, row->header.stake_root});
    }
    parent_id = TW_TRY(branch.id_at(s, C - 1));
    if (!parent_id) return false;
    const auto start = TW_TRY(period_start_on_branch(s, *parent_id, C - 1));
    // Only a period that is not stored yet is added to the download. The voters' state can still
    // be read from the store further down.
    if (start && !TW_TRY(s.period(*start))) {
      const auto row = TW_TRY(s.header_row(*start));
      if (!row) return false;
      wanted.insert(wanted.begin(), {row->height, *start, row->header.stake_root});
    }
    header_c = TW_TRY(s.header(*at));
    return header_c.has_value();
  }));
  if (!go) return false;

  std::map<uint64_t, CheckedStakeSet> sets;
  for (const Wanted& w : wanted) {
    auto set = TW_TRY(fetch_stake_pages(w.root));
    // One missing set gives up the whole start, because the states are only useful together.
    if (!set) return false;
    sets.emplace(w.height, std::move(*set));
  }
  // What the checkpoint block mints rests on the votes it carries, proven
  // against its header.
  std::optional<msg::Tail> tail_c;
  for (const auto& peer : nodes()) {
    auto ans = peer->request_tails(msg::GetTail{cp->hash}, next_request_id());
    if (!ans) {
      if (!blame(peer, ans.error())) return fail(ans.error());
      continue;
    }
    if (ans->empty()) continue;
    // A tail that does not match the checkpoint's header costs the node its connection, and the
    // next one is asked. The first match is enough.
    if (!ans->front().tail.check(*header_c, ans->front().votes)) {
      drop_node(peer, true);
      continue;
    }
    tail_c = std::move(ans->front());
    break;
  }
  if (!tail_c) return false;

  const CheckedStakeSet& at_c = sets.at(C);
  std::map<uint64_t, PeriodState> states;
  // The checkpoint's own state is left out here: it needs the block's mint, which in turn needs
  // the voters taken from these earlier states.
  for (const auto& [h, set] : sets)
    if (h != C) states.emplace(h, derive_from_pages(set, h, 0, *params_));
  consensus::StakeSet voters;
  {
    const uint64_t gov = C - 1;
    const auto snap = consensus::stake::voting_snapshot_height(gov, *params_);
    // Without an active snapshot the voter set stays empty, and the reward is worked out with no
    // voters.
    if (snap.active) {
      const auto it = states.find(snap.snapshot_height);
      if (it != states.end()) {
        voters = voter_set_of_state(it->second);
      } else {
        auto stored = TW_TRY(store_.with_lock([&](HeaderStore& s) -> LightResult<std::optional<PeriodState>> {
          const auto id = TW_TRY(branch.id_at(s, snap.snapshot_height));
          if (!id) return std::optional<PeriodState>();
          return s.period(*id);
        }));
        if (!stored) return false;
        voters = voter_set_of_state(*stored);
      }
    }
  }
  const auto seed = TW_TRY(store_.with_lock([&](HeaderStore& s) { return s.draw_seed(*parent_id); }));
  if (!seed) return false;
  // Uses the parent's draw seed, the minted total from the checkpoint's stake root and the proven
  // votes. The amount created then goes into the checkpoint's state.
  auto reward = consensus::validate::reward_at(C, *seed, at_c.header.stake_root.minted, voters, tail_c->votes,
                                               0, at_c.ffg, *params_);
  if (!reward) return false;
  states.emplace(C, derive_from_pages(at_c, C, reward->creates, *params_));

  // In one transaction: the states before the checkpoint don't know what
  // their first block mints, so none may stay without the checkpoint's own,
  // or a later step would derive the checkpoint's period from them.
  TW_TRY(store_.with_lock([&](HeaderStore& s) {
    return sql::in_transaction(s.db(), [&]() -> LightResult<void> {
      for (const Wanted& w : wanted) TW_TRY(s.put_period(w.id, w.height, states.at(w.height)));
      // Written in the same transaction as the states; checkpoint_mints reads this mark to tell
      // that the chain was started at this height.
      return s.put_meta_u64("started_from", C);
    });
  }));
  return true;
}

// Lists the amounts the checkpoint block might have minted other than the one already carried. The
// flags some validators had at that block are not known from the pages, so each combination is
// tried. Nothing is returned unless this store was started from checkpoint c and still holds the
// votes, voters and seed; an empty list means no other amount is possible.
LightResult<std::optional<std::vector<uint64_t>>> LightSource::checkpoint_mints(const CandidateBranch& branch,
                                                                                uint64_t c,
                                                                                const PeriodState& at_c) {
  using Out = std::optional<std::vector<uint64_t>>;
  const auto& cp = params_->assumed_checkpoint;
  // Ruling out c == 0 keeps c - 1 below from wrapping.
  if (!cp || cp->height != c || c == 0 || !at_c.ffg) return Out();
  consensus::StakeSet voters;
  std::vector<consensus::Vote> votes;
  std::optional<Hash32> seed;
  const bool known = TW_TRY(store_.with_lock([&](HeaderStore& s) -> LightResult<bool> {
    if (TW_TRY(s.meta_u64("started_from")) != std::optional<uint64_t>(c)) return false;
    const auto at = TW_TRY(branch.id_at(s, c));
    const auto parent = TW_TRY(branch.id_at(s, c - 1));
    if (at != std::optional<BlockId>(cp->hash) || !parent) return false;
    const auto tail = TW_TRY(s.tail(*at));
    auto set = TW_TRY(voter_set_at(s, *parent, c - 1));
    seed = TW_TRY(s.draw_seed(*parent));
    if (!tail || !set || !seed) return false;
    votes = tail->votes;
    voters = std::move(*set);
    return true;
  }));
  if (!known) return Out();
  // The validators whose flags decide a vote's reward: at most one per vote.
  std::vector<uint64_t> positions;
  // Votes whose voter has no stake entry, or whose finality key belongs to no validator, add no
  // position. Each position is kept once, as a repeat would double the combinations for nothing.
  for (const auto& v : votes)
    if (const auto* e = consensus::vote::find_stake(voters, v.voter))
      if (const auto pos = at_c.ffg->validator_position(e->finality_key))
        if (std::find(positions.begin(), positions.end(), *pos) == positions.end()) positions.push_back(*pos);
  using V = consensus::FfgValidator;
  std::set<uint64_t> mints;
  // Bit j of mask decides the flag of positions[j]. With two positions the masks run 0 to 3, and
  // mask 2 sets the flag for the second and clears it for the first. With no positions one pass
  // still runs.
  for (uint32_t mask = 0; mask < (1u << positions.size()); ++mask) {
    // A fresh copy each round keeps one combination's flags from leaking into the next.
    consensus::FfgState ffg = *at_c.ffg;
    for (std::size_t j = 0; j < positions.size(); ++j)
      ffg.validators.update(positions[j], [&](V& x) {
        x.flags =
            static_cast<uint8_t>((mask >> j) & 1 ? x.flags | V::ATTESTED_OLDER
                                                 : x.flags & ~(V::ATTESTED_OLDER | V::WAS_JAILED_OLDER));
      });
    auto reward = consensus::validate::reward_at(c, *seed, at_c.minted, voters, votes, 0, ffg, *params_);
    // Combinations without a valid reward are skipped, as is the amount already carried. The set
    // removes duplicates and leaves the result in ascending order.
    if (reward && reward->creates != at_c.carried) mints.insert(reward->creates);
  }
  return Out(std::vector<uint64_t>(mints.begin(), mints.end()));
}

// Measures age from the checkpoint header's time once that header is stored, and from the release
// time until then. Regtest is never outdated.
LightResult<bool> LightSource::checkpoint_outdated(uint64_t now) {
  if (params_->network == consensus::Network::Regtest) return false;
  uint64_t since = kReleaseTime;
  if (const auto& cp = params_->assumed_checkpoint) {
    const auto h = TW_TRY(store_.with_lock([&](HeaderStore& s) { return s.header(cp->hash); }));
    if (h) since = h->time;
  }
  // The first test guards the unsigned subtraction when the clock is behind. An age of exactly
  // 7,776,000 seconds is not yet outdated.
  return now > since && now - since > kOutdatedAfter;
}

// Set by fetch_stake_pages when two addresses lack the state or the set is too big;
// checkpoint_start then returns false at once.
bool LightSource::work_only() const { return work_only_.load(); }

std::string LightSource::last_stake_refusal() {
  // Returns a copy made under the lock, so the caller's text does not change when a later refusal
  // is recorded.
  return last_stake_refusal_.with_lock([](std::string& t) { return t; });
}

}  // namespace tallwick::light
