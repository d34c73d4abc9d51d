// The encrypted pool link: TLS 1.3 only, the pool trusted only when the
// SHA-256 of the certificate it presents equals the fingerprint held here.
// The link is handed to the pool session as a plain loopback socket; a
// detached bridge thread carries the bytes to and from the TLS session.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <string_view>

#include "base/bytes.h"
#include "base/io.h"
#include "components/miner/relay.h"

namespace tallwick::miner::tls {

// 64 hex digits of either case; white space around and colons anywhere
// between the digits are ignored.
std::optional<Hash32> parse_fingerprint(std::string_view text);

// Errors: "not a host name" (invalid input), "the pool's key isn't the
// expected one" (invalid data: another certificate, or any TLS failure),
// "the handshake took too long" (timed out), or the system's own text.
IoResult<relay::Socket> connect_pinned(const sockaddr* address, socklen_t length, std::string_view host,
                                       const Hash32& fingerprint, std::chrono::milliseconds limit);

// Whether the text is a DNS name or an IP address, as the server name needs.
bool is_host_name(std::string_view host);

}  // namespace tallwick::miner::tls
