// A node's stake-diff page (kind 30) taken into a period's derivation: its
// transactions spread over the period's blocks, each block's tail naming
// exactly what they change, derived from the empty state before genesis.
#include <map>
#include <vector>

#include "components/consensus/model/block_body.h"
#include "components/light/derive.h"
#include "components/light/peer.h"
#include "fuzz/fuzz_support.h"

using namespace tallwick;

namespace {

const consensus::Params& regtest() { return consensus::Params::for_network(consensus::Network::Regtest); }

// Every block id and seed the period's own: a fixed byte each.
class PeriodView final : public consensus::FfgChainView {
 public:
  std::optional<consensus::BlockId> ancestor_at(uint64_t height) const override {
    consensus::BlockId id{};
    id[0] = static_cast<uint8_t>(height + 1);
    return id;
  }
  std::optional<Hash32> draw_seed_at(uint64_t height) const override {
    Hash32 s{};
    s[1] = static_cast<uint8_t>(height + 1);
    return s;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = wire::Message::decode_payload(wire::msg::TxPage::kKind, ByteView(data, size), light::kOurProtocol);
  if (!m) return 0;
  const auto* page = m->get<wire::msg::TxPage>();
  fuzz::check(page != nullptr);
  const uint64_t P = regtest().stake_period;
  light::StakeTxs txs;
  for (const auto& e : page->entries) txs[e.height % P].push_back(e.tx);
  const PeriodView view;
  std::vector<light::PeriodTail> tails;
  for (uint64_t h = 0; h < P; ++h) {
    light::PeriodTail t;
    t.height = h;
    t.id = *view.ancestor_at(h);
    t.draw_seed = *view.draw_seed_at(h);
    t.cancelled = (page->page >> h) & 1;
    consensus::Block b;
    if (auto it = txs.find(h); it != txs.end()) b.transactions = it->second;
    t.stake_changes = consensus::StakeChanges::of_block(b);
    tails.push_back(std::move(t));
  }
  const light::PeriodState genesis = light::PeriodState::genesis();
  const light::Derivation d =
      light::derive_period(genesis, tails, txs, consensus::StakeSet{}, P, page->reference, view, regtest());
  if (d.kind == light::Derivation::Kind::Derived) {
    // A state kept is one the store reads back whole.
    Bytes out;
    d.state.encode(out);
    common::codec::Reader r(out);
    auto back = light::PeriodState::decode(r);
    fuzz::check(back.has_value() && r.empty());
  }
  return 0;
}
