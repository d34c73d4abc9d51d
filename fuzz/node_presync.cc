// Header answers and proof-header answers from a peer against a presync
// session over a regtest store. A refused answer changes nothing but what
// the rules say may stay: the first pass keeps the headers before the bad
// one, the second keeps its branch and its lists.
#include <memory>

#include "components/node/store/chain_testing.h"
#include "components/node/switch/chain_switch.h"
#include "components/node/switch/chain_switch_testing.h"
#include "components/node/sync/presync.h"
#include "components/wire/message.h"
#include "fuzz/fuzz_support.h"

using namespace tallwick;
using namespace tallwick::node;
using tallwick::fuzz::check;

namespace {

// The store holds heights 1 to 20 of one branch that runs to 40, so heights 21 to 40 are what a
// peer can still offer it.
constexpr uint64_t kOurs = 20;
constexpr uint64_t kTheirs = 40;
constexpr uint64_t kNow = 4'000'000'000;

// Holds the chain as the session sees it and the whole branch beside it; the block at height h is
// blocks[h - 1].
struct World {
  chain::Chain chain = chain::testing::memory_chain(chain::testing::regtest_params());
  std::vector<consensus::Block> blocks;
};

World& world() {
  // Built on the first call and kept for the life of the process, so later inputs reuse the same
  // chain instead of growing the branch again.
  static World* w = [] {
    chain::testing::BranchMaker m;
    m.grow_to(kTheirs);
    check(m.failures().empty());
    auto* out = new World;
    out->blocks = m.active_blocks();
    // Stores parents before children and stops at kOurs; blocks[20] to blocks[39] stay out of the
    // chain.
    for (uint64_t h = 1; h <= kOurs; ++h) {
      const auto& b = out->blocks[h - 1];
      check(chain::store_block(out->chain, b, b.header.time).has_value());
    }
    return out;
  }();
  return *w;
}

std::vector<BlockId> ids_of(const std::vector<consensus::HeaderWithProof>& v) {
  std::vector<BlockId> out;
  for (const auto& e : v) out.push_back(consensus::block::block_id_of_entry(e));
  return out;
}

// The session forks wherever the first header's prev_id points, so an input whose parent gives no
// session ends here without a check.
void first_pass(World& w, const wire::msg::Headers& h) {
  if (h.headers.empty()) return;
  auto s = presync::start(w.chain, h.headers[0].header.prev_id, {}, kNow);
  if (!s) return;
  std::vector<BlockId> ids;
  // These answers carry a proof hash rather than a proof, so each id is worked out from the header
  // and the hash the peer claims.
  for (const auto& e : h.headers) ids.push_back(consensus::block::block_id_with_proof_hash(e.header, e.hash));
  presync::prepare_answer(*s, w.chain, ids);
  auto r = presync::follow_headers(*s, h.headers, false, w.chain.params(), kNow);
  // The result of follow_headers is not looked at, because these bounds must hold either way: with
  // a fork at 20 and three headers, the tip may reach 23 at most.
  check(s->branch.tip_height - s->fork_height <= h.headers.size());
  check(s->recorded.size() <= s->limits.max_recorded_ids);
  (void)r;
  check(s->branch.count == s->recorded.size());
}

// Takes a session through a good first pass over heights 21 to 40, so that the input's bytes meet
// it already waiting for proofs.
void second_pass(World& w, const wire::msg::ProvenHeaders& p) {
  std::vector<consensus::HeaderWithProof> theirs;
  for (uint64_t h = kOurs + 1; h <= kTheirs; ++h)
    theirs.push_back({w.blocks[h - 1].header, w.blocks[h - 1].proof});
  // The first header's parent is block 20, which the store holds, so a session must start.
  auto s = presync::start(w.chain, theirs[0].header.prev_id, {}, kNow);
  check(s.has_value());
  std::vector<consensus::HeaderWithHash> hashed;
  for (const auto& e : theirs) hashed.push_back({e.header, e.proof.hash()});
  presync::prepare_answer(*s, w.chain, ids_of(theirs));
  check(presync::follow_headers(*s, hashed, false, w.chain.params(), kNow).has_value());
  const auto plan = chain::plan_sync_from_peer(*s, w.chain);
  check(std::holds_alternative<chain::plan::GetProofHeaders>(plan));
  // Copied after planning and before the peer's answer is handled, as the state a refusal must
  // leave in place.
  const chain::ProofPhase before = *s->proof;
  presync::prepare_answer(*s, w.chain, ids_of(p.headers));
  auto r = presync::handle_headers(*s, p.headers, w.chain.pow_engines(), w.chain.spare_pow_engines(),
                                   w.chain.params(), kNow);
  if (!r) {
    check(s->proof->branch == before.branch);
    check(s->proof->confirmed == before.confirmed);
    check(s->proof->pending == before.pending);
  } else {
    // Whatever was confirmed is the branch the first pass saw.
    const auto want = ids_of(theirs);
    // Entry i of the confirmed list must be the block at height 21 + i.
    for (std::size_t i = 0; i < s->proof->confirmed.size(); ++i) check(s->proof->confirmed[i] == want[i]);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  World& w = world();
  const ByteView payload(data + 1, size - 1);
  // An odd first byte picks proof headers and an even one plain headers; a payload that does not
  // decode is dropped.
  if (data[0] & 1) {
    auto m = wire::Message::decode_payload(wire::msg::ProvenHeaders::kKind, payload, 31);
    if (m) second_pass(w, *m->get<wire::msg::ProvenHeaders>());
  } else {
    auto m = wire::Message::decode_payload(wire::msg::Headers::kKind, payload, 31);
    if (m) first_pass(w, *m->get<wire::msg::Headers>());
  }
  return 0;
}
