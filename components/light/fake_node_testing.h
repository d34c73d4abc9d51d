// A small node for the light client's tests: it listens on loopback, answers
// the handshake and the version exchange as a node does, and serves headers
// of its chain over the real transport. Scripts change any step.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "components/consensus/model/block.h"
#include "components/consensus/model/params.h"
#include "components/transport/socket.h"
#include "components/transport/static_key.h"
#include "components/transport/transport.h"
#include "components/transport/writer.h"
#include "components/wire/hello.h"
#include "components/wire/message.h"

namespace tallwick::light::testing {

// The stream is borrowed from serve(), which keeps it on its own stack, so a script must not hold
// on to a FakeConn after its callback returns.
struct FakeConn {
  transport::EncryptedStream* stream = nullptr;
  uint32_t magic = 0;
  // Sends the frames in one write, so they arrive together.
  bool send_together(const std::vector<wire::Message>& ms, uint32_t protocol = 31) {
    Bytes all;
    for (const auto& m : ms) {
      // A message that can't be encoded ends the call before the write, so no part of the batch
      // goes out.
      auto f = m.encode_for_protocol(magic, protocol);
      if (!f) return false;
      all.insert(all.end(), f->begin(), f->end());
    }
    return stream->sender.write(all).has_value();
  }
  bool send(const wire::Message& m) { return send_together({m}); }
};

struct FakeScript {
  // The version message it states; protocol 31 by the mark unless changed.
  uint32_t hello_version = 29;
  // serve() puts this into the hello's nonce; the version field takes hello_version.
  uint32_t hello_protocol = 31;
  // Replaces the version exchange's first message when set.
  std::optional<wire::Message> first_message;
  // Called for every message after the exchange; true: handled.
  std::function<bool(FakeConn&, const wire::Message&)> on_message;
};

// One background thread accepts and serves connections one after another, so a second client waits
// until the first connection ends. Tests may swap the chain and read the counters meanwhile: mu_
// covers the chain and its index, and the counters and the stop flag are atomic.
class FakeNode {
 public:
  using Script = FakeScript;

  // The params are held by reference and must outlive the node. The chain is in place before the
  // thread starts, so the first client can't meet an empty one. With port 0 the system picks a
  // free port.
  FakeNode(const consensus::Params& p, std::vector<consensus::HeaderWithProof> chain,
           Script script = Script(), std::optional<transport::StaticKey> key = std::nullopt,
           uint16_t port = 0)
      : params_(p),
        key_(key ? *key : *transport::StaticKey::generate()),
        listener_(*transport::TcpListener::bind_loopback(port)),
        script_(std::move(script)) {
    set_chain(std::move(chain));
    thread_ = std::thread([this] { run(); });
  }
  ~FakeNode() {
    // Must come before the join: the thread leaves its loops only when it sees this flag.
    stop_ = true;
    thread_.join();
  }

  wire::SocketAddr addr() const { return wire::SocketAddr::v4({127, 0, 0, 1}, listener_.port()); }
  const transport::StaticKey& key() const { return key_; }
  void set_chain(std::vector<consensus::HeaderWithProof> chain) {
    // Chain and index change under one lock, because answer() uses the index's positions to read
    // the chain.
    std::lock_guard lk(mu_);
    chain_ = std::move(chain);
    heights_.clear();
    for (std::size_t i = 0; i < chain_.size(); ++i)
      heights_[consensus::block::block_id_of_entry(chain_[i])] = i;
  }
  int header_requests() const { return header_requests_; }
  int connections() const { return connections_; }

  // The headers after the first locator id it knows, at most 2,000.
  std::vector<consensus::HeaderWithProof> answer(const std::vector<Hash32>& locator) {
    std::lock_guard lk(mu_);
    std::size_t from = 0;
    // The locator's order decides, as the first known id wins. In a chain of five, a match at
    // position 2 sets from to 3 and returns entries 3 and 4; a match on the last entry returns
    // nothing, and no match starts at 0.
    for (const Hash32& id : locator)
      if (auto it = heights_.find(id); it != heights_.end()) {
        from = it->second + 1;
        break;
      }
    std::vector<consensus::HeaderWithProof> out;
    for (std::size_t i = from; i < chain_.size() && out.size() < 2'000; ++i) out.push_back(chain_[i]);
    return out;
  }

 private:
  void run() {
    while (!stop_) {
      auto s = listener_.accept(std::chrono::milliseconds(100));
      if (!s) continue;
      ++connections_;
      serve(*s);
    }
  }

  void serve(const std::shared_ptr<transport::TcpSocket>& sock) {
    sock->set_read_timeout(std::chrono::milliseconds(200));
    auto timed = std::make_shared<transport::TimedStream>(sock);
    transport::Link link{timed, std::make_shared<transport::SocketWriter>(sock)};
    auto es = transport::accept(link, key_, magic(), {});
    if (!es) return;
    // The handshake is over, so its deadline must not cut a long test short. The read timeout
    // stays, since next() relies on it to look at stop_.
    timed->clear_deadline();
    sock->set_read_timeout(std::chrono::milliseconds(200));
    FakeConn conn{&*es, magic()};
    auto hello = next(*es);
    if (!hello) return;
    // A scripted first message takes the place of both the hello and the HelloAck; no ack follows
    // by itself.
    if (script_.first_message) {
      conn.send(*script_.first_message);
    } else {
      wire::msg::Hello h;
      h.version = script_.hello_version;
      h.nonce = wire::hello_nonce(7, script_.hello_protocol);
      conn.send(h);
      conn.send(wire::msg::HelloAck{});
    }
    while (!stop_) {
      auto m = next(*es);
      if (!m) return;
      // The script sees a message before the built-in replies and runs on the node's thread.
      // Returning false lets the built-in reply go out as well.
      if (script_.on_message && script_.on_message(conn, *m)) continue;
      if (const auto* g = m->get<wire::msg::GetHeaderProofs>()) {
        // Requests that the script handled are not counted.
        ++header_requests_;
        conn.send(wire::msg::HeaderProofs{answer(g->locator)});
      } else if (const auto* p = m->get<wire::msg::Ping>()) {
        conn.send(wire::msg::Pong{p->nonce});
      }
    }
  }

  // The next message, waking every 200 ms to see whether the test ended.
  std::optional<wire::Message> next(transport::EncryptedStream& es) {
    while (!stop_) {
      auto m = wire::read_message(es.receiver, magic(), wire::kMessageLimit, 31);
      if (m) return std::move(*m);
      // A timeout is just a chance to look at stop_ again. Other errors, or a receiver that has
      // failed, end the connection.
      if (m.error().kind == wire::WireError::Kind::Io &&
          (m.error().io.kind == IoError::Kind::WouldBlock || m.error().io.kind == IoError::Kind::TimedOut) &&
          !es.receiver.failed())
        continue;
      return std::nullopt;
    }
    return std::nullopt;
  }

  uint32_t magic() const { return wire::magic_from_bytes(params_.magic); }

  const consensus::Params& params_;
  transport::StaticKey key_;
  transport::TcpListener listener_;
  Script script_;
  std::mutex mu_;
  std::vector<consensus::HeaderWithProof> chain_;
  std::map<Hash32, std::size_t> heights_;
  std::atomic<bool> stop_{false};
  std::atomic<int> header_requests_{0}, connections_{0};
  std::thread thread_;
};

}  // namespace tallwick::light::testing
