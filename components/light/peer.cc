/*
 * Runs one encrypted connection to a node. connect_peer opens the socket, goes through the
 * transport handshake and the hello exchange, and starts a reader thread that owns the receiving
 * half. The reader answers pings, notes announcements and puts wanted answers on a bounded queue,
 * while the owner's thread sends a request and takes from that queue until an answer fits, time
 * runs out or the reader is gone. Flags in PeerShared tell the reader what is awaited, so they are
 * set before a request is sent. Requests run one at a time, and destroying the peer stops and
 * joins the reader.
 */
#include "components/light/peer.h"

#include <poll.h>
#include <pthread.h>
#include <sys/random.h>

#include <algorithm>
#include <system_error>

#include "base/sync.h"
#include "components/consensus/model/tx.h"
#include "components/light/lock_order.h"
#include "components/transport/transport.h"
#include "components/transport/writer.h"
#include "components/wire/hello.h"

namespace tallwick::light {

using Clock = std::chrono::steady_clock;
namespace msg = wire::msg;

// What the reader thread shares with the connection's owner.
struct PeerShared {
  std::string name;
  uint32_t magic = 0;
  uint32_t protocol = 0;
  std::shared_ptr<transport::TcpSocket> socket;
  std::shared_ptr<transport::TimedStream> timed;
  // Both threads write, the reader its pongs and the owner its requests, so each frame goes out
  // under this lock. It is empty until connect_peer moves the sender in, which happens before the
  // reader starts.
  Guarded<std::optional<transport::EncryptedSender>> sender{locks::kPeerWriter};
  // Raised by the reader before it queues a message and lowered by whoever takes the message out.
  std::atomic<uint64_t> queued_bytes{0};
  // busy marks an ordinary request, collecting one that also wants transactions, and relay_waiting
  // one relay answer still to come.
  std::atomic<bool> announced{false}, closed{false}, collecting{false}, relay_waiting{false}, busy{false};
  ReceiveQueue queue;

  // closed is set before wake(), because a waiter in put() tests it again when woken. Shutting the
  // socket ends a poll or read in progress.
  void shut() {
    closed = true;
    socket->shutdown();
    queue.wake();
  }
  IoResult<void> write(const Bytes& frame) {
    return sender.with_lock([&](std::optional<transport::EncryptedSender>& s) { return s->write(frame); });
  }
};

// Blocks while the queue is full, which holds up the reader and so the socket. closed is not
// guarded by the queue's mutex, so whoever sets it must call wake() afterwards.
bool ReceiveQueue::put(Queued q, const std::atomic<bool>& closed) {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return q_.size() < kQueueEntries || closed; });
  if (closed) return false;
  q_.push_back(std::move(q));
  // One condition variable serves both the producer waiting for room and the consumer waiting for
  // a message, hence notify_all.
  cv_.notify_all();
  return true;
}

std::optional<Queued> ReceiveQueue::try_take() {
  std::lock_guard lk(mu_);
  if (q_.empty()) return std::nullopt;
  Queued q = std::move(q_.front());
  q_.pop_front();
  cv_.notify_all();
  return q;
}

ReceiveQueue::Wait ReceiveQueue::take_until(Clock::time_point deadline, Queued& out) {
  std::unique_lock lk(mu_);
  if (!cv_.wait_until(lk, deadline, [&] { return !q_.empty() || producer_gone_; })) return Wait::TimedOut;
  // Gone is reported only once the queue is empty, so messages queued before the reader ended are
  // still handed out.
  if (q_.empty()) return Wait::Gone;
  out = std::move(q_.front());
  q_.pop_front();
  cv_.notify_all();
  return Wait::Got;
}

void ReceiveQueue::producer_gone() {
  std::lock_guard lk(mu_);
  producer_gone_ = true;
  cv_.notify_all();
}

// Taking the mutex matters although nothing is changed: without it the notification could fall
// between a waiter's test of closed and its going to sleep, and be lost.
void ReceiveQueue::wake() {
  std::lock_guard lk(mu_);
  cv_.notify_all();
}

namespace peer {

// A hello may state the base version and carry the real protocol in the top half of its nonce,
// with the mark in the upper 16 bits and the protocol in the lower 16. Unless the base version,
// the mark and the minimum all fit, the plain version field counts. connect_peer states its own
// protocol in the same way.
uint32_t stated_protocol(const msg::Hello& h) {
  const auto marked = static_cast<uint32_t>(h.nonce >> 32);
  const uint32_t carried = marked & 0xffff;
  if (h.version == wire::kHelloBaseProtocol && (marked >> 16) == wire::kHelloMark &&
      carried >= wire::kFirstFormat5Protocol)
    return carried;
  return h.version;
}

// Kind 7 depends on the transactions flag alone, even during a request. The kinds in the table
// pass only while a request runs. A kind that a new ordinary request waits for must be added here,
// or the reader drops the answer and the request times out.
bool forwarded(uint8_t kind, bool busy, bool transactions) {
  static constexpr uint8_t kAnswers[] = {6, 9, 12, 14, 16, 18, 21, 30, 32, 40, 43};
  if (kind == 7) return transactions;
  return busy && std::find(std::begin(kAnswers), std::end(kAnswers), kind) != std::end(kAnswers);
}

// Falls back to the wall clock in nanoseconds when getrandom fails or returns too few bytes. A
// clock before 1970 gives 0, as a negative count would turn into a huge unsigned number.
uint64_t random_nonce() {
  uint64_t n = 0;
  if (::getrandom(&n, sizeof n, 0) == sizeof n) return n;
  const auto ns = std::chrono::system_clock::now().time_since_epoch();
  return ns.count() < 0
             ? 0
             : static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(ns).count());
}

LightResult<std::shared_ptr<LightPeer>> connect(const wire::SocketAddr& address, uint32_t magic,
                                                uint64_t nonce, uint8_t role) {
  return connect_peer(address, magic, nonce, role);
}

LightResult<std::shared_ptr<LightPeer>> connect_for_relay(const wire::SocketAddr& address, uint32_t magic,
                                                          uint64_t nonce) {
  return connect_peer(address, magic, nonce, 1);
}

}  // namespace peer

namespace {

// Waits until the socket has data or is closed, waking each second to see
// whether the owner closed the connection. False: stop reading.
bool wait_readable(PeerShared& s) {
  for (;;) {
    if (s.closed) return false;
    pollfd p{s.socket->fd(), POLLIN, 0};
    int n = ::poll(&p, 1, 1000);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    // poll also returns a positive count for a hang-up or a socket error; the read that follows
    // then reports it. Zero means that the second passed, and the loop looks at closed again.
    if (n > 0) return true;
  }
}

// Runs until a read fails or the connection is closed. Each way out passes through shut() and
// producer_gone(), so a request that is waiting ends at once instead of at its deadline.
void reader_loop(const std::shared_ptr<PeerShared>& sp, transport::EncryptedReceiver rx) {
  PeerShared& s = *sp;
  for (;;) {
    // The receiver may hold the next message already; the socket would not
    // wake for it.
    if (rx.buffered() == 0 && !wait_readable(s)) break;
    // The time starts only when data is there. A silent node can stay connected, but a message it
    // has begun must arrive whole within the limit.
    s.timed->start_deadline(kMessageTimeout);
    auto m = wire::read_message(rx, s.magic, wire::kMessageLimit, s.protocol);
    s.timed->clear_deadline();
    if (!m) break;
    const uint8_t kind = m->kind();
    // Answered on this thread, so the node gets its pong even when the owner has no request
    // running.
    if (const auto* ping = m->get<msg::Ping>()) {
      auto frame = wire::Message(msg::Pong{ping->nonce}).encode_for_protocol(s.magic, kOurProtocol);
      if (frame) (void)s.write(*frame);
      continue;
    }
    if (kind == msg::TxInventory::kKind) {
      // Only the fact that something was announced is kept; the message itself is dropped.
      s.announced = true;
      continue;
    }
    bool keep;
    // The exchange clears the flag as it reads it, so one relay answer passes for each relay
    // request and later ones are dropped.
    if (kind == msg::RelayInfo::kKind || kind == msg::PostResult::kKind || kind == msg::RelayItems::kKind)
      keep = s.relay_waiting.exchange(false);
    else
      keep = peer::forwarded(kind, s.busy, s.collecting);
    if (!keep) continue;
    const uint64_t size = wire::kHeaderLen + m->payload_len();
    bool drop = false;
    // Holds the message back while it would take the queue over kQueueBytes; meanwhile nothing is
    // read from the socket. An empty queue accepts any size, so a message larger than the limit
    // cannot wait for ever. Once the request has ended nobody would take the message, and it is
    // dropped.
    for (;;) {
      const uint64_t q = s.queued_bytes;
      if (q == 0 || q + size <= kQueueBytes) break;
      if (s.closed || (!s.busy && !s.relay_waiting)) {
        drop = true;
        break;
      }
      std::this_thread::sleep_for(5ms);
    }
    if (s.closed) break;
    if (drop) continue;
    // Counted before it is queued. The consumer subtracts as soon as it has the message, and
    // counting later could push the unsigned total below zero.
    s.queued_bytes += size;
    if (!s.queue.put({std::move(*m), size}, s.closed)) break;
  }
  s.shut();
  s.queue.producer_gone();
}

}  // namespace

// After the encrypted handshake the order is fixed: our hello, the node's hello, the node's
// acknowledgement, ours. Another message in place of the node's two gives Invalid, while transport
// failures give Network with the address in front. No thread exists until all of this has
// succeeded, so the early returns have none to stop.
LightResult<std::shared_ptr<LightPeer>> connect_peer(const wire::SocketAddr& address, uint32_t magic,
                                                     uint64_t nonce, uint8_t role) {
  const std::string name = address.to_string();
  auto prefixed = [&](const std::string& t) { return LightError::network(name + ": " + t); };
  transport::ConnectOptions co;
  co.timeout = kConnectTimeout;
  auto sock = transport::TcpSocket::connect(address, co);
  if (!sock) return fail(prefixed(sock.error().text()));
  std::shared_ptr<transport::TcpSocket> socket = *sock;
  if (auto nd = socket->set_nodelay(true); !nd) return fail(prefixed(nd.error().text()));
  socket->set_write_timeout(kWriteTimeout);
  // The key is new for each connection, so it does not tie one connection to another.
  auto key = transport::StaticKey::generate();
  if (!key) return fail(LightError::network(key.error().text()));
  auto timed = std::make_shared<transport::TimedStream>(socket);
  transport::Link link{timed, std::make_shared<transport::SocketWriter>(socket)};
  transport::HandshakeOptions ho;
  ho.deadline = kHandshakeDeadline;
  auto es = transport::initiate(link, *key, magic, ho);
  if (!es) return fail(prefixed(es.error().text()));

  msg::Hello hello;
  // The version field states only the base protocol; the real one travels in the nonce, where
  // stated_protocol looks for it. The cast leaves just the low 32 bits of the caller's nonce.
  hello.version = wire::kHelloBaseProtocol;
  hello.height = 0;
  hello.nonce = wire::hello_nonce(static_cast<uint32_t>(nonce), kOurProtocol);
  hello.role = wire::hello_role(role == 0 ? wire::PeerRole::LightClient : wire::PeerRole::RelayClient);
  auto hello_frame = wire::Message(hello).encode_for_protocol(magic, kOurProtocol);
  if (!hello_frame) return fail(prefixed(hello_frame.error().text()));
  if (auto w = es->sender.write(*hello_frame); !w) return fail(prefixed(w.error().text()));

  auto first = wire::read_message(es->receiver, magic, wire::kFirstMessageLimit, kOurProtocol);
  if (!first) return fail(prefixed(first.error().text()));
  const auto* theirs = first->get<msg::Hello>();
  if (!theirs) return fail(LightError::invalid(name + " skipped the handshake"));
  const uint32_t protocol = peer::stated_protocol(*theirs);
  // Refused in both directions: a node whose stated protocol is newer than ours is turned away
  // like one that is too old.
  if (protocol < wire::kOldestPeerProtocol || protocol > kOurProtocol)
    return fail(LightError::network(name + " speaks protocol " + std::to_string(protocol) + ", this wallet " +
                                    std::to_string(kOurProtocol)));
  auto second = wire::read_message(es->receiver, magic, wire::kFirstMessageLimit, kOurProtocol);
  if (!second) return fail(prefixed(second.error().text()));
  if (!second->get<msg::HelloAck>()) return fail(LightError::invalid(name + " skipped the handshake"));
  auto ack = wire::Message(msg::HelloAck{}).encode_for_protocol(magic, kOurProtocol);
  if (auto w = es->sender.write(*ack); !w) return fail(prefixed(w.error().text()));
  // The connection may now be idle for any length of time. The reader sets a new deadline for each
  // message it begins to read.
  timed->clear_deadline();

  std::shared_ptr<LightPeer> p(new LightPeer());
  p->addr_ = address;
  p->name_ = name;
  p->peer_key_ = es->remote_static;
  p->handshake_hash_ = es->handshake_hash;
  p->protocol_ = protocol;
  auto shared = std::make_shared<PeerShared>();
  shared->name = name;
  shared->magic = magic;
  shared->protocol = protocol;
  shared->socket = socket;
  shared->timed = timed;
  shared->sender.with_lock(
      [&](std::optional<transport::EncryptedSender>& s) { s.emplace(std::move(es->sender)); });
  p->shared_ = shared;
  try {
    // The thread holds the shared state and not the LightPeer, so dropping the last pointer to the
    // peer still runs the destructor that stops the thread. Linux allows 15 characters in a thread
    // name; the prefix uses 11, which leaves four of the address.
    p->reader_ =
        std::thread([shared, rx = std::move(es->receiver), thread_name = "light-peer-" + name]() mutable {
          ::pthread_setname_np(::pthread_self(), thread_name.substr(0, 15).c_str());
          reader_loop(shared, std::move(rx));
        });
  } catch (const std::system_error& e) {
    // std::thread throws when no thread can be started. reader_ is then not joinable, so the
    // destructor skips the join.
    shared->shut();
    return fail(LightError::network(e.what()));
  }
  return p;
}

// Shutting down has to come before the join, since the reader may be in poll, in a read or waiting
// for room in the queue, and would otherwise keep the join waiting.
LightPeer::~LightPeer() {
  if (shared_) shared_->shut();
  if (reader_.joinable()) reader_.join();
}

bool LightPeer::closed() const { return shared_->closed; }
bool LightPeer::announced() const { return shared_->announced; }
// Reads and clears in one step, so an announcement that arrives in between is not lost.
bool LightPeer::take_announced() { return shared_->announced.exchange(false); }
void LightPeer::clear_announced() { shared_->announced = false; }
uint64_t LightPeer::queued_bytes() const { return shared_->queued_bytes; }

void LightPeer::close() {
  shared_->closed = true;
  shared_->socket->shutdown();
  shared_->queue.wake();
}

LightResult<void> LightPeer::send(const wire::Message& m) {
  auto frame = m.encode_for_protocol(shared_->magic, protocol_);
  if (!frame) {
    shared_->closed = true;
    return fail(LightError::network(name_ + ": " + frame.error().text()));
  }
  // A failed write may have left part of a frame on the stream, after which the node could not
  // follow it, so the connection is given up.
  if (auto w = shared_->write(*frame); !w) {
    close();
    return fail(LightError::network(name_ + ": " + w.error().text()));
  }
  return {};
}

// Throws away what an earlier request left behind, such as an answer that came after its time-out,
// and gives those bytes back to the count.
void LightPeer::drain() {
  while (std::optional<Queued> q = shared_->queue.try_take()) shared_->queued_bytes -= q->size;
}

// Running out of time is no error here and gives an empty optional; only a reader that has ended
// gives a failure.
LightResult<std::optional<wire::Message>> LightPeer::wait_one(Clock::time_point deadline) {
  Queued q;
  switch (shared_->queue.take_until(deadline, q)) {
    case ReceiveQueue::Wait::Got:
      shared_->queued_bytes -= q.size;
      return std::optional<wire::Message>(std::move(q.msg));
    case ReceiveQueue::Wait::TimedOut:
      return std::optional<wire::Message>();
    case ReceiveQueue::Wait::Gone:
      break;
  }
  return fail(disconnected());
}

// Without a ping, the first accepted message ends the request. With one, the ping goes out after
// the requests and its pong marks the end of the answers, so the result holds all that was
// accepted before it: two tails and then the pong return both, and a pong alone returns an empty
// list. This relies on the node answering in order.
LightResult<std::vector<wire::Message>> LightPeer::run_request(const Request& r) {
  // Requests share the queue and the flags, so they must not overlap. The lock is taken before
  // Flags is built and is therefore released after Flags has cleared them.
  std::lock_guard lk(request_mu_);
  PeerShared& s = *shared_;
  drain();
  // Set before sending, cleared after the last answer is taken, whatever
  // the outcome: the reader keeps only what a running request awaits.
  struct Flags {
    PeerShared& s;
    bool relay;
    ~Flags() {
      if (relay) {
        s.relay_waiting = false;
      } else {
        s.busy = false;
        s.collecting = false;
      }
    }
  } flags{s, r.relay};
  if (r.relay) {
    s.relay_waiting = true;
  } else {
    s.busy = true;
    if (r.transactions) s.collecting = true;
  }
  for (const wire::Message& m : r.sends) TW_TRY(send(m));
  if (r.ping) TW_TRY(send(msg::Ping{*r.ping}));
  // One deadline covers the whole request, so messages that are not accepted do not prolong it.
  const Clock::time_point deadline = Clock::now() + request_timeout_;
  std::vector<wire::Message> got;
  for (;;) {
    Queued q;
    switch (s.queue.take_until(deadline, q)) {
      case ReceiveQueue::Wait::TimedOut:
        return fail(LightError::network(name_ + " did not answer in time"));
      case ReceiveQueue::Wait::Gone:
        return fail(disconnected());
      case ReceiveQueue::Wait::Got:
        break;
    }
    s.queued_bytes -= q.size;
    if (r.ping) {
      if (const auto* pong = q.msg.get<msg::Pong>(); pong && pong->nonce == *r.ping) return got;
    }
    if (r.accept(q.msg)) {
      got.push_back(std::move(q.msg));
      if (!r.ping) return got;
    }
  }
}

namespace {

// For answers that carry nothing to match against the request; the first message of the type is
// taken.
template <class T>
std::function<bool(const wire::Message&)> any_of_kind() {
  return [](const wire::Message& m) { return m.get<T>() != nullptr; };
}

// Works only after a request without a ping, which returns with exactly one message, and with the
// type its accept function tested for. The messages are not const themselves, so casting away the
// const of get() in order to move is allowed.
template <class T>
T first_as(std::vector<wire::Message>& got) {
  return std::move(*const_cast<T*>(got.front().get<T>()));
}

template <class T>
std::vector<T> all_as(std::vector<wire::Message>& got) {
  std::vector<T> out;
  out.reserve(got.size());
  for (wire::Message& m : got) out.push_back(std::move(*const_cast<T*>(m.get<T>())));
  return out;
}

}  // namespace

LightResult<std::vector<consensus::HeaderWithProof>> LightPeer::request_headers(
    const msg::GetHeaderProofs& req) {
  // The fields in the braces are the messages to send, the ping nonce, the transactions flag, the
  // relay flag and the accept function.
  auto got = TW_TRY(run_request({{req}, std::nullopt, false, false, any_of_kind<msg::HeaderProofs>()}));
  return first_as<msg::HeaderProofs>(got).headers;
}

LightResult<consensus::Block> LightPeer::request_block(const BlockId& id) {
  auto accept = [id](const wire::Message& m) {
    // The id is computed again from the header and proof received, so a different block is passed
    // over. The transactions are not looked at here.
    const auto* b = m.get<msg::Block>();
    return b && consensus::block::block_id(b->block.header, b->block.proof) == id;
  };
  auto got =
      TW_TRY(run_request({{msg::GetData{std::vector<Hash32>(1, id)}}, std::nullopt, false, false, accept}));
  return first_as<msg::Block>(got).block;
}

LightResult<msg::Extensions> LightPeer::request_filters(const msg::GetExtensions& req) {
  auto got = TW_TRY(run_request({{req}, std::nullopt, false, false, any_of_kind<msg::Extensions>()}));
  return first_as<msg::Extensions>(got);
}

LightResult<msg::Tail> LightPeer::request_tail(const msg::GetTail& req) {
  auto accept = [id = req.block_id](const wire::Message& m) {
    const auto* t = m.get<msg::Tail>();
    return t && t->block_id == id;
  };
  auto got = TW_TRY(run_request({{req}, std::nullopt, false, false, accept}));
  return first_as<msg::Tail>(got);
}

LightResult<std::vector<Hash32>> LightPeer::request_pending_ids() {
  auto got =
      TW_TRY(run_request({{msg::GetIdList{}}, std::nullopt, false, false, any_of_kind<msg::IdList>()}));
  return first_as<msg::IdList>(got).ids;
}

LightResult<msg::Status> LightPeer::request_node_record() {
  auto got =
      TW_TRY(run_request({{msg::GetStatus{}}, std::nullopt, false, false, any_of_kind<msg::Status>()}));
  return first_as<msg::Status>(got);
}

LightResult<std::vector<consensus::Transaction>> LightPeer::request_transactions(const msg::IdQuery& req,
                                                                                 uint64_t ping_nonce) {
  // Each id is computed from the transaction itself. The result may hold fewer transactions than
  // were asked for, or none, in the order they arrived.
  std::set<Hash32> wanted(req.ids.begin(), req.ids.end());
  auto accept = [wanted](const wire::Message& m) {
    const auto* t = m.get<msg::Tx>();
    return t && wanted.contains(consensus::tx::txid(t->tx));
  };
  // The third field lets loose transactions through the reader; without it they would be dropped
  // before accept saw them.
  auto got = TW_TRY(run_request({{req}, ping_nonce, true, false, accept}));
  std::vector<consensus::Transaction> out;
  for (auto& t : all_as<msg::Tx>(got)) out.push_back(std::move(t.tx));
  return out;
}

// Unlike request_tail, this gathers each tail for the block that comes before the pong, so an
// empty result means the node sent none.
LightResult<std::vector<msg::Tail>> LightPeer::request_tails(const msg::GetTail& req, uint64_t ping_nonce) {
  auto accept = [id = req.block_id](const wire::Message& m) {
    const auto* t = m.get<msg::Tail>();
    return t && t->block_id == id;
  };
  auto got = TW_TRY(run_request({{req}, ping_nonce, false, false, accept}));
  return all_as<msg::Tail>(got);
}

LightResult<std::vector<msg::Tail>> LightPeer::request_tail_set(const std::vector<wire::Message>& sends,
                                                                const std::set<BlockId>& ids,
                                                                uint64_t ping_nonce) {
  // Capturing by reference is enough, because run_request is finished with accept before this
  // method returns. One ping closes the whole group of sends.
  auto accept = [&ids](const wire::Message& m) {
    const auto* t = m.get<msg::Tail>();
    return t && ids.contains(t->block_id);
  };
  auto got = TW_TRY(run_request({sends, ping_nonce, false, false, accept}));
  return all_as<msg::Tail>(got);
}

LightResult<std::vector<msg::Finality>> LightPeer::request_finality(const msg::GetFinality& req,
                                                                    uint64_t ping_nonce) {
  auto accept = [id = req.block_id](const wire::Message& m) {
    const auto* f = m.get<msg::Finality>();
    return f && f->block_id == id;
  };
  auto got = TW_TRY(run_request({{req}, ping_nonce, false, false, accept}));
  return all_as<msg::Finality>(got);
}

LightResult<std::vector<Hash32>> LightPeer::request_keyed_values(const msg::GetTxPage& req,
                                                                 uint64_t ping_nonce) {
  auto accept = [key = req.block_id](const wire::Message& m) {
    const auto* p = m.get<msg::TxPage>();
    return p && p->block_id == key && p->page == 0;
  };
  auto got = TW_TRY(run_request({{req}, ping_nonce, false, false, accept}));
  std::vector<Hash32> out;
  // Only the reference of each page 0 answer is returned, so several answers for one key give
  // several values for the caller to choose from.
  for (auto& p : all_as<msg::TxPage>(got)) out.push_back(p.reference);
  return out;
}

LightResult<std::vector<msg::TxPage>> LightPeer::request_keyed_pages(const msg::GetTxPage& req,
                                                                     uint64_t ping_nonce) {
  // Both key and page must match, so an answer for another page of the same key is not mixed in.
  auto accept = [key = req.block_id, page = req.page](const wire::Message& m) {
    const auto* p = m.get<msg::TxPage>();
    return p && p->block_id == key && p->page == page;
  };
  auto got = TW_TRY(run_request({{req}, ping_nonce, false, false, accept}));
  return all_as<msg::TxPage>(got);
}

LightResult<std::vector<msg::StakePage>> LightPeer::request_stake_pages(const msg::GetStakePage& req,
                                                                        uint64_t ping_nonce) {
  auto accept = [key = req.stake_root, page = req.page](const wire::Message& m) {
    const auto* p = m.get<msg::StakePage>();
    return p && p->stake_root == key && p->page == page;
  };
  auto got = TW_TRY(run_request({{req}, ping_nonce, false, false, accept}));
  return all_as<msg::StakePage>(got);
}

LightResult<std::vector<msg::ChainState>> LightPeer::request_chain_states(
    const std::vector<wire::Message>& sends, const Hash32& key, uint64_t ping_nonce) {
  // The sends may be several messages, but only states under this one stake root are collected.
  auto accept = [key](const wire::Message& m) {
    const auto* c = m.get<msg::ChainState>();
    return c && c->stake_root == key;
  };
  auto got = TW_TRY(run_request({sends, ping_nonce, false, false, accept}));
  return all_as<msg::ChainState>(got);
}

// Relay requests set the fourth field, so the reader checks relay_waiting and not busy. They send
// no ping and end with the first accepted answer.
LightResult<msg::RelayInfo> LightPeer::relay_request_23(const wire::Message& m) {
  auto got = TW_TRY(run_request({{m}, std::nullopt, false, true, any_of_kind<msg::RelayInfo>()}));
  return first_as<msg::RelayInfo>(got);
}

LightResult<uint8_t> LightPeer::relay_request_25(const msg::RelayPost& m, const Hash32& envelope_hash) {
  // Both the mailbox and the envelope hash must match, so the result of another post is not taken
  // for this one.
  auto accept = [mailbox = m.mailbox, envelope_hash](const wire::Message& a) {
    const auto* r = a.get<msg::PostResult>();
    return r && r->mailbox == mailbox && r->envelope_hash == envelope_hash;
  };
  auto got = TW_TRY(run_request({{m}, std::nullopt, false, true, accept}));
  return first_as<msg::PostResult>(got).result;
}

LightResult<msg::RelayItems> LightPeer::relay_request_27(const wire::Message& m) {
  auto got = TW_TRY(run_request({{m}, std::nullopt, false, true, any_of_kind<msg::RelayItems>()}));
  return first_as<msg::RelayItems>(got);
}

}  // namespace tallwick::light
