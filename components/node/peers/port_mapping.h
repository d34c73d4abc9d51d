// Port mapping for a running node: the thread "portmap" stops with the
// node's stop flag and keeps the node's public port on the gateway's
// external port while a mapping holds (back on the local port after one
// fails).
//
// Thread contract. Called once by the start-up; the owner joins the task
// after the node raised its stop flag, and may call portmap::unmap on its
// status at exit.
#pragma once

#include <memory>

#include "components/node/peers/connections.h"
#include "components/node/peers/node_control.h"
#include "components/node/services/port_map.h"

namespace tallwick::node {

// `hooks` gives the output streams, the SSDP target and the random source;
// its stop flag and public port are the node's, its wait the stepped one
// over that flag unless one is given.
portmap::Task start_port_mapping(const std::shared_ptr<Connections>& net,
                                 std::shared_ptr<PublicPort> public_port, const portmap::LocalEndpoint& local,
                                 portmap::Hooks hooks = {});

}  // namespace tallwick::node
