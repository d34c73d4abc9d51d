// A node's chain state (kind 43) and stake pages (kind 32) taken by the
// stake-set check, asked by the root the chain state's own summary hashes
// to so that every later check is reached. Input: a u16 length and the
// chain state's payload, then pages, each a u16 length and its payload.
#include <optional>

#include "components/consensus/stake/stake_root.h"
#include "components/light/peer.h"
#include "components/light/stakes.h"
#include "fuzz/fuzz_support.h"

using namespace tallwick;

namespace {

const consensus::Params& regtest() { return consensus::Params::for_network(consensus::Network::Regtest); }

std::optional<ByteView> next(ByteView& in) {
  if (in.size() < 2) return std::nullopt;
  const std::size_t n = in[0] | (std::size_t{in[1]} << 8);
  in = in.subspan(2);
  if (n > in.size()) return std::nullopt;
  const ByteView out = in.first(n);
  in = in.subspan(n);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteView in(data, size);
  const auto head = next(in);
  if (!head) return 0;
  auto m = wire::Message::decode_payload(wire::msg::ChainState::kKind, *head, light::kOurProtocol);
  if (!m) return 0;
  const auto* answer = m->get<wire::msg::ChainState>();
  fuzz::check(answer != nullptr);
  if (!answer->state) return 0;
  const Hash32 root = consensus::stake_root::stake_root(answer->state->stake_root);
  auto builder = light::StakeSetBuilder::start(*answer->state, root, light::kMaxStakes);
  if (!builder) return 0;
  for (uint32_t k = 0; k < light::kStakePageLimit; ++k) {
    const auto bytes = next(in);
    if (!bytes) return 0;
    auto p = wire::Message::decode_payload(wire::msg::StakePage::kKind, *bytes, light::kOurProtocol);
    if (!p) return 0;
    const auto* page = p->get<wire::msg::StakePage>();
    fuzz::check(page != nullptr);
    if (!builder->add_page(*page)) return 0;
    if (!page->flag) continue;
    auto done = std::move(*builder).finish();
    if (!done) return 0;
    // What passed hashes to the root it was asked by, and its period state
    // is one the store reads back whole.
    fuzz::check(consensus::stake_root::stake_root(done->header.stake_root) == root);
    const light::PeriodState s = light::derive_from_pages(*done, 20, 0, regtest());
    fuzz::check(consensus::stake_root::stake_root(s.summary) == root);
    Bytes enc;
    s.encode(enc);
    common::codec::Reader r(enc);
    fuzz::check(light::PeriodState::decode(r).has_value() && r.remaining() == 0);
    return 0;
  }
  return 0;
}
