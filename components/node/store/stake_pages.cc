/*
 * Cuts a stake snapshot into pages of bounded size and works out which periods' pages the store
 * keeps. build_stake_pages puts the header from chain_state_of on the first page and asks
 * PageFiller for room before adding each item. The kept window and the pruned height both come
 * from kept_pages_depth, so a change to one calculation has to be matched in the other.
 */
#include "components/node/store/stake_pages.h"

#include <functional>

#include "components/consensus/model/tx.h"

namespace tallwick::node::chain {

namespace codec = common::codec;
using codec::CodecResult;
using consensus::StakeEntry;
namespace sr = consensus::stake_root;

namespace {

// Counted for each stake without encoding it. It has to match the size StakeEntry encodes to, or
// pages fill to the wrong length.
constexpr std::size_t kStakeEntryBytes = 360;
template <class T>
std::size_t encoded_size(const T& v) {
  Bytes b;
  v.encode(b);
  return b.size();
}

// Fills pages in item order, opening a new page before an item that would
// take the newest one past the byte budget.
class PageFiller {
 public:
  // The first page is made here, so an empty snapshot still gives one. The header's own bytes are
  // not counted in running_.
  explicit PageFiller(wire::ChainState header) {
    pages_.emplace_back();
    pages_.back().header = std::move(header);
  }
  StakePage& room_for(std::size_t size) {
    // A page may be filled exactly: after 999,963 bytes a 37-byte item still fits, after 999,964
    // it opens a new page. The returned reference holds only until the next call, because adding a
    // page can move the others.
    if (running_ + size >= kStakePageBytes + 1) {
      pages_.emplace_back();
      running_ = size;
    } else {
      running_ += size;
    }
    return pages_.back();
  }
  std::vector<StakePage> finish() && {
    pages_.back().last = true;
    return std::move(pages_);
  }

 private:
  std::vector<StakePage> pages_;
  std::size_t running_ = 0;
};

}  // namespace

void StakePage::encode(Bytes& out) const { codec::write(out, *this); }

Bytes StakePage::encoded() const { return codec::to_bytes(*this); }

CodecResult<StakePage> StakePage::decode(ByteView value) {
  return codec::decode_all(value, codec::read<StakePage>);
}

wire::ChainState chain_state_of(const StakeSnapshot& s) {
  wire::ChainState c;
  c.stake_root = s.summary;
  std::vector<sr::SumItem> items;
  items.reserve(s.voting.size());
  for (const StakeEntry& e : s.voting) items.push_back({sr::stake_leaf(e), e.amount});
  // The amounts fit: the summary over the same list was computed.
  c.stake_chunks = sr::stake_chunks(items).value_or(std::vector<sr::SumItem>{});
  c.rest = sr::rest_list(s.remaining);
  c.registry = consensus::delegation::registry_summary(s.registry);
  c.ffg_checkpoint = s.ffg.checkpoint_state();
  c.ffg_lists = s.ffg.component_roots();
  return c;
}

// Registry keys are added to the count as 33 or 36 bytes beside their encoded values. At 360 bytes
// each, at most 2,777 stakes fit a page, below the 4,629 that decoding accepts.
std::vector<StakePage> build_stake_pages(const StakeSnapshot& s) {
  PageFiller f(chain_state_of(s));
  for (const StakeEntry& e : s.voting) f.room_for(kStakeEntryBytes).voting.push_back(e);
  for (const StakeEntry& e : s.remaining) f.room_for(kStakeEntryBytes).remaining.push_back(e);
  for (const auto& [key, entry] : s.registry.nodes)
    f.room_for(33 + encoded_size(entry)).registry.nodes.push_back({key, entry});
  for (const auto& [stake, pending] : s.registry.pending)
    f.room_for(36 + encoded_size(pending)).registry.pending.push_back({stake, pending});
  for (const auto& [key, sequence] : s.registry.tombstones)
    f.room_for(33 + 4).registry.tombstones.push_back({key, sequence});
  for (const auto& v : s.ffg.validators) f.room_for(encoded_size(v)).ffg.validators.push_back(v);
  for (const auto& [op, stake] : s.ffg.stakes) f.room_for(encoded_size(stake)).ffg.stakes.push_back(stake);
  for (const auto& [op, u] : s.ffg.unbonding) f.room_for(encoded_size(u)).ffg.unbonding.push_back(u);
  for (const auto& [key, count] : s.ffg.proven) {
    const consensus::FfgProven p{key, count};
    f.room_for(encoded_size(p)).ffg.proven.push_back(p);
  }
  for (const auto& key : s.ffg.banned) f.room_for(48).ffg.banned.push_back(key);
  return std::move(f).finish();
}

Bytes stake_page_value(const StakePage& page) { return page.encoded(); }

CodecResult<sr::StakeRoot> decode_stake_summary(ByteView value) {
  return codec::decode_all(value, wire::chain_state::decode_stake_root);
}

uint64_t serve_lag(const consensus::Params& p) {
  return p.network == consensus::Network::Regtest ? 31 : 1'440;
}

uint64_t kept_pages_depth(const consensus::Params& p) {
  const uint64_t n = p.stake_period, l = serve_lag(p);
  // A period of 144 and a lag of 1,440 give 1,440 - 288 - 1 = 1,151. The comparison keeps the
  // unsigned subtraction from wrapping.
  return 2 * n < l ? l - 2 * n - 1 : 0;
}

std::vector<uint64_t> kept_page_heights(uint64_t t, const consensus::Params& p) {
  const uint64_t n = p.stake_period, a = kept_pages_depth(p);
  // The division rounds down to a period start. With t = 25 and both period and depth 10, 15
  // becomes 10 and the result is 10 and 20.
  const uint64_t start = t < a ? 0 : (t - a) / n * n;
  std::vector<uint64_t> out;
  for (uint64_t h = start; h <= t / n * n; h += n) out.push_back(h);
  return out;
}

std::optional<uint64_t> pruned_page_height(uint64_t h, const consensus::Params& p) {
  const uint64_t n = p.stake_period, a = kept_pages_depth(p);
  // c is the oldest start still kept, and the one before it goes. With period and depth 10, height
  // 30 gives c = 20 and prunes 10, while height 29 gives c = 10 and prunes nothing.
  const uint64_t c = (h >= a ? h - a : 0) / n * n;
  if (c < 2 * n) return std::nullopt;
  return c - n;
}

std::vector<uint64_t> checkpoint_page_heights(const consensus::Params& p) {
  if (!p.assumed_checkpoint) return {};
  const uint64_t c = p.assumed_checkpoint->height;
  // A checkpoint less than one period up gets 0 as its second height, since the subtraction would
  // wrap.
  return {c, c < p.stake_period ? 0 : c - p.stake_period};
}

}  // namespace tallwick::node::chain
