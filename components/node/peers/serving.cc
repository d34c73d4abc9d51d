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
  for (const BlockId& id : m.ids) {
    if (w.spent()) return;
    auto b = serving::load_block_for_peer(ctx.node, w, id);
    if (!b) {
      if (w.spent()) return;
      continue;
    }
    if (!ctx.send(wire::Message(wire::msg::Block{b->block}))) return;
    ctx.node.blocks_served.fetch_add(1);
  }
}

}  // namespace

void serve_request(LoopContext& ctx, const wire::Message& m) {
  serving::Asker a;
  a.window = serving::allowance_window(*ctx.allowance, ctx.node);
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
