#include "components/node/peers/serving.h"

#include "components/node/peers/served_kinds.h"
#include "components/node/services/random_source.h"

namespace tallwick::node {

namespace {

uint64_t random_u64() {
  uint8_t bytes[8]{};
  (void)os_random(bytes);
  uint64_t r = 0;
  for (uint8_t b : bytes) r = r << 8 | b;
  return r;
}

// Blocks are sent as each is loaded, so that a request of 500 large
// blocks holds one of them at a time, not the whole answer.
void serve_blocks(LoopContext& ctx, const serving::Window& w, const wire::msg::GetData& m) {
  serving::RepeatedIds<BlockId> seen;
  for (const BlockId& id : m.ids) {
    if (w.spent()) return;
    if (auto again = seen.repeat(id)) {
      if (*again != 0 && !w.charge_repeat(*again)) return;
      continue;
    }
    auto b = serving::load_block_for_peer(ctx.node, w, id);
    seen.served(id, b ? b->size : 0);
    if (!b) {
      if (w.spent()) return;
      continue;
    }
    if (!ctx.send(wire::Message(wire::msg::Block{b->block}))) return;
    ctx.node.blocks_served.fetch_add(1);
  }
}

// The asker's own window within the node's: a repeat is the asker's cost
// alone, as nothing goes out for it.
serving::Window window_of(LoopContext& ctx) {
  serving::Window own = serving::allowance_window(*ctx.allowance, ctx.node);
  const wire::SocketAddr key = allowance_key(ctx.peer->address(), ctx.peer->inbound);
  Connections& net = ctx.net;
  serving::Window w;
  w.charge = [own, &net, key](uint64_t b) { return own.charge(b) && net.take_upload(key, b); };
  w.spent = [own, &net, key] { return own.spent() || net.upload_spent(key); };
  w.repeat = own.charge;
  return w;
}

}  // namespace

void serve_request(LoopContext& ctx, const wire::Message& m) {
  serving::Asker a;
  a.window = window_of(ctx);
  if (const auto* g = m.get<wire::msg::GetData>()) return serve_blocks(ctx, a.window, *g);
  a.protocol = ctx.peer->protocol;
  a.inbound = ctx.peer->inbound;
  a.addrs_answered = &ctx.state.addrs_answered;
  a.book = ctx.services.address_book.get();
  a.now = ctx.node.now();
  if (m.kind() == wire::msg::GetAddr::kKind) a.random = random_u64();
  for (const wire::Message& answer : serving::answer(ctx.node, a, m))
    if (!ctx.send(answer)) return;
}

}  // namespace tallwick::node
