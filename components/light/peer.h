// One encrypted connection of the light client to a node: the client side
// of the handshake and the version exchange, a reader thread that keeps only
// the answer kinds a running request awaits, and requests that send and then
// wait, at most 15 seconds, for their own answers.
//
// Threads: the owner's (connect, requests, close, destruction) and the
// connection's reader. Any thread may call send, close and the accessors;
// requests are serialised by the connection's request lock. Destroying the
// peer closes it and joins its reader.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "components/light/light_error.h"
#include "components/transport/encrypted_stream.h"
#include "components/transport/socket.h"
#include "components/transport/timed_stream.h"
#include "components/wire/message.h"
#include "components/wire/peer_addr.h"

namespace tallwick::light {

using consensus::BlockId;

using namespace std::chrono_literals;

inline constexpr std::chrono::milliseconds kConnectTimeout = 5s;
inline constexpr std::chrono::milliseconds kHandshakeDeadline = 5s;
inline constexpr std::chrono::milliseconds kRequestTimeout = 15s;
inline constexpr std::chrono::milliseconds kWriteTimeout = 30s;
inline constexpr std::chrono::milliseconds kMessageTimeout = 120s;
inline constexpr std::size_t kQueueEntries = 1'024;
inline constexpr uint64_t kQueueBytes = 8'000'000;
// The protocol this side speaks; nodes of 29 to 31 are accepted.
inline constexpr uint32_t kOurProtocol = 31;

// A received message with its size on the wire (frame header and payload).
struct Queued {
  wire::Message msg;
  uint64_t size = 0;
};

// The bounded queue from the reader to the requester.
class ReceiveQueue {
 public:
  enum class Wait : uint8_t { Got, TimedOut, Gone };
  // Blocks while full; false when the connection closed meanwhile.
  bool put(Queued q, const std::atomic<bool>& closed);
  std::optional<Queued> try_take();
  Wait take_until(std::chrono::steady_clock::time_point deadline, Queued& out);
  // The reader has ended: waiting takers see Gone once the queue is empty.
  void producer_gone();
  void wake();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Queued> q_;
  bool producer_gone_ = false;
};

struct PeerShared;

class LightPeer {
 public:
  ~LightPeer();
  LightPeer(const LightPeer&) = delete;
  LightPeer& operator=(const LightPeer&) = delete;

  const wire::SocketAddr& address() const { return addr_; }
  const std::string& name() const { return name_; }
  const Hash32& peer_key() const { return peer_key_; }
  const Hash32& handshake_hash() const { return handshake_hash_; }
  uint32_t protocol() const { return protocol_; }
  bool closed() const;
  bool announced() const;
  // Reads and clears the announcement flag.
  bool take_announced();
  void clear_announced();

  // Frames the message for the peer's protocol and writes it; a failure
  // closes the connection.
  LightResult<void> send(const wire::Message& m);
  // Sets `closed` and shuts the socket down; the reader ends soon after.
  void close();

  // Requests (one at a time per connection). Ping-delimited ones take the
  // caller's ping nonce.
  LightResult<std::vector<consensus::HeaderWithProof>> request_headers(const wire::msg::GetHeaderProofs& req);
  LightResult<consensus::Block> request_block(const BlockId& id);
  LightResult<wire::msg::Extensions> request_filters(const wire::msg::GetExtensions& req);
  LightResult<wire::msg::Tail> request_tail(const wire::msg::GetTail& req);
  LightResult<std::vector<Hash32>> request_pending_ids();
  LightResult<wire::msg::Status> request_node_record();
  LightResult<std::vector<consensus::Transaction>> request_transactions(const wire::msg::IdQuery& req,
                                                                        uint64_t ping_nonce);
  LightResult<std::vector<wire::msg::Tail>> request_tails(const wire::msg::GetTail& req, uint64_t ping_nonce);
  LightResult<std::vector<wire::msg::Tail>> request_tail_set(const std::vector<wire::Message>& sends,
                                                             const std::set<BlockId>& ids,
                                                             uint64_t ping_nonce);
  LightResult<std::vector<wire::msg::Finality>> request_finality(const wire::msg::GetFinality& req,
                                                                 uint64_t ping_nonce);
  LightResult<std::vector<Hash32>> request_keyed_values(const wire::msg::GetTxPage& req, uint64_t ping_nonce);
  LightResult<std::vector<wire::msg::TxPage>> request_keyed_pages(const wire::msg::GetTxPage& req,
                                                                  uint64_t ping_nonce);
  LightResult<std::vector<wire::msg::StakePage>> request_stake_pages(const wire::msg::GetStakePage& req,
                                                                     uint64_t ping_nonce);
  LightResult<std::vector<wire::msg::ChainState>> request_chain_states(
      const std::vector<wire::Message>& sends, const Hash32& key, uint64_t ping_nonce);
  // Relay requests: the reader keeps one answer of the kind, then no more.
  LightResult<wire::msg::RelayInfo> relay_request_23(const wire::Message& m);
  LightResult<uint8_t> relay_request_25(const wire::msg::RelayPost& m, const Hash32& envelope_hash);
  LightResult<wire::msg::RelayItems> relay_request_27(const wire::Message& m);

  // The relay client's own primitives: one queued message within a
  // deadline, and dropping everything queued.
  LightResult<std::optional<wire::Message>> wait_one(std::chrono::steady_clock::time_point deadline);
  void drain();

  // How a request waits and what it keeps.
  struct Request {
    std::vector<wire::Message> sends;
    std::optional<uint64_t> ping;  // set: collect until the pong with this nonce
    bool transactions = false;     // also keep kind 7
    bool relay = false;            // relay_waiting instead of busy
    std::function<bool(const wire::Message&)> accept;
  };
  // Single answer: the first accepted message. Ping-delimited: every accepted
  // message before the pong.
  LightResult<std::vector<wire::Message>> run_request(const Request& r);

  // Test seam: the wait of every request.
  void set_request_timeout_for_testing(std::chrono::milliseconds t) { request_timeout_ = t; }
  uint64_t queued_bytes() const;

 private:
  friend LightResult<std::shared_ptr<LightPeer>> connect_peer(const wire::SocketAddr&, uint32_t, uint64_t,
                                                              uint8_t);
  LightPeer() = default;
  LightError disconnected() const { return LightError::network(name_ + " disconnected"); }

  wire::SocketAddr addr_;
  std::string name_;
  Hash32 peer_key_{};
  Hash32 handshake_hash_{};
  uint32_t protocol_ = 0;
  std::shared_ptr<PeerShared> shared_;
  std::thread reader_;
  std::mutex request_mu_;
  std::chrono::milliseconds request_timeout_ = kRequestTimeout;
};

namespace peer {

// Connects, shakes hands and exchanges versions; the reader is running when
// it returns. `role` 0 follows the chain, 1 reaches relay mailboxes; only
// the nonce's low 32 bits go on the wire.
LightResult<std::shared_ptr<LightPeer>> connect(const wire::SocketAddr& address, uint32_t magic,
                                                uint64_t nonce, uint8_t role);
LightResult<std::shared_ptr<LightPeer>> connect_for_relay(const wire::SocketAddr& address, uint32_t magic,
                                                          uint64_t nonce);

// The protocol a node's version message states: the mark's protocol when
// the base is 29 and the mark carries 30 or more, else the base.
uint32_t stated_protocol(const wire::msg::Hello& h);

// Whether a received message is forwarded to a request with these flags.
bool forwarded(uint8_t kind, bool busy, bool transactions);

// A 64-bit nonce from the system's randomness, else the wall clock.
uint64_t random_nonce();

}  // namespace peer

// Kept for the friend declaration: the body of peer::connect.
LightResult<std::shared_ptr<LightPeer>> connect_peer(const wire::SocketAddr& address, uint32_t magic,
                                                     uint64_t nonce, uint8_t role);

}  // namespace tallwick::light
