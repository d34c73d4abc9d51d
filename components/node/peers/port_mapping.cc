#include "components/node/peers/port_mapping.h"

namespace tallwick::node {

portmap::Task start_port_mapping(const std::shared_ptr<Connections>& net,
                                 std::shared_ptr<PublicPort> public_port, const portmap::LocalEndpoint& local,
                                 portmap::Hooks hooks) {
  // Weak: the thread must not keep the connection layer alive past its owner.
  std::weak_ptr<Connections> weak = net;
  hooks.stopping = [weak] {
    auto n = weak.lock();
    return !n || n->stopping();
  };
  hooks.set_public_port = [public_port = std::move(public_port)](uint16_t port) { public_port->set(port); };
  if (!hooks.wait) hooks.wait = portmap::stepped_wait(hooks.stopping);
  return portmap::start(std::move(hooks), local);
}

}  // namespace tallwick::node
