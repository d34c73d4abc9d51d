// A node's block tail (kind 16) as the follow step takes it: proven against
// the header it claims to belong to, stored, read back, and the votes it
// carries judged.
#include <optional>

#include "components/consensus/pow/pow.h"
#include "components/consensus/stake/genesis.h"
#include "components/light/source.h"
#include "fuzz/fuzz_support.h"

using namespace tallwick;

namespace {

const consensus::Params& regtest() { return consensus::Params::for_network(consensus::Network::Regtest); }

struct World {
  std::unique_ptr<light::LightSource> source;
  consensus::HeaderWithProof child;
  light::CandidateBranch branch;
};

World& world() {
  static World w = [] {
    World out;
    auto store = light::HeaderStore::open(":memory:", regtest());
    fuzz::check(store.has_value());
    const consensus::Block g = consensus::genesis::genesis_block(regtest());
    out.child.header.version = regtest().format5_height <= 1 ? 5 : 4;
    out.child.header.prev_id = g.id();
    out.child.header.stake_root = g.header.stake_root;
    out.child.header.time = g.header.time + 60;
    out.child.header.bits = regtest().pow_limit_bits[0];
    fuzz::check(consensus::pow::grind_nonce(out.child.header, regtest()).has_value());
    fuzz::check(store->add_headers(std::vector{out.child}, g.header.time + 120).has_value());
    out.source = std::make_unique<light::LightSource>(std::move(*store), std::vector<wire::SocketAddr>{});
    out.branch.ids = {consensus::block::block_id_of_entry(out.child)};
    out.branch.tip = out.branch.ids[0];
    out.branch.tip_height = 1;
    out.branch.fork_height = 0;
    return out;
  }();
  return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = wire::Message::decode_payload(wire::msg::Tail::kKind, ByteView(data, size), light::kOurProtocol);
  if (!m) return 0;
  const auto* t = m->get<wire::msg::Tail>();
  fuzz::check(t != nullptr);
  World& w = world();
  // Judged whether or not it is proven, as a stored tail would be; only a
  // proven one is stored by the client, so both paths are run here.
  const bool proven = t->tail.check(w.child.header, t->votes);
  if (t->votes.size() > light::kMaxTailVotes) return 0;
  const consensus::BlockId id = w.branch.tip;
  auto r = w.source->with_store([&](light::HeaderStore& s) -> light::LightResult<void> {
    TW_TRY(s.put_tail(id, 1, t->votes, t->tail));
    const auto back = TW_TRY(s.tail(id));
    fuzz::check(back && back->votes == t->votes && back->tail == t->tail);
    return s.db().run("DELETE FROM vote_checks", {});
  });
  fuzz::check(r.has_value());
  fuzz::check(w.source->check_votes(w.branch, 0, 1).has_value());
  const auto outcome = w.source->with_store([&](light::HeaderStore& s) { return s.vote_check(id); });
  fuzz::check(outcome.has_value() && outcome->has_value() && **outcome <= 3);
  (void)proven;
  return 0;
}
