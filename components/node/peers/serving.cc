#include "components/node/peers/serving.h"

namespace tallwick::node {

namespace {

// Blocks of the active chain in the order asked, until the window is spent.
void serve_blocks(LoopContext& ctx, const wire::msg::GetData& m) {
  for (const Hash32& id : m.ids) {
    if (ctx.ending) return;
    const ByteWindow w = ctx.allowance->serving();
    if (w.charged >= w.limit && ctx.node.now() - w.start < ByteWindow::kLength) return;
    Node::PeerBlock b = ctx.node.load_block_for_peer(id, *ctx.allowance, ctx.node.now());
    if (b.kind == Node::PeerBlock::Kind::OverBudget) return;
    if (b.kind == Node::PeerBlock::Kind::Found &&
        !ctx.send(wire::Message(wire::msg::Block{std::move(b.block)})))
      return;
  }
}

}  // namespace

void serve_request(LoopContext& ctx, const wire::Message& m) {
  if (const auto* g = m.get<wire::msg::GetData>()) serve_blocks(ctx, *g);
}

}  // namespace tallwick::node
