// Decoded peer messages of every kind into the message dispatcher of an
// in-memory regtest node, from a peer whose frames go nowhere: the pools
// and the connection's sets stay within their bounds, and every transaction
// that reaches the checks is charged its size to the peer's window.
#include <cstddef>
#include <cstdint>

#include "components/node/peers/message_loop.h"
#include "components/node/store/chain_testing.h"
#include "components/node/templates/template_testing.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/null_socket.h"

using namespace tallwick;
using tallwick::fuzz::NullSocket;

namespace {

// One node serves all inputs of the process, so what its pools accept can carry over from one
// input to the next.
struct World {
  std::shared_ptr<node::Node> node;
  std::shared_ptr<node::Connections> net;
  node::DispatchServices services;
};

// Built on the first call and never freed. Blocks are mined on the miner's own chain, then stored
// one by one in a second chain, which must be complete before it is moved into the node.
World& world() {
  static World* w = [] {
    auto* out = new World;
    node::chain::testing::TemplateMiner m;
    if (!m.mine(105)) std::abort();
    node::chain::Chain c = node::chain::testing::memory_chain(node::chain::testing::regtest_params());
    for (uint64_t h = 1; h < m.chain().active().size(); ++h) {
      auto b = m.chain().load_block(m.chain().active()[h]);
      // A failed load and a block that is absent are separate outcomes, and both are ruled out
      // before the block is dereferenced.
      if (!b || !*b || !node::chain::store_block(c, **b, (*b)->header.time)) std::abort();
    }
    auto key = transport::StaticKey::generate();
    if (!key) std::abort();
    out->node = node::Node::create(std::move(c), *key).value();
    out->net = node::Connections::create(out->node).value();
    const node::Instant frozen = std::chrono::steady_clock::now();
    // This clock always returns the same instant, so time measured by it does not advance between
    // messages or inputs.
    out->services.mono_clock = [frozen] { return frozen; };
    return out;
  }();
  return *w;
}

// Empties the peer's outgoing queue; without it, replies would pile up over the messages of one
// input.
void drain(node::Peer& p) {
  while (p.queue.queued_bytes() > 0) (void)p.queue.pop();
}

}  // namespace

// The first byte sets the last part of the peer's address and the low bit of the second its
// direction; frames follow. Peer, allowance and context are new for each input, unlike the node.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  World& w = world();
  node::PeerSettings ps;
  ps.addr = wire::SocketAddr::v4({10, 0, 0, data && size ? data[0] : uint8_t{1}}, 4000);
  ps.protocol = wire::PROTOCOL_VERSION;
  ps.inbound = size > 1 && (data[1] & 1);
  auto peer = std::make_shared<node::Peer>(ps, std::make_shared<NullSocket>());
  auto allowance = std::make_shared<node::PeerAllowance>(w.services.mono_clock(), w.node->now());
  node::LoopContext ctx(*w.net, 1, peer, w.services, allowance);
  std::size_t at = std::min<std::size_t>(size, 2);
  uint64_t tx_bytes = 0;
  while (at + 3 <= size && !ctx.ending) {
    const uint8_t kind = data[at];
    // A frame is a kind byte, a length with its low byte first, and the payload: length bytes 5
    // and 1 ask for 5 + 256 = 261 bytes, cut to what the input still holds.
    const std::size_t len =
        std::min<std::size_t>(size - at - 3, data[at + 1] | std::size_t{data[at + 2]} << 8);
    at += 3;
    auto m = wire::Message::decode_payload(kind, ByteView(data + at, len), wire::PROTOCOL_VERSION);
    // Moving on before the decode result is tested lets a refused payload be skipped and the next
    // frame read from its proper place.
    at += len;
    if (!m) continue;
    // Taken before the timers and the dispatch, so the difference below covers this message alone.
    const uint64_t charged_before = allowance->transactions().charged;
    node::run_timers(ctx, *m);
    if (!ctx.ending) node::dispatch(ctx, *m);
    drain(*peer);
    if (const auto* t = m->get<wire::msg::Tx>()) {
      // The subtraction is unsigned: a charge that shrank would wrap to a huge number and fail the
      // check too.
      const uint64_t grew = allowance->transactions().charged - charged_before;
      // Either the rejected memory dropped it first, or its size was charged.
      fuzz::check(grew == 0 || grew == consensus::tx::encoded_size(t->tx));
      tx_bytes += grew;
    }
    fuzz::check(ctx.state.sync.in_flight.size() <= node::SyncState::kMaxInFlight);
    fuzz::check(ctx.state.sync.set_aside.size() <= node::SyncState::kMaxSetAside);
    fuzz::check(ctx.state.sync.wanted.size() <= node::WantedBlocks::kCapacity);
  }
  // Only Tx messages add to tx_bytes, so a charge made to this window by a message of another kind
  // shows up here.
  fuzz::check(allowance->transactions().charged == tx_bytes);
  // The pools belong to the shared node, so these bounds are tested against what all inputs so far
  // have left in them.
  w.node->mempool.with_lock([](const node::Mempool& p) { fuzz::check(p.bytes() <= p.max_bytes()); });
  w.node->attestation_pool.with_lock(
      [](const node::AttestationPool& p) { fuzz::check(p.total() <= node::AttestationPool::kMaxVotes); });
  w.node->vote_pool.with_lock([](const node::Node::VotePool& p) { fuzz::check(p.size() <= 25); });
  return 0;
}
