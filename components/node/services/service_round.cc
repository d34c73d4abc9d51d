#include "components/node/services/service_round.h"

#include <set>
#include <tuple>

#include "components/consensus/stake/vote.h"
#include "components/node/services/node.h"

namespace tallwick::node {

namespace {

using VoteKey = std::pair<consensus::OutPoint, chain::BlockId>;

// The votes of up to kCarriedWalk blocks from the tip back, stopping before
// `last` or at a block that cannot be read.
std::set<VoteKey> carried_since(chain::Chain& c, const std::optional<chain::BlockId>& last) {
  std::set<VoteKey> out;
  chain::BlockId at = c.tip();
  for (std::size_t i = 0; i < kCarriedWalk && (!last || at != *last); ++i) {
    auto b = c.load_block(at);
    if (!b || !*b) break;
    for (const consensus::Vote& v : (**b).votes) out.emplace(v.voter, v.block_id);
    at = (**b).header.prev_id;
  }
  return out;
}

}  // namespace

void ServiceRound::run_round(Node& node, ServiceNode& record) {
  const PeerPresence presence = peers_ ? peers_() : PeerPresence{};
  std::optional<chain::BlockId> last;
  record.update_status([&](ServiceNodeStatus& s) { last = s.last_tip ? s.last_tip : s.start_tip; });

  chain::BlockId tip{};
  std::optional<uint64_t> tip_time;
  std::vector<consensus::OutPoint> due;
  bool fresh = false, may_vote = false;
  {
    Guarded<chain::Chain>::Lock c(node.chain);
    tip = c->tip();
    if (tip != *last) {
      const std::set<VoteKey> seen = carried_since(*c, last);
      // The status lock is taken inside the chain lock, never the other way.
      record.update_status([&](ServiceNodeStatus& s) {
        s.last_tip = tip;
        const std::size_t before = s.recent.size();
        std::erase_if(s.recent, [&](const RecentVote& v) { return seen.contains({v.stake, v.block}); });
        s.carried_votes += before - s.recent.size();
      });
    }
    if (const chain::IndexEntry* e = c->index_entry(tip)) tip_time = e->header.time;
    may_vote = presence.outbound_node || node.params().network == common::Network::Regtest;
    const uint64_t now = node.now();
    // A clock before 1970 reads 0 and counts as fresh.
    fresh = tip_time && (now == 0 || (now > *tip_time ? now - *tip_time : 0) <= kFreshTipSecs);
  }
  // Only the due voters: as many of the drawn as the time since the tip lets
  // vote, less those already pooled or banned.
  if (fresh && may_vote) {
    if (auto status = node.tip_vote_status()) {
      tip = status->tip;
      for (const consensus::StakeEntry& s : status->due)
        if (s.vote_key == key_) due.push_back(s.outpoint);
    }
  }

  // Signing and casting hold no lock of the record or the chain.
  std::vector<RecentVote> kept;
  const uint32_t magic = consensus::vote::magic_u32(node.params());
  for (const consensus::OutPoint& stake : due) {
    consensus::Vote v;
    v.voter = stake;
    v.block_id = tip;
    v.vote = 1;
    v.extra = 0;
    auto sig = sign_(consensus::vote::vote_sighash(magic, v.voter, v.block_id, v.vote, v.extra));
    if (!sig) continue;
    v.signature = *sig;
    auto r = node.cast_vote(v);
    if (r && *r) kept.push_back(RecentVote{stake, tip});
  }

  record.update_status([&](ServiceNodeStatus& s) {
    ++s.rounds;
    if (presence.any) ++s.connected_rounds;
    s.signed_votes += kept.size();
    s.recent.insert(s.recent.end(), kept.begin(), kept.end());
    while (s.recent.size() > kRecentVotes) s.recent.pop_front();
  });
}

}  // namespace tallwick::node
