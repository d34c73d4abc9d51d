// Small socket helpers of the pool client: resolving "host:port", a TCP
// connection within a time limit, socket options.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/io.h"
#include "components/miner/relay.h"

namespace tallwick::miner::net {

struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

// The first address "host:port" resolves to; none when it gives none.
std::optional<Address> resolve(std::string_view address);
// The host part: the text before the last colon, brackets removed.
std::string host_of(std::string_view address);

IoResult<relay::Socket> connect_tcp(const sockaddr* address, socklen_t length,
                                    std::chrono::milliseconds limit);
void set_nodelay(int fd);
void set_timeout(int fd, int option, std::chrono::milliseconds t);

}  // namespace tallwick::miner::net
