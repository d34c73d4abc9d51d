// The requests a peer may make of the node (the light-client and relay
// kinds, and the blocks, ids, headers, addresses and transactions a node
// asks for), each answered in order or not at all, charged to the asker's
// serving window.
//
// Thread contract: runs on the asking connection's thread, as the message
// loop does.
#pragma once

#include "components/node/peers/message_loop.h"

namespace tallwick::node {

// A request kind; anything else is dropped.
void serve_request(LoopContext& ctx, const wire::Message& m);

}  // namespace tallwick::node
