// A peer's messages through the message dispatcher of a regtest node 20
// blocks behind that peer, on a fresh copy of the node's store for each
// input: raw messages of every kind, and the peer's own headers, proof
// headers and blocks (cut or with one byte changed) answering whatever
// header request is pending, so that the header sync driver, the presync
// and the serving paths are all reached. The connection's sets stay within
// their bounds and the serving window only grows within a minute.
#include <cstddef>
#include <cstdint>

#include "components/node/peers/message_loop.h"
#include "components/node/store/chain_testing.h"
#include "components/node/switch/chain_switch_testing.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/null_socket.h"

using namespace tallwick;
using tallwick::fuzz::check;
using tallwick::fuzz::NullSocket;

namespace {

constexpr uint64_t kOurs = 100;
constexpr uint64_t kTheirs = 120;

struct World {
  std::vector<consensus::Block> blocks;  // the peer's chain above genesis
  std::array<node::chain::KeyValues, node::chain::cf::kCount> ours;
};

World& world() {
  static World* w = [] {
    auto* out = new World;
    node::chain::testing::BranchMaker m;
    m.grow_to(kTheirs);
    check(m.failures().empty());
    out->blocks = m.active_blocks();
    node::chain::Chain c = node::chain::testing::memory_chain(node::chain::testing::regtest_params());
    for (uint64_t h = 1; h <= kOurs; ++h)
      check(node::chain::store_block(c, out->blocks[h - 1], out->blocks[h - 1].header.time).has_value());
    out->ours = node::chain::testing::dump(c.store());
    return out;
  }();
  return *w;
}

node::chain::Chain fresh_chain(const World& w) {
  auto db = std::make_unique<node::chain::testing::MemoryDb>();
  std::vector<node::chain::BatchOp> ops;
  for (uint8_t f = 0; f < node::chain::cf::kCount; ++f)
    for (const auto& [k, v] : w.ours[f]) ops.push_back(node::chain::BatchOp::put(f, k, v));
  check(db->write(std::move(ops)).has_value());
  return node::chain::Chain::load_from_store(std::move(db), node::chain::testing::regtest_params()).value();
}

// Reads the input front to back; zeros past its end.
struct Input {
  const uint8_t* data;
  std::size_t size;
  std::size_t at = 0;
  bool done() const { return at >= size; }
  uint8_t byte() { return at < size ? data[at++] : 0; }
  uint16_t u16() { return static_cast<uint16_t>(byte() | byte() << 8); }
};

// Heights [from, to] of the peer's chain, one byte of one header changed
// when `flip` is non-zero.
std::vector<consensus::HeaderWithProof> entries(const World& w, Input& in) {
  const uint64_t from = 1 + in.byte() % kTheirs;
  const uint64_t to = std::min<uint64_t>(kTheirs, from + in.byte() % 40);
  const uint8_t flip = in.byte();
  std::vector<consensus::HeaderWithProof> out;
  for (uint64_t h = from; h <= to; ++h) out.push_back({w.blocks[h - 1].header, w.blocks[h - 1].proof});
  if (flip && !out.empty()) {
    consensus::BlockHeader& hd = out[flip % out.size()].header;
    hd.time ^= static_cast<uint64_t>(flip) << (flip % 7);
  }
  return out;
}

std::optional<wire::Message> next_message(const World& w, Input& in, const node::SyncState& s) {
  const uint32_t id = s.pending ? s.pending->request_id : in.byte();
  switch (in.byte() % 4) {
    case 0: {
      wire::msg::Headers m{id, {}};
      for (const auto& e : entries(w, in)) m.headers.push_back({e.header, e.proof.hash()});
      return wire::Message(std::move(m));
    }
    case 1:
      return wire::Message(wire::msg::ProvenHeaders{id, entries(w, in)});
    case 2:
      return wire::Message(wire::msg::Block{w.blocks[in.byte() % kTheirs]});
    default: {
      const uint8_t kind = in.byte();
      // The length is read before what is left is counted: both in one
      // expression left their order to the compiler.
      const uint16_t asked = in.u16();
      const std::size_t start = std::min(in.at, in.size);
      const std::size_t len = std::min<std::size_t>(in.size - start, asked);
      in.at = start + len;
      auto m = wire::Message::decode_payload(kind, ByteView(in.data + start, len), wire::PROTOCOL_VERSION);
      if (!m) return std::nullopt;
      return std::move(*m);
    }
  }
}

void drain(node::Peer& p) {
  while (p.queue.queued_bytes() > 0) (void)p.queue.pop();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const World& w = world();
  auto key = transport::StaticKey::generate();
  check(key.has_value());
  auto node = node::Node::create(fresh_chain(w), *key).value();
  auto net = node::Connections::create(node).value();
  node::DispatchServices services;
  const node::Instant frozen = std::chrono::steady_clock::now();
  services.mono_clock = [frozen] { return frozen; };
  node::PeerSettings ps;
  ps.addr = wire::SocketAddr::v4({10, 0, 0, 1}, 4000);
  ps.protocol = wire::PROTOCOL_VERSION;
  ps.inbound = size > 0 && (data[0] & 1);
  auto peer = std::make_shared<node::Peer>(ps, std::make_shared<NullSocket>());
  auto allowance = std::make_shared<node::PeerAllowance>(frozen, node->now());
  node::LoopContext ctx(*net, 1, peer, services, allowance);
  Input in{data, size, 1};
  node::start_header_sync(ctx);
  drain(*peer);
  uint64_t served = 0;
  for (int steps = 0; !in.done() && !ctx.ending && steps < 64; ++steps) {
    auto m = next_message(w, in, ctx.state.sync);
    if (!m) continue;
    node::run_timers(ctx, *m);
    if (!ctx.ending) node::dispatch(ctx, *m);
    drain(*peer);
    const node::SyncState& s = ctx.state.sync;
    check(s.in_flight.size() <= node::SyncState::kMaxInFlight);
    check(s.set_aside.size() <= node::SyncState::kMaxSetAside);
    if (s.presync) check(s.presync->branch.tip_height <= kTheirs + 40);
    const uint64_t charged = allowance->serving().charged;
    check(charged >= served);
    served = charged;
  }
  // Whatever it was sent, the node's tip is a block of the peer's chain.
  node->chain.with_lock([&](const node::chain::Chain& c) {
    check(c.tip_height() >= kOurs && c.tip_height() <= kTheirs &&
          c.tip() == w.blocks[c.tip_height() - 1].id());
  });
  net->shutdown_and_join();
  return 0;
}
