/*
 * Picks the height a release checkpoint may stand at and gathers the chain's data for it. compute
 * reads the tip, the final height and the period, and hands them to choose, which works on numbers
 * alone. It then looks up the block, stake summary and issued amount for the chosen height, and
 * the first step that fails ends it with an error.
 */
#include "components/node/services/release_checkpoint.h"

#include <fmt/format.h>

#include <algorithm>

#include "components/common/network.h"
#include "components/node/services/tip_summaries.h"
#include "components/node/switch/chain_switch.h"

namespace tallwick::node {

using Kind = ReleaseCheckpointError::Kind;

// The meaning of other depends on the kind: the period for NotPeriodStart, the tip for BeyondTip
// and NoneYet, and the blocks below the tip for TooShallow.
std::string ReleaseCheckpointError::text() const {
  switch (kind) {
    case Kind::NotPeriodStart:
      return fmt::format("height {} isn't at a voter period's start (a multiple of {} above 0)", height,
                         other);
    case Kind::BeyondTip:
      return fmt::format("height {} is beyond the chain tip ({})", height, other);
    case Kind::TooShallow:
      return fmt::format(
          "height {} isn't final and is only {} blocks below the tip; a checkpoint needs finality or at "
          "least {}",
          height, other, release_checkpoint::kMinDepth);
    case Kind::NoneYet:
      return fmt::format("no voter period's start is final or at least {} blocks below the tip ({}) yet",
                         release_checkpoint::kMinDepth, other);
    case Kind::Chain:
      break;
  }
  return chain_text;
}

namespace release_checkpoint {

namespace {

ReleaseCheckpointError error(Kind kind, uint64_t height, uint64_t other) { return {kind, height, other, {}}; }
ReleaseCheckpointError chain_error(std::string text) { return {Kind::Chain, 0, 0, std::move(text)}; }

constexpr const char* kGap = "active chain has a gap";

}  // namespace

Result<Choice, ReleaseCheckpointError> choose(uint64_t tip, uint64_t final, uint64_t period,
                                              std::optional<uint64_t> height) {
  // A period of 0 would divide by zero below.
  period = std::max<uint64_t>(period, 1);
  if (!height) {
    // The highest period start that is both final and on the chain. With period 100, tip 1050 and
    // final 930 it is 900; with final 99 it is 0, which means there is none.
    uint64_t h = std::min(tip, final) / period * period;
    if (h > 0) return Choice{h, true};
    // The comparison comes first because the unsigned subtraction would wrap on a chain shorter
    // than kMinDepth.
    h = tip < kMinDepth ? 0 : (tip - kMinDepth) / period * period;
    if (h > 0) return Choice{h, false};
    return fail(error(Kind::NoneYet, 0, tip));
  }
  const uint64_t h = *height;
  if (h == 0 || h % period != 0) return fail(error(Kind::NotPeriodStart, h, period));
  if (h > tip) return fail(error(Kind::BeyondTip, h, tip));
  const bool is_final = h <= final;
  // Heights above the tip are already turned down, so tip - h can't wrap. A final height needs no
  // depth.
  if (!is_final && tip - h < kMinDepth) return fail(error(Kind::TooShallow, h, tip - h));
  return Choice{h, is_final};
}

Result<ReleaseCheckpoint, ReleaseCheckpointError> compute(chain::Chain& chain,
                                                          std::optional<uint64_t> height) {
  const uint64_t tip = chain.tip_height();
  auto final = chain::final_height(chain);
  if (!final) return fail(chain_error(final.error().text()));
  // Raised to 1 just as in choose, so that h - period below uses the same period.
  const uint64_t period = std::max<uint64_t>(chain.params().stake_period, 1);

  const Choice choice = TW_TRY(choose(tip, *final, period, height));
  const uint64_t h = choice.height;

  // choose checked h against the tip height only; this guards the indexing that follows.
  if (h >= chain.active().size()) return fail(chain_error(kGap));
  const BlockId id = chain.active()[h];
  const chain::IndexEntry* entry = chain.index_entry(id);
  if (!entry) return fail(chain_error(kGap));
  // The summary is taken one period earlier: for height 900 and period 100, at 800. choose lets
  // through only multiples above 0, so h is at least one period and this can't wrap.
  auto summary = chain.stake_summary_at(h - period);
  if (!summary) return fail(chain_error(summary.error().text()));
  // The outer result says whether the lookup worked, the inner one whether there is a summary at
  // that height.
  if (!*summary) return fail(chain_error(kGap));
  auto issued = chain::issued_at(chain, id);
  if (!issued) return fail(chain_error(issued.error().text()));

  ReleaseCheckpoint cp;
  cp.network = std::string(common::network::name(chain.params().network));
  cp.height = h;
  cp.block_id = id;
  cp.final = choice.final;
  cp.tip_height = tip;
  // Capped so that the checkpoint never reports a final height above its own tip.
  cp.final_height = std::min(*final, tip);
  cp.chain_work = entry->chain_work;
  cp.stake_summary = **summary;
  cp.issued_units = *issued;
  return cp;
}

}  // namespace release_checkpoint
}  // namespace tallwick::node
