/*
 * Runs local_socket_pair, is_timeout and tls_bridge against real loopback sockets. One fixture
 * starts openssl s_server as a child process and talks to it through pipes, to check bulk traffic
 * both ways; the other serves TLS from a thread of the test, so that the way the connection ends
 * can be chosen. In both, the TLS handshake finishes first, then a short receive time-out is set,
 * and then the session and its socket go to tls_bridge on an async task. The test itself plays the
 * protocol client on the far end of a local socket pair.
 */
#include "components/common/testing/loopback.h"
#include "components/miner/relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

namespace tallwick::miner::relay {
namespace {

using namespace std::chrono_literals;

// Gives a connected, blocking descriptor that the caller must close, or -1 when the connection is
// refused. The server fixture counts on that -1 to try again while its child is still starting.
int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads until `n` bytes arrived or the deadline passed.
std::string read_n(int fd, std::size_t n, std::chrono::milliseconds limit = 10s) {
  std::string out;
  auto end = std::chrono::steady_clock::now() + limit;
  char buf[8192];
  // Polling in slices of 100 ms lets the loop notice the deadline while nothing arrives. A closed
  // stream or a read error ends it early, so the result can be shorter than n; it can also be
  // longer, because one read takes whatever fits in the buffer.
  while (out.size() < n && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got <= 0) break;
    out.append(buf, static_cast<std::size_t>(got));
  }
  return out;
}

void write_str(int fd, const std::string& s) {
  std::size_t done = 0;
  // A write may accept just part of the text, so the loop resumes after the bytes already taken. A
  // failed assertion here returns from this helper, not from the test that called it.
  while (done < s.size()) {
    ssize_t w = ::write(fd, s.data() + done, s.size() - done);
    ASSERT_GT(w, 0);
    done += static_cast<std::size_t>(w);
  }
}

TEST(LocalSocketPair, ConnectsTwoLoopbackEnds) {
  auto pair = local_socket_pair();
  ASSERT_TRUE(pair.has_value()) << pair.error();
  write_str(pair->first.fd(), "ping");
  EXPECT_EQ(read_n(pair->second.fd(), 4), "ping");
  write_str(pair->second.fd(), "pong");
  EXPECT_EQ(read_n(pair->first.fd(), 4), "pong");
}

TEST(LocalSocketPair, RefusesAConnectionThatBeatOurOwn) {
  int intruder = -1;
  // The callback learns the listening port before the pair has made its own connection, so the
  // outside connection is the first one in the queue.
  auto pair = local_socket_pair([&](int port) { intruder = connect_to(port); });
  // Without a connected outsider the refusal checked below would prove nothing.
  ASSERT_GE(intruder, 0);
  ASSERT_FALSE(pair.has_value());
  EXPECT_EQ(pair.error().kind, IoError::Kind::Other);
  EXPECT_EQ(pair.error().text(), "another program connected to the local relay");
  ::close(intruder);
}

TEST(IsTimeout, KnowsWouldBlockAndTimedOut) {
  EXPECT_TRUE(is_timeout(IoError::from_errno(EAGAIN)));
  EXPECT_TRUE(is_timeout(IoError::from_errno(ETIMEDOUT)));
  EXPECT_FALSE(is_timeout(IoError::from_errno(ECONNRESET)));
  EXPECT_FALSE(is_timeout(IoError::of(IoError::Kind::WriteZero, "write zero")));
}

// A fresh folder holding a pool's self-signed key.pem and cert.pem.
bool make_pool_identity(std::filesystem::path& dir) {
  char tmpl[] = "/tmp/tw-relay-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return false;
  // Set before openssl runs, so that the fixtures' TearDown can remove the folder even when making
  // the key fails.
  dir = tmpl;
  // -nodes leaves the private key without a passphrase; otherwise loading it would stop to ask for
  // one.
  std::string cmd =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=pool "
      "-days 1 -keyout " +
      (dir / "key.pem").string() + " -out " + (dir / "cert.pem").string() + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// A real TLS server on loopback: `openssl s_server` writes what it receives
// to its stdout and sends what it reads on its stdin.
class BridgeWithTlsServer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(make_pool_identity(dir_));
    port_ = common::loopback::free_port();
    int in[2], out[2];
    ASSERT_EQ(::pipe(in), 0);
    ASSERT_EQ(::pipe(out), 0);
    pid_ = ::fork();
    // The child turns into the server: the pipes replace its stdin and stdout, and its stderr is
    // dropped. If exec fails, _exit ends it without running the test program's own exit handlers.
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, 2);
      ::close(in[1]);
      ::close(out[0]);
      std::string accept = "127.0.0.1:" + std::to_string(port_);
      std::string cert = (dir_ / "cert.pem").string(), key = (dir_ / "key.pem").string();
      ::execlp("openssl", "openssl", "s_server", "-accept", accept.c_str(), "-cert", cert.c_str(), "-key",
               key.c_str(), "-quiet", "-naccept", "1", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    // The parent keeps the opposite ends: what is written to server_in_ the server sends over TLS,
    // and what it receives over TLS can be read from server_out_.
    server_in_ = in[1];
    server_out_ = out[0];
    // The child needs a moment before it listens, so refused connections are retried for up to 10
    // s. The first one that succeeds has to carry the TLS session, because -naccept 1 makes the
    // server stop after one connection.
    auto end = std::chrono::steady_clock::now() + 10s;
    while (tls_fd_ < 0 && std::chrono::steady_clock::now() < end) {
      tls_fd_ = connect_to(port_);
      if (tls_fd_ < 0) std::this_thread::sleep_for(50ms);
    }
    ASSERT_GE(tls_fd_, 0) << "s_server did not start";
    ctx_ = SSL_CTX_new(TLS_client_method());
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, tls_fd_);
    ASSERT_EQ(SSL_connect(ssl_), 1);
    // 50,000 microseconds, or 50 ms, set after SSL_connect so that the handshake isn't cut short
    // by it. connect_pinned gives its socket the same receive time-out before handing it to the
    // bridge.
    timeval tv{0, 50'000};
    ::setsockopt(tls_fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

  void TearDown() override {
    // The check matters beyond tidiness: kill with -1 would signal every process this user may
    // signal. The pid is -1 when fork was never reached or failed, and after a test has waited for
    // the child itself.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (server_in_ >= 0) ::close(server_in_);
    if (server_out_ >= 0) ::close(server_out_);
    // Drops the fixture's own reference; a session made from the context holds another.
    if (ctx_) SSL_CTX_free(ctx_);
    std::filesystem::remove_all(dir_);
  }

  std::filesystem::path dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  int server_in_ = -1, server_out_ = -1, tls_fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
};

TEST_F(BridgeWithTlsServer, RelaysBothWaysInPiecesAndEndsWhenTheClientCloses) {
  auto pair = local_socket_pair();
  ASSERT_TRUE(pair.has_value());
  // Released to a plain descriptor because the test closes it by hand, and that close is what must
  // end the bridge.
  int client = pair->first.release();
  auto bridge = std::async(std::launch::async, [&, local = std::move(pair->second)]() mutable {
    return tls_bridge(ssl_, Socket(tls_fd_), std::move(local));
  });

  // Larger than the bridge's buffer in both directions, lines so that the
  // server's stdin reader passes them on.
  std::string up, down;
  // Numbered lines make a lost, repeated or swapped piece show up in the comparison. At 40,000
  // bytes or more, read_n with its 8192-byte buffer needs at least five reads per direction.
  for (int i = 0; up.size() < 40'000; ++i) up += "client line " + std::to_string(i) + "\n";
  for (int i = 0; down.size() < 40'000; ++i) down += "pool line " + std::to_string(i) + "\n";

  write_str(client, up);
  EXPECT_EQ(read_n(server_out_, up.size()), up);

  // The client stays silent while the pool talks: the bridge keeps relaying.
  write_str(server_in_, down);
  EXPECT_EQ(read_n(client, down.size()), down);

  ::close(client);
  ASSERT_EQ(bridge.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(bridge.get().has_value());
  // The TLS socket is closed: the server sees its connection end and exits.
  int status = 0;
  auto end = std::chrono::steady_clock::now() + 10s;
  // With WNOHANG, waitpid returns 0 while the child still runs, so the loop sleeps and asks again
  // until the child ends or 10 s have passed.
  while (::waitpid(pid_, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(WIFEXITED(status) || WIFSIGNALED(status));
  pid_ = -1;
}

// How the pool ends its side after the exchange.
enum class PoolEnd { CloseNotify, TcpCloseOnly, Reset, ForgedRecord };

// An in-process TLS server on loopback, so that each test chooses exactly
// how the connection ends.
class BridgeEnds : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(make_pool_identity(dir_));
    server_ctx_ = SSL_CTX_new(TLS_server_method());
    ASSERT_EQ(SSL_CTX_use_certificate_file(server_ctx_, (dir_ / "cert.pem").c_str(), SSL_FILETYPE_PEM), 1);
    // The certificate is loaded first, so OpenSSL checks here that the key belongs to it.
    ASSERT_EQ(SSL_CTX_use_PrivateKey_file(server_ctx_, (dir_ / "key.pem").c_str(), SSL_FILETYPE_PEM), 1);
    // A client context verifies no certificate by default, which lets the self-signed one through.
    client_ctx_ = SSL_CTX_new(TLS_client_method());
  }
  void TearDown() override {
    SSL_CTX_free(server_ctx_);
    SSL_CTX_free(client_ctx_);
    std::filesystem::remove_all(dir_);
  }

  // The pool greets, waits for the client's "bye", then ends as told.
  static void serve(SSL_CTX* ctx, int listener, PoolEnd end) {
    int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) return;
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    char buf[64];
    // The chosen end comes after 11 bytes out (the greeting) and 4 bytes in ("bye" and a newline).
    // By then the bridge has relayed in both directions, so the result speaks for the end and not
    // for a failed start.
    if (SSL_accept(ssl) == 1 && SSL_write(ssl, "hello pool\n", 11) == 11 && SSL_read(ssl, buf, 4) == 4) {
      switch (end) {
        case PoolEnd::CloseNotify:
          // A first SSL_shutdown call sends the close_notify alert and doesn't wait for the peer's
          // answer.
          SSL_shutdown(ssl);
          break;
        case PoolEnd::TcpCloseOnly:
          break;
        case PoolEnd::Reset: {
          // Lingering switched on with zero seconds makes the close below send a reset instead of
          // an orderly end.
          linger l{1, 0};
          ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
          break;
        }
        // The header announces 0x0020 = 32 bytes and 32 zero bytes follow. The record is therefore
        // complete, and it fails when it is decrypted rather than for being cut short.
        case PoolEnd::ForgedRecord: {
          // An application-data record that no key made.
          uint8_t rec[5 + 32] = {0x17, 0x03, 0x03, 0x00, 0x20};
          (void)::write(fd, rec, sizeof rec);
          break;
        }
      }
    }
    ::close(fd);
    // SSL_set_fd leaves the descriptor with the caller, so freeing the session doesn't close it;
    // the close above does.
    SSL_free(ssl);
  }

  // Runs one bridge against a pool ending as told; returns its result.
  IoResult<void> bridge_until(PoolEnd end) {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listener, 1), 0);
    // The address was bound with port 0, which lets the kernel pick a free port; this reads the
    // pick back. Since the socket already listens, the client can connect even before the pool
    // thread reaches accept.
    EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
    std::thread pool(serve, server_ctx_, listener, end);

    int tls_fd = connect_to(ntohs(a.sin_port));
    SSL* ssl = SSL_new(client_ctx_);
    SSL_set_fd(ssl, tls_fd);
    EXPECT_EQ(SSL_connect(ssl), 1);
    timeval tv{0, 50'000};
    ::setsockopt(tls_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    auto pair = local_socket_pair();
    EXPECT_TRUE(pair.has_value());
    int client = pair->first.release();
    auto bridge = std::async(std::launch::async, [&, local = std::move(pair->second)]() mutable {
      return tls_bridge(ssl, Socket(tls_fd), std::move(local));
    });
    EXPECT_EQ(read_n(client, 11), "hello pool\n");
    write_str(client, "bye\n");
    // Once the thread has ended, the pool's socket is closed, so the bridge has to finish within
    // the wait below.
    pool.join();
    ::close(listener);
    EXPECT_EQ(bridge.wait_for(10s), std::future_status::ready);
    // The protocol client sees its stream close.
    EXPECT_EQ(read_n(client, 1, 5s), "");
    // An empty result from read_n could also mean that its time ran out. A direct read settles it:
    // 0 is the end of the stream.
    char c;
    EXPECT_EQ(::read(client, &c, 1), 0);
    ::close(client);
    return bridge.get();
  }

  std::filesystem::path dir_;
  SSL_CTX* server_ctx_ = nullptr;
  SSL_CTX* client_ctx_ = nullptr;
};

TEST_F(BridgeEnds, ThePoolsCloseIsOrderlyWithOrWithoutCloseNotifyAndOtherEndsAreErrors) {
  // kind and text_start count just for the ends that are errors, and an empty text_start matches
  // any message.
  const struct {
    const char* name;
    PoolEnd end;
    bool orderly;
    IoError::Kind kind;
    const char* text_start;
  } cases[] = {
      {"close_notify, then the TCP close", PoolEnd::CloseNotify, true, {}, ""},
      {"the TCP close alone", PoolEnd::TcpCloseOnly, true, {}, ""},
      {"a connection reset", PoolEnd::Reset, false, IoError::Kind::ConnectionReset, ""},
      {"a record no key made", PoolEnd::ForgedRecord, false, IoError::Kind::InvalidData, "tls error: "},
  };
  for (const auto& c : cases) {
    auto r = bridge_until(c.end);
    EXPECT_EQ(r.has_value(), c.orderly) << c.name << ": " << (r ? "" : r.error().text());
    if (!c.orderly && !r) {
      EXPECT_EQ(r.error().kind, c.kind) << c.name << ": " << r.error().text();
      EXPECT_TRUE(r.error().text().starts_with(c.text_start)) << c.name << ": " << r.error().text();
    }
  }
}

}  // namespace
}  // namespace tallwick::miner::relay
