/*
 * Opens the encrypted link to a pool and hands it back as a plain local socket. connect_pinned
 * checks the host name, connects over TCP, then runs the handshake without blocking under a
 * deadline, during which pinned_check compares the certificate with the expected fingerprint.
 * Afterwards the socket blocks again, and a detached thread runs the relay between the TLS session
 * and one end of a local socket pair; the caller gets the other end. parse_fingerprint turns a
 * written fingerprint into the form compared here.
 */
#include "components/miner/tls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <thread>

#include "components/miner/net.h"

namespace tallwick::miner::tls {

namespace {

using Clock_ = std::chrono::steady_clock;

IoError key_refused() {
  return IoError::of(IoError::Kind::InvalidData, "the pool's key isn't the expected one");
}

// Reports the oldest queued error and drops the rest, so that they can't colour a later call. An
// empty queue, or a code without a text, gives the general message.
IoError library_error() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  const char* reason = code ? ERR_reason_error_string(code) : nullptr;
  return IoError::of(IoError::Kind::Other, reason ? reason : "TLS library failure");
}

bool is_ip(std::string_view host) {
  // inet_pton needs a terminated string, which a string_view doesn't promise.
  const std::string h(host);
  in6_addr a6;
  in_addr a4;
  return ::inet_pton(AF_INET, h.c_str(), &a4) == 1 || ::inet_pton(AF_INET6, h.c_str(), &a6) == 1;
}

// The certificate check that stands in for the authorities: the leaf's DER
// bytes hashed and compared in constant time. Nothing else of the chain,
// the name or the dates is looked at.
int pinned_check(X509_STORE_CTX* ctx, void* arg) {
  const auto* fingerprint = static_cast<const Hash32*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(ctx);
  if (!leaf) return 0;
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_X509 allocates the buffer itself, so it has to be released with
  // OPENSSL_free once hashed.
  const int len = i2d_X509(leaf, &der);
  if (len <= 0) return 0;
  Hash32 digest{};
  SHA256(der, static_cast<std::size_t>(len), digest.data());
  OPENSSL_free(der);
  const bool same = CRYPTO_memcmp(digest.data(), fingerprint->data(), digest.size()) == 0;
  if (!same) X509_STORE_CTX_set_error(ctx, X509_V_ERR_CERT_REJECTED);
  return same ? 1 : 0;
}

struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};

void set_blocking(int fd, bool blocking) {
  const int flags = ::fcntl(fd, F_GETFL, 0);
  ::fcntl(fd, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK);
}

}  // namespace

std::optional<Hash32> parse_fingerprint(std::string_view text) {
  const auto ws = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!text.empty() && ws(text.front())) text.remove_prefix(1);
  while (!text.empty() && ws(text.back())) text.remove_suffix(1);
  // Fingerprints are often written as pairs with colons: 32 pairs and 31 colons make 95
  // characters, which shrink to 64 digits here.
  std::string digits;
  for (char c : text)
    if (c != ':') digits += c;
  const auto bytes = hex::decode(digits);
  // The size check also guards the copy below, which would overrun the 32-byte result if given
  // more.
  if (!bytes || bytes->size() != 32) return std::nullopt;
  Hash32 out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

bool is_host_name(std::string_view host) {
  if (is_ip(host)) return true;
  if (host.empty() || host.size() > 253) return false;
  // One closing dot is allowed, as in a fully written DNS name. A lone "." becomes empty and is
  // then refused for its empty label.
  if (host.back() == '.') host.remove_suffix(1);
  std::size_t start = 0;
  // Running while start equals the size catches an empty last label: "a.." is cut to "a.", and the
  // second round finds nothing after the dot.
  while (start <= host.size()) {
    std::size_t dot = host.find('.', start);
    if (dot == std::string_view::npos) dot = host.size();
    const std::string_view label = host.substr(start, dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
    start = dot + 1;
  }
  return true;
}

IoResult<relay::Socket> connect_pinned(const sockaddr* address, socklen_t length, std::string_view host,
                                       const Hash32& fingerprint, std::chrono::milliseconds limit) {
  if (!is_host_name(host)) return fail(IoError::of(IoError::Kind::InvalidInput, "not a host name"));

  std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  // The same version as minimum and maximum leaves TLS 1.3 as the single choice.
  if (!ctx || SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION) != 1)
    return fail(library_error());
  // Read by the verifier during the handshake only.
  auto pin = std::make_unique<Hash32>(fingerprint);
  // In this mode a 0 from the callback ends the handshake; without it a client would carry on
  // despite the failed check.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx.get(), pinned_check, pin.get());

  auto tcp = net::connect_tcp(address, length, limit);
  if (!tcp) return fail(std::move(tcp).error());
  net::set_nodelay(tcp->fd());
  net::set_timeout(tcp->fd(), SO_RCVTIMEO, limit);
  // The send limit stays in force for the bridge, while the receive limit is replaced before the
  // hand-over. Neither governs the handshake, which runs without blocking.
  net::set_timeout(tcp->fd(), SO_SNDTIMEO, limit);

  std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
  if (!ssl || SSL_set_fd(ssl.get(), tcp->fd()) != 1) return fail(library_error());
  // The server name extension carries DNS names, not address literals, so it is left out for an
  // IP.
  if (!is_ip(host) && SSL_set_tlsext_host_name(ssl.get(), std::string(host).c_str()) != 1)
    return fail(library_error());

  // Counted from here, so the handshake gets the full limit however long connecting took.
  const auto deadline = Clock_::now() + limit;
  set_blocking(tcp->fd(), false);
  for (;;) {
    // SSL_get_error also looks at the thread's error queue, and errno is read below, so leftovers
    // in either would distort the verdict.
    ERR_clear_error();
    errno = 0;
    const int r = SSL_connect(ssl.get());
    if (r == 1) break;
    const int e = SSL_get_error(ssl.get(), r);
    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
      // Saved at once, before another library call can change it.
      const int err = errno;
      ERR_clear_error();
      if (e == SSL_ERROR_SYSCALL && err != 0) return fail(IoError::from_errno(err));
      if (e == SSL_ERROR_SYSCALL)
        return fail(
            IoError::of(IoError::Kind::UnexpectedEof, "the pool closed the connection in the handshake"));
      return fail(key_refused());
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock_::now());
    if (left.count() <= 0) return fail(IoError::of(IoError::Kind::TimedOut, "the handshake took too long"));
    // Waits in the direction the handshake asked for; the other could be ready at once and make
    // the loop spin. An interrupted poll goes round again with the remaining time worked out
    // afresh.
    pollfd p{tcp->fd(), static_cast<short>(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready == 0) return fail(IoError::from_errno(EAGAIN));  // the read time-out ran out
    if (ready < 0 && errno != EINTR) return fail(IoError::from_errno(errno));
  }
  set_blocking(tcp->fd(), true);
  // From here a read in the bridge gives up after 50 ms of silence instead of the long handshake
  // limit.
  net::set_timeout(tcp->fd(), SO_RCVTIMEO, std::chrono::milliseconds(50));

  auto pair = relay::local_socket_pair();
  if (!pair) return fail(std::move(pair).error());
  try {
    // The thread takes over the session, the TCP socket and one local end. The context can go when
    // this function returns, because the session holds its own reference to it.
    std::thread([tls = ssl.release(), tcp_socket = std::move(*tcp),
                 local = std::move(pair->second)]() mutable {
      (void)relay::tls_bridge(tls, std::move(tcp_socket), std::move(local));
    }).detach();
  } catch (const std::system_error&) {
    return fail(IoError::of(IoError::Kind::Other, "failed to spawn thread"));
  }
  return std::move(pair->first);
}

}  // namespace tallwick::miner::tls
