/*
 * Rebuilds a period's stake state from pages sent by a node and checks it against a known root.
 * StakeSetBuilder::start ties the announced chain state to the root, add_page checks items as they
 * come in, and finish rebuilds the whole summary before giving out a CheckedStakeSet. The ten
 * lists come in a fixed order and may run over page borders, so the builder keeps its place in
 * each between calls. derive_from_pages then turns the checked set into a PeriodState.
 */
#include "components/light/stakes.h"

#include <algorithm>
#include <set>

#include "components/common/codec.h"
#include "components/common/tags.h"
#include "components/consensus/stake/ffg_records.h"
#include "components/consensus/stake/stake_root.h"

namespace tallwick::light {

namespace {

namespace sr = consensus::stake_root;
namespace tags = common::tags;
using consensus::ChunkedList;
using consensus::ChunkSummary;
using consensus::StakeEntry;

// Ceilings on the totals a chain state may announce, checked in start before any item is taken.
constexpr uint64_t kMaxValidators = 1'000'000;
constexpr uint64_t kMaxFfgStakes = 2'200'000;
constexpr uint64_t kMaxUnbonding = 1'000'000;
constexpr uint64_t kMaxProven = 1'000'000;
constexpr uint64_t kMaxBanned = 1'000'000;

// The bytes of an item's own encoding, which is what push feeds to the list hash.
template <class T>
Bytes encoded(const T& v) {
  Bytes b;
  v.encode(b);
  return b;
}

}  // namespace

// Phrases that end a sentence about what a node sent, so they have no subject of their own.
std::string_view stake_set_error_text(StakeSetError e) {
  switch (e) {
    case StakeSetError::OutOfOrder:
      return "out of order";
    case StakeSetError::TooManyStakes:
      return "with more stakes than can exist";
    case StakeSetError::RootMismatch:
      return "that doesn't rebuild its root";
    case StakeSetError::TooBig:
      return "too big";
  }
  // Reached only by a value outside the enum.
  return "that doesn't rebuild its root";
}

// Expects a header that start has already checked. The lists must be added in the order of the
// list constants after kVoters, because push and received find them at lists_[list - 1]; voters
// have no entry here and are checked by chunk_ instead.
StakeSetBuilder::StakeSetBuilder(const wire::ChainState& header) : header_(header) {
  const auto& h = header_;
  lists_.push_back(ChunkedList::expecting(tags::kStakeRestV2, tags::kStakeRestChunkV1, h.rest));
  lists_.push_back(ChunkedList::expecting(tags::kSnNodesV1, tags::kSnNodesChunkV1, h.registry.nodes));
  lists_.push_back(ChunkedList::expecting(tags::kSnPendingV2, tags::kSnPendingChunkV1, h.registry.pending));
  lists_.push_back(ChunkedList::expecting(tags::kSnTombsV2, tags::kSnTombsChunkV1, h.registry.tombstones));
  lists_.push_back(
      ChunkedList::expecting(tags::kFfgValidatorsV2, tags::kFfgValidatorsChunkV1, h.ffg_lists.validators));
  lists_.push_back(ChunkedList::expecting(tags::kFfgStakesV2, tags::kFfgStakesChunkV1, h.ffg_lists.stakes));
  lists_.push_back(
      ChunkedList::expecting(tags::kFfgUnbondingV2, tags::kFfgUnbondingChunkV1, h.ffg_lists.unbonding));
  lists_.push_back(ChunkedList::expecting(tags::kFfgProvenV2, tags::kFfgProvenChunkV1, h.ffg_lists.proven));
  lists_.push_back(ChunkedList::expecting(tags::kFfgBannedV2, tags::kFfgBannedChunkV1, h.ffg_lists.banned));
  // These two values come with the header and not with any page, yet finish needs them to rebuild
  // the registry root.
  out_.registry.min_self_stake = h.registry.min_self_stake;
  out_.registry.node_count = h.registry.node_count;
}

uint64_t StakeSetBuilder::expected(std::size_t list) const {
  const auto& h = header_;
  switch (list) {
    case kVoters:
      return h.stake_root.count;
    case kRest:
      return h.rest.total;
    case kNodes:
      return h.registry.nodes.total;
    case kPending:
      return h.registry.pending.total;
    case kTombs:
      return h.registry.tombstones.total;
    case kValidators:
      return h.ffg_lists.validators.total;
    case kFfgStakes:
      return h.ffg_lists.stakes.total;
    case kUnbonding:
      return h.ffg_lists.unbonding.total;
    case kProven:
      return h.ffg_lists.proven.total;
    // Covers kBanned, the last list.
    default:
      return h.ffg_lists.banned.total;
  }
}

uint64_t StakeSetBuilder::received(std::size_t list) const {
  return list == kVoters ? out_.voters.size() : lists_[list - 1].total();
}

// Checks everything that can be checked without a page. Once the summary hashes to the root, its
// counts and hashes can be relied on, and each announced part is then compared with them.
Result<StakeSetBuilder, StakeSetError> StakeSetBuilder::start(const wire::ChainState& header,
                                                              const Hash32& root, std::size_t max_stakes) {
  const sr::StakeRoot& s = header.stake_root;
  if (sr::stake_root(s) != root) return fail(StakeSetError::RootMismatch);
  // Widened to 64 bits so that the sum of the two counts can't wrap round and slip under the
  // limit.
  if (uint64_t{s.count} + s.rest_count > max_stakes) return fail(StakeSetError::TooManyStakes);
  const uint64_t registry_items = uint64_t{header.registry.nodes.total} + header.registry.pending.total +
                                  header.registry.tombstones.total;
  const auto& f = header.ffg_lists;
  // The three registry lists share one limit: with max_stakes at 1,000 they may hold 3,000 items
  // together.
  if (registry_items > 3 * uint64_t{max_stakes} || f.validators.total > kMaxValidators ||
      f.stakes.total > kMaxFfgStakes || f.unbonding.total > kMaxUnbonding || f.proven.total > kMaxProven ||
      f.banned.total > kMaxBanned)
    return fail(StakeSetError::TooBig);
  // Each announced part must hash into the summary before a page is asked for.
  if (header.stake_chunks.size() != (uint64_t{s.count} + consensus::kChunkItems - 1) / consensus::kChunkItems)
    return fail(StakeSetError::RootMismatch);
  const auto top = sr::stake_chunk_root(header.stake_chunks);
  // The chunks must give both the hash and the total amount of the summary, since each chunk entry
  // carries a sum beside its hash.
  if (!top || top->hash != s.top || top->amount != s.total) return fail(StakeSetError::RootMismatch);
  if (header.rest.total != s.rest_count || sr::rest_root(header.rest) != s.rest)
    return fail(StakeSetError::RootMismatch);
  const auto [registry_root, node_count] = consensus::delegation::registry_root(header.registry);
  if (registry_root != s.registry || node_count != s.registry_count) return fail(StakeSetError::RootMismatch);
  if (consensus::ffg_state::state_root(header.ffg_checkpoint, header.ffg_lists) != s.ffg)
    return fail(StakeSetError::RootMismatch);
  return StakeSetBuilder(header);
}

// Takes one voter, in strictly rising outpoint order, which also rules out duplicates. Voters are
// checked a chunk at a time, so a wrong one may be noticed only when its chunk closes.
Result<void, StakeSetError> StakeSetBuilder::voter(const StakeEntry& e) {
  if (out_.voters.size() >= header_.stake_root.count) return fail(StakeSetError::TooManyStakes);
  if (!out_.voters.empty() && !(out_.voters.back().outpoint < e.outpoint))
    return fail(StakeSetError::OutOfOrder);
  chunk_.push_back({sr::stake_leaf(e), e.amount});
  out_.voters.push_back(e);
  // A chunk closes when it is full or when the last voter has come, as the last chunk may be
  // short.
  if (chunk_.size() == consensus::kChunkItems || out_.voters.size() == header_.stake_root.count) {
    const auto entry = sr::sum_root(chunk_);
    // The voter was already added, hence the minus 1: if a chunk held 4 items, the 8th voter would
    // close chunk (8 - 1) / 4 = 1.
    const std::size_t index = (out_.voters.size() - 1) / consensus::kChunkItems;
    if (!entry || index >= header_.stake_chunks.size() || *entry != header_.stake_chunks[index])
      return fail(StakeSetError::RootMismatch);
    chunk_.clear();
  }
  return {};
}

// Must not be called for kVoters, whose index 0 would reach before the start of lists_. A refused
// item counts as one too many, a mismatch as a wrong root.
Result<void, StakeSetError> StakeSetBuilder::push(std::size_t list, ByteView item) {
  switch (lists_[list - 1].verify_push(item)) {
    case consensus::VerifyOutcome::Accepted:
      return {};
    case consensus::VerifyOutcome::Refused:
      return fail(StakeSetError::TooManyStakes);
    case consensus::VerifyOutcome::Mismatch:
      break;
  }
  return fail(StakeSetError::RootMismatch);
}

// Takes the lists of a page in their fixed order and stops at the first failure. Items added
// before the failure stay in the builder, so the same page can't simply be added again.
Result<void, StakeSetError> StakeSetBuilder::add_page(const wire::msg::StakePage& page) {
  // Must follow the order of the list constants, which are used as indexes into it.
  const std::size_t sizes[kLists] = {page.first.size(),
                                     page.second.size(),
                                     page.delegation.nodes.size(),
                                     page.delegation.pending.size(),
                                     page.delegation.tombstones.size(),
                                     page.ffg.validators.size(),
                                     page.ffg.stakes.size(),
                                     page.ffg.unbonding.size(),
                                     page.ffg.proven.size(),
                                     page.ffg.banned.size()};
  // A list's items come only after every earlier list is whole.
  auto in_turn = [&](std::size_t list) -> Result<void, StakeSetError> {
    // A page without items of this list has nothing to be out of turn, so earlier lists may still
    // be open.
    if (sizes[list] == 0) return {};
    for (std::size_t j = 0; j < list; ++j)
      if (!complete(j)) return fail(StakeSetError::OutOfOrder);
    return {};
  };
  TW_TRY(in_turn(kVoters));
  for (const StakeEntry& e : page.first) TW_TRY(voter(e));
  TW_TRY(in_turn(kRest));
  for (const StakeEntry& e : page.second) {
    // Compared with the last item kept, which may have come with an earlier page. Equal outpoints
    // fail too.
    if (!out_.rest.empty() && !(out_.rest.back().outpoint < e.outpoint))
      return fail(StakeSetError::OutOfOrder);
    const Hash32 leaf = sr::stake_leaf(e);
    TW_TRY(push(kRest, leaf));
    out_.rest.push_back(e);
  }
  TW_TRY(in_turn(kNodes));
  for (const auto& n : page.delegation.nodes) {
    // The last key is kept in the builder, so the order also holds from one page to the next.
    if (last_node_ && !(*last_node_ < n.key)) return fail(StakeSetError::OutOfOrder);
    const Hash32 leaf = consensus::delegation::node_leaf_hash(n.key, n.entry);
    TW_TRY(push(kNodes, leaf));
    out_.registry.set_entry(n.key, n.entry);
    last_node_ = n.key;
  }
  TW_TRY(in_turn(kPending));
  for (const auto& p : page.delegation.pending) {
    if (last_pending_ && !(*last_pending_ < p.stake)) return fail(StakeSetError::OutOfOrder);
    const auto leaf = consensus::delegation::pending_leaf(p.stake, p.delegation);
    TW_TRY(push(kPending, leaf));
    out_.registry.set_pending(p.stake, p.delegation);
    last_pending_ = p.stake;
  }
  TW_TRY(in_turn(kTombs));
  for (const auto& t : page.delegation.tombstones) {
    if (last_tomb_ && !(*last_tomb_ < t.key)) return fail(StakeSetError::OutOfOrder);
    // The leaf of a tombstone is its key followed by its sequence as 32 bits; another order would
    // change the hash.
    Bytes item;
    common::codec::write_array(item, t.key);
    common::codec::write_u32(item, t.sequence);
    TW_TRY(push(kTombs, item));
    out_.registry.set_tombstone(t.key, t.sequence);
    last_tomb_ = t.key;
  }
  TW_TRY(in_turn(kValidators));
  // From here on the order of items isn't checked as they come in; check_snapshot judges these
  // lists as a whole in finish.
  for (const auto& v : page.ffg.validators) {
    TW_TRY(push(kValidators, encoded(v)));
    validators_.push_back(v);
  }
  TW_TRY(in_turn(kFfgStakes));
  for (const auto& s : page.ffg.stakes) {
    TW_TRY(push(kFfgStakes, encoded(s)));
    ffg_stakes_.push_back(s);
  }
  TW_TRY(in_turn(kUnbonding));
  for (const auto& u : page.ffg.unbonding) {
    TW_TRY(push(kUnbonding, encoded(u)));
    unbonding_.push_back(u);
  }
  TW_TRY(in_turn(kProven));
  for (const auto& p : page.ffg.proven) {
    TW_TRY(push(kProven, encoded(p)));
    proven_.push_back(p);
  }
  TW_TRY(in_turn(kBanned));
  for (const auto& k : page.ffg.banned) {
    TW_TRY(push(kBanned, ByteView(k.data(), k.size())));
    banned_.push_back(k);
  }
  return {};
}

// Uses up the builder, as its parts are moved into the result. Each list must be whole first,
// since a list cut short between chunks would show no mismatch until then.
Result<CheckedStakeSet, StakeSetError> StakeSetBuilder::finish() && {
  for (std::size_t list = 0; list < kLists; ++list)
    if (!complete(list)) return fail(StakeSetError::RootMismatch);
  auto ffg = consensus::ffg_state::check_snapshot(header_.ffg_checkpoint, validators_, ffg_stakes_,
                                                  unbonding_, proven_, banned_, header_.ffg_lists);
  if (!ffg) return fail(StakeSetError::OutOfOrder);
  const sr::StakeRoot& want = header_.stake_root;
  // Worked out from the registry that was filled in, not from the announced summary, so it also
  // proves that the entries were stored as they were hashed.
  const auto [registry_root, node_count] =
      consensus::delegation::registry_root(consensus::delegation::registry_summary(out_.registry));
  const consensus::RegistryPart part{registry_root, ffg->root(), want.minted, node_count};
  // `active` and `minted` can't be had from the lists and are taken from the summary, which start
  // tied to the root. All else is computed again, and the result must equal the summary in full.
  const auto rebuilt = sr::summary_after_block(out_.voters, out_.rest, want.active, part);
  if (!rebuilt || *rebuilt != want) return fail(StakeSetError::RootMismatch);
  out_.ffg = std::move(*ffg);
  // Moved last, because `want` refers into header_.
  out_.header = std::move(header_);
  return std::move(out_);
}

// Expects a set that came out of finish, as nothing is checked again here.
PeriodState derive_from_pages(const CheckedStakeSet& set, uint64_t h, uint64_t carried,
                              const consensus::Params& params) {
  PeriodState s;
  s.summary = set.header.stake_root;
  s.stakes = set.voters;
  s.stakes.insert(s.stakes.end(), set.rest.begin(), set.rest.end());
  // Voters and rest are each in order, but not once joined: outpoints 2, 5 and 1, 3 must become 1,
  // 2, 3, 5.
  std::sort(s.stakes.begin(), s.stakes.end(),
            [](const StakeEntry& a, const StakeEntry& b) { return a.outpoint < b.outpoint; });
  // Kept as their outputs made them: the delegation is worked out again at
  // each period start.
  for (StakeEntry& e : s.stakes) {
    e.vote_key = e.voting_key;
    e.commission = 0;
    e.node_reward_lock = Hash32{};
  }
  // Copied from the set, not picked from s.stakes, so the voters keep the delegation fields that
  // were just reset there.
  s.voters = set.voters;
  // The stakes the next period could draw that the summary's voter set
  // leaves out sat that period out.
  const consensus::StakeSet voting =
      consensus::stake::build_voting_set(s.stakes, h + params.stake_period, params);
  std::set<consensus::OutPoint> kept;
  for (const StakeEntry& e : set.voters) kept.insert(e.outpoint);
  // If the draw gives stakes A, B and C and the set's voters are A and C, only B is put in
  // sit_out.
  for (const StakeEntry& e : voting.entries)
    if (!kept.contains(e.outpoint)) s.sit_out.push_back(e.outpoint);
  s.delegation = set.registry;
  s.minted = set.header.stake_root.minted;
  s.carried = carried;
  s.ffg = set.ffg;
  return s;
}

}  // namespace tallwick::light
